// COutgoingMail: one message the SMTP sender is to send, as queued by the
// reply-script actions and the attachment encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/msgid.h"

// One outgoing message: the header values composed in front of the message
// file, and the identifier pair taken when it was queued.
class COutgoingMail {
 public:
  COutgoingMail(std::string tag, std::string firstRecipient, int flag, std::string subject,
                std::string messageFile, MessageIdPair id);

  // Appends one copy recipient.
  void AddRecipient(const std::string& address);
  // Appends the copy recipients of a comma-separated text, one per address,
  // blanks around each trimmed and empty pieces left out: a copy text
  // "b,c" is two recipients, not one address with a comma in it.
  void AddCC(const std::string& text);

  const std::string& Tag() const { return tag_; }
  const std::string& FirstRecipient() const { return firstRecipient_; }
  int Flag() const { return flag_; }
  const std::string& Subject() const { return subject_; }
  const std::string& MessageFile() const { return messageFile_; }
  const std::vector<std::string>& CopyRecipients() const { return copyRecipients_; }
  const MessageIdPair& Id() const { return id_; }
  uint32_t IdNumber() const { return id_.number; }
  uint32_t IdTick() const { return id_.tick; }
  bool Failed() const { return failed_; }
  void SetFailed() { failed_ = true; }
  // The file could not be read: no further recipient is tried.
  bool Unreadable() const { return unreadable_; }
  void SetUnreadable() { failed_ = unreadable_ = true; }

 private:
  std::string tag_;
  std::string firstRecipient_;
  int flag_;
  std::string subject_;
  std::string messageFile_;
  std::vector<std::string> copyRecipients_;
  bool failed_ = false;
  bool unreadable_ = false;
  MessageIdPair id_;
};

// CSmtpClient: sends the mail queued during the run, through the mail
// gateway or straight to the recipients' mail exchangers. This file holds
// the queue side (message records filled by the reply script and the
// attachment encoder) and the interface the session controller uses. The
// SMTP dialogue itself is not built yet: until it is, Start leaves the
// sender idle and nothing is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/asystskt.h"

class CStatusWindow;

// One outgoing message: the header values composed in front of the message
// file, and the identifier pair taken when it was queued.
class COutgoingMail {
 public:
  COutgoingMail(std::string tag, std::string firstRecipient, int flag, std::string subject,
                std::string messageFile, uint32_t idNumber, uint32_t idTick);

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
  uint32_t IdNumber() const { return idNumber_; }
  uint32_t IdTick() const { return idTick_; }
  bool Failed() const { return failed_; }
  void SetFailed() { failed_ = true; }

 private:
  std::string tag_;
  std::string firstRecipient_;
  int flag_;
  std::string subject_;
  std::string messageFile_;
  std::vector<std::string> copyRecipients_;
  bool failed_ = false;
  uint32_t idNumber_;
  uint32_t idTick_;
};

// Takes the next message identifier pair: the `Next Message Id` counter
// (written back raised by one) and the tick count of this moment.
void TakeMessageIdPair(uint32_t& number, uint32_t& tick);

class CSmtpClient : public CAsyncClientSocket {
 public:
  CSmtpClient();
  ~CSmtpClient() override;
  CSmtpClient(const CSmtpClient&) = delete;
  CSmtpClient& operator=(const CSmtpClient&) = delete;

  // Creates a record, takes its identifier pair and appends it; nothing on
  // failure (after "Out of memory !!!").
  COutgoingMail* QueueMessage(const std::string& tag, const std::string& firstRecipient, int flag,
                              const std::string& subject, const std::string& messageFile);

  // Once per run; 1 when there is nothing to send.
  int Start(CStatusWindow* window);
  bool IsIdle() const { return !active_; }
  // Close() and the byte counters come from the stream socket.
  // Timer 3: one slice of a local copy in progress.
  void LocalCopySlice();

  const std::vector<std::unique_ptr<COutgoingMail>>& Messages() const { return messages_; }

 private:
  CStatusWindow* window_ = nullptr;
  std::vector<std::unique_ptr<COutgoingMail>> messages_;
  bool active_ = false;
  bool copyInProgress_ = false;
};

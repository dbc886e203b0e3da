// The message into the scratchpad (a memo record whose header is patched
// with the length once the text is complete), the scratchpad to the
// importer, and the remembered-message file.
#include "mail/pop3clnt.h"

#include <unistd.h>

#include "base/memorecord.h"
#include "mail/pmlfile.h"
#include "mail/pop3texts.h"
#include "platform/tick.h"

using namespace pop3;

bool CPop3Client::CreateScratchpad() {
  std::string name;
  // The name is taken exclusively, so a queued scratchpad the importer has
  // not read yet is never overwritten; the mark beside it lets the next
  // start-up queue what is complete should this run be killed before it
  // queues the file itself.
  bool made = services_.tempFiles->CreateTempFile("pop3", name);
  if (made && !services_.importQueue->BeginScratchpad(name, LocalUser(), kImportMailScratchpad)) {
    ::unlink(name.c_str());
    made = false;
  }
  if (!made || !scratchpad_.Create(name)) {
    SK_LOGTEXT_SVC(kLogError, 0, "Can't create scratchpad file %s", name.c_str());
    Show(kScratchpadErrorRow);
    if (made) {
      ::unlink(name.c_str());
      services_.importQueue->AbandonScratchpad(name);
    }
    NoteFailed();
    GiveUp();
    return false;
  }
  completeEnd_ = 0;
  return true;
}

void CPop3Client::BeginMessage() {
  recordStart_ = scratchpad_.Offset();
  std::string header = memo::FormatPlaceholder(memoNumber_++);
  headerPatchPos_ = recordStart_ + static_cast<long>(memo::PatchOffset(header));
  inMessage_ = true;
  messageBytes_ = 0;
  receivedBytes_ = 0;
  lastStatusTick_ = platform::GetTickCount() - kProgressMs;
  converter_.Reset();
  if (!scratchpadFailed_ && !scratchpad_.Write(header)) ScratchpadFailed();
  ReadLine(kPop3MessageLine);
}

void CPop3Client::ScratchpadFailed() {
  // The rest of the message is still read, so that the server's next reply
  // is not taken from the middle of it; then the account ends.
  scratchpadFailed_ = true;
  SK_LOGTEXT_SVC(kLogError, 0, "Error writing to import file %s", scratchpad_.Path().c_str());
  Show(kScratchpadErrorRow);
  // The message stays on the server, but this run did not collect it.
  NoteFailed();
}

void CPop3Client::MessageTooLarge() {
  // A message that grows without end must not fill the disk. What it wrote
  // is cut out, the rest is read without storing (so the server's next
  // reply is not taken from its middle), and the account ends there: the
  // message stays on the server, and what came before it is queued and
  // committed as usual.
  tooLarge_ = true;
  scratchpad_.Truncate(recordStart_);
  inMessage_ = false;
  SK_LOGTEXT_SVC(kLogError, 0, "Message %d is larger than %d KB (Pop3 Max Message Size), collection of %s ended",
               currentMessage_, static_cast<int>(maxMessageBytes_ / 1024),
               Account().c_str());
  Show("!Err - message too large");
  NoteFailed();
}

void CPop3Client::MessageLine(char* line, size_t len) {
  receivedBytes_ += static_cast<long>(len);
  bool end = false;
  // POP3 stores doubled leading dots as the server sent them.
  std::string_view text = converter_.Decode(line, len, &end);
  size_t n = text.size();
  uint32_t tick = platform::GetTickCount();
  if (tick - lastStatusTick_ >= kProgressMs) {
    services_.log->FormatMessageText(statusText_, kStRetrievingBytes, currentMessage_, messageCount_, receivedBytes_);
    Show(statusText_);
    lastStatusTick_ = tick;
  }
  if (end) {
    if (tooLarge_) {
      GiveUp();
      return;
    }
    if (!scratchpadFailed_) {
      // The record is complete only once its length is in the header and
      // everything is in the file.
      if (!scratchpad_.Patch(headerPatchPos_, memo::FormatPatch(static_cast<unsigned long>(messageBytes_))) || !scratchpad_.Flush())
        ScratchpadFailed();
    }
    if (scratchpadFailed_) {
      GiveUp();
      return;
    }
    inMessage_ = false;
    completeEnd_ = scratchpad_.Offset();
    ++collected_;
    currentKey_.clear();
    if (deleteMail_)
      DeleteMessage();
    else
      NextIdentifier();
    return;
  }
  if (!scratchpadFailed_ && !tooLarge_) {
    if (maxMessageBytes_ > 0 && messageBytes_ + static_cast<long long>(n) > maxMessageBytes_)
      MessageTooLarge();
    else if (scratchpad_.Write(text.data(), n))
      messageBytes_ += static_cast<long>(n);
    else
      ScratchpadFailed();
  }
  ReadLine(kPop3MessageLine);
}

void CPop3Client::WriteRemembered() {
  std::string path = PmlFileName(services_.settings->ServiceDir(), LocalUser());
  PmlMap ids = newIds_;
  // An account ended early has not seen every message: keep what was
  // remembered of the others.
  if (abandoned_ || partialMailbox_) ids.insert(oldIds_.begin(), oldIds_.end());
  if (!WritePmlFile(path, ids)) SK_LOGTEXT_SVC(kLogError, 0, "Can't write %s", path.c_str());
}

bool CPop3Client::QueueScratchpad() {
  if (!scratchpad_.IsOpen()) return true;
  std::string path = scratchpad_.Path();
  if (inMessage_) {
    // A message cut off before its terminating line (error reply, dropped
    // connection, time-out) must not reach the importer with its header
    // still holding the placeholder.
    SK_LOGTEXT_SVC(kLogError, 0, "Message %d incomplete, left out of %s", currentMessage_, path.c_str());
    // Left on the server, but not collected by this run.
    NoteFailed();
    inMessage_ = false;
  }
  long complete = completeEnd_;
  completeEnd_ = 0;
  // Cut back to the last complete record, so neither the message cut off
  // nor a failed write after the last record leaves part of a record in
  // the file. A file that cannot be cut back is not queued at all.
  bool cut = scratchpad_.Offset() <= complete || scratchpad_.Truncate(complete);
  // On disk before it is queued: the server forgets the messages once it
  // has the QUIT.
  bool closed = scratchpad_.Close(/*sync=*/complete > 0) && cut;
  if (!closed) SK_LOGTEXT_SVC(kLogError, 0, "Error closing import file %s", path.c_str());
  if (complete > 0 && closed &&
      services_.importQueue->QueueForImport(services_.settings->ServiceName(), path, LocalUser(),
                                            kImportMailScratchpad))
    return true;
  // Nothing complete in it (an empty file is no use to the importer), or
  // the file could not be finished or queued: nothing has been committed
  // on the server, so the messages are still there for the next run.
  ::unlink(path.c_str());
  services_.importQueue->AbandonScratchpad(path);
  if (complete > 0) {
    NoteFailed();
    return false;
  }
  return true;
}

void CPop3Client::CloseScratchpad() {
  // Ended without QUIT: nothing was committed, and what is complete is
  // queued all the same (the next run fetches it again; a duplicate is
  // better than a loss).
  QueueScratchpad();
}


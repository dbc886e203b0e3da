// The transaction: RETR, DELE and UIDL in their turn, sent ahead of their
// replies when the server pipelines, and the unwinding of what was sent
// ahead when an account is given up.
//
// Pipelining leaves the dialogue the one-at-a-time dialogue: the same
// commands in the same order, each reply handled when its turn comes. What
// changes is that a command whose turn is known to come (RETR n is followed
// by DELE n when mail is deleted) is put on the wire before the replies
// ahead of it have arrived; when its turn comes it is already there.
#include "mail/pop3clnt.h"

#include <ctime>

#include "mail/pop3texts.h"

using namespace pop3;

namespace {

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

bool CPop3Client::SendTransaction(const Pop3Planned& command) {
  awaited_ = command;
  switch (Issue(Pop3CommandText(command), command.state, command.message)) {
    case Turn::kSent:
    case Turn::kTaken:
      FillWindow();
      return true;
    case Turn::kOutOfStep:
      // Cannot happen while the plan follows the dialogue; if it ever did,
      // the replies would no longer match their commands.
      SK_LOGTEXT_SVC(kLogError, 0, "POP3 pipeline out of step at %s", Pop3CommandText(command).c_str());
      Finish();
      return true;
    case Turn::kFailed:
      break;
  }
  return false;
}

void CPop3Client::FillWindow() {
  if (!pipelining_ || unwinding_ || quitting_) return;
  for (;;) {
    Pop3Planned last = awaited_;
    if (!Ahead().empty()) last = {static_cast<Pop3State>(Ahead().back().state), static_cast<int>(Ahead().back().tag)};
    Pop3Planned next;
    if (!Pop3PredictNext(last, deleteMail_, messageCount_, &next)) return;
    std::string text = Pop3CommandText(next);
    if (!CanSendAhead(text.size())) return;
    if (!SendAhead(text, next.state, next.message)) return;
  }
}

void CPop3Client::StartUnwind() {
  // Commands sent ahead are on the wire: their replies are read and
  // dropped. A DELE among them is for a message that was not stored; QUIT
  // would carry it out, so the deletions are undone first (RSET) and those
  // of the messages that were stored made again.
  unwinding_ = true;
  needRset_ = false;
  for (const dialogue::AheadCommand& p : Ahead())
    if (p.state == kPop3DeleSent) needRset_ = true;
  DrainNext();
}

void CPop3Client::DrainNext() {
  if (Ahead().empty()) {
    if (!needRset_)
      SendQuit();
    else
      Command("RSET", kPop3RsetSent);
    return;
  }
  Await(kPop3DrainReply);
}

void CPop3Client::DrainReply(bool ok) {
  bool message = Ahead().front().state == kPop3RetrSent && ok;
  DropOldestAhead();
  if (message) {
    // A message follows its "+OK": read past it.
    drainDecoder_.Reset();
    ReadLine(kPop3DrainLine);
    return;
  }
  DrainNext();
}

void CPop3Client::DrainLine(char* line, size_t length) {
  std::string piece(line, length);
  bool end = false;
  drainDecoder_.Decode(piece.data(), piece.size(), &end);
  if (end)
    DrainNext();
  else
    ReadLine(kPop3DrainLine);
}

void CPop3Client::Redelete() {
  if (redeleteIndex_ >= deleted_.size()) {
    SendQuit();
    return;
  }
  Pop3Planned command{kPop3DeleSent, deleted_[redeleteIndex_++]};
  Command(Pop3CommandText(command), kPop3RedeleSent);
}

// ---------------------------------------------------------------------------
// The next command

void CPop3Client::NextMessage() {
  if (currentMessage_ >= messageCount_) {
    SendQuit();
    return;
  }
  ++currentMessage_;
  currentKey_.clear();
  SendRetr();
}

void CPop3Client::NextIdentifier() {
  if (currentMessage_ >= messageCount_) {
    SendQuit();
    return;
  }
  ++currentMessage_;
  currentKey_.clear();
  if (!SendTransaction({kPop3UidlSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::SendRetr() {
  services_.log->FormatMessageText(statusText_, kStRetrievingNothingYet, currentMessage_, messageCount_);
  Show(statusText_);
  if (!SendTransaction({kPop3RetrSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::DeleteMessage() {
  services_.log->FormatMessageText(statusText_, kStRemoving, currentMessage_);
  Show(statusText_);
  if (!SendTransaction({kPop3DeleSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::OnUidlOk(const char* line) {
  std::string key = UidlKey(line);
  uint32_t now = Now();
  auto old = oldIds_.find(key);
  if (old != oldIds_.end()) {
    newIds_[key] = old->second;
    if (Pop3OldEnough(old->second, now, deleteOldMail_))
      DeleteMessage();
    else
      NextIdentifier();
    return;
  }
  newIds_[key] = now;
  currentKey_ = std::move(key);
  SendRetr();
}

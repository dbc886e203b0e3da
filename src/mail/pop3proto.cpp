/*
 * Maps each reply of a POP3 session to the next action and works out which command can go ahead of
 * its turn. A reply line is classified, its state's row is looked up in a constant table, and the
 * action found there is returned for the collector to carry out. Small parsers take the message
 * count, the identifier and the pipelining offer from server lines. The prediction and the command
 * text serve the pipelining window. No function keeps state between calls, so results depend on
 * the arguments alone, and the caller tracks the current state.
 */
#include "mail/pop3proto.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Rows are found by their state value, not by position, so their order is free, but a second row
// for a state would never be reached.
constexpr Pop3DialogueRow kDialogue[] = {
    // state            show   on -ERR                          on +OK                 otherwise
    {kPop3Greeting, true, Pop3Action::LogReplyFinish, Pop3Action::SendUser, Pop3Action::RequestAgain},
    {kPop3UserSent, true, Pop3Action::UnknownUserFinish, Pop3Action::SendPass, Pop3Action::RequestAgain},
    {kPop3PassSent, true, Pop3Action::BadPasswordFinish, Pop3Action::SendStat, Pop3Action::RequestAgain},
    {kPop3StatSent, true, Pop3Action::Finish, Pop3Action::StatOk, Pop3Action::RequestAgain},
    {kPop3RetrSent, false, Pop3Action::ShowReplyFinish, Pop3Action::RetrOk, Pop3Action::MissingRetrReply},
    {kPop3DeleSent, false, Pop3Action::ShowReplyFinish, Pop3Action::DeleOk, Pop3Action::RequestAgain},
    {kPop3UidlSent, false, Pop3Action::UidlErr, Pop3Action::UidlOk, Pop3Action::RequestAgain},
    {kPop3QuitSent, false, Pop3Action::Finish, Pop3Action::QuitOk, Pop3Action::RequestAgain},
    {kPop3StlsSent, true, Pop3Action::StlsRefusedFinish, Pop3Action::StlsOk, Pop3Action::RequestAgain},
    {kPop3AuthSent, true, Pop3Action::AuthRefusedFinish, Pop3Action::SendStat, Pop3Action::RequestAgain},
    // Pipelining.
    {kPop3CapaSent, false, Pop3Action::CapaRefused, Pop3Action::CapaOk, Pop3Action::RequestAgain},
    {kPop3DrainReply, false, Pop3Action::DrainErr, Pop3Action::DrainOk, Pop3Action::RequestAgain},
    // Deletions that cannot be undone or made again: end without QUIT, so
    // nothing at all is committed.
    {kPop3RsetSent, false, Pop3Action::Finish, Pop3Action::Redelete, Pop3Action::RequestAgain},
    {kPop3RedeleSent, false, Pop3Action::Finish, Pop3Action::Redelete, Pop3Action::RequestAgain},
};

}  // namespace

const char* Pop3StateName(uint32_t state) {
  switch (state) {
    case kPop3Greeting: return "Greeting";
    case kPop3UserSent: return "User sent";
    case kPop3PassSent: return "Pass sent";
    case kPop3StatSent: return "Stat sent";
    case kPop3RetrSent: return "Retr sent";
    case kPop3MessageLine: return "Message line";
    case kPop3DeleSent: return "Dele sent";
    case kPop3UidlSent: return "Uidl sent";
    case kPop3QuitSent: return "Quit sent";
    case kPop3CapaSent: return "Capa sent";
    case kPop3CapaLine: return "Capa line";
    case kPop3DrainReply: return "Drain reply";
    case kPop3DrainLine: return "Drain line";
    case kPop3RsetSent: return "Rset sent";
    case kPop3RedeleSent: return "Redele sent";
    case kPop3StlsSent: return "Stls sent";
    case kPop3AuthSent: return "Auth sent";
    default: return "?";
  }
}

const Pop3DialogueRow* Pop3Row(uint32_t state) {
  for (const auto& row : kDialogue) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

Pop3Action Pop3Dispatch(uint32_t state, dialogue::ReplyKind reply) {
  const Pop3DialogueRow* row = Pop3Row(state);
  // A state without a row reads on instead of ending the session.
  if (!row) return Pop3Action::RequestAgain;
  switch (reply) {
    case dialogue::ReplyKind::Negative: return row->onErr;
    case dialogue::ReplyKind::Positive: return row->onOk;
    case dialogue::ReplyKind::Intermediate:
    case dialogue::ReplyKind::Other: break;
  }
  return row->onOther;
}

Pop3Action Pop3Dispatch(uint32_t state, std::string_view line) {
  return Pop3Dispatch(state, dialogue::StatusReplyReader::Classify(line));
}

// "+OK 12 3400" is read from index 4: 1, then 12, and the space ends the count.
int ParseStatCount(std::string_view line) {
  if (line.size() <= 4) return 0;
  long long n = 0;
  for (size_t i = 4; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    n = n * 10 + (line[i] - '0');
    // Checked after every digit, so n stays far below the range of long long however long the
    // digit run is.
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// OnUidlOk looks up this exact string among the remembered keys, so trimming it differently would
// make known mail look new.
std::string UidlKey(std::string_view line) {
  if (line.size() <= 4) return std::string();
  return std::string(line.substr(4));
}

bool Pop3OldEnough(uint32_t firstSeen, uint32_t now, int days) {
  if (days < 1) return false;
  // Widened to signed before subtracting: in uint32_t a later firstSeen would wrap to a huge age
  // and get the message deleted.
  long long elapsed = static_cast<long long>(now) - static_cast<long long>(firstSeen);
  if (elapsed < 0) elapsed = 0;
  // Division drops the part day: with days 2, 172799 seconds give 1 and the mail stays, 172800
  // give 2.
  return elapsed / 86400 >= days;
}

bool IsPipeliningCapability(std::string_view line) {
  static constexpr std::string_view kWord = "PIPELINING";
  if (line.size() < kWord.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) != kWord[i]) return false;
  if (line.size() == kWord.size()) return true;
  // The word must end here, so "PIPELININGX" does not count.
  char after = line[kWord.size()];
  return after == ' ' || after == '\t' || after == '\r' || after == '\n';
}

// FillWindow feeds each result back in until this returns false, leaving *next untouched. With 3
// messages and deletion on, RETR 2 leads to DELE 2, RETR 3, DELE 3, then stops.
bool Pop3PredictNext(const Pop3Planned& last, bool deleteMail, int messageCount, Pop3Planned* next) {
  const int n = last.message;
  switch (last.state) {
    case kPop3RetrSent:
      if (deleteMail) {
        *next = {kPop3DeleSent, n};
        return true;
      }
      if (n >= messageCount) return false;
      *next = {kPop3UidlSent, n + 1};
      return true;
    case kPop3DeleSent:
      if (n >= messageCount) return false;
      *next = {deleteMail ? kPop3RetrSent : kPop3UidlSent, n + 1};
      return true;
    default:
      return false;
  }
}

std::string Pop3CommandText(const Pop3Planned& command) {
  const char* verb = command.state == kPop3RetrSent   ? "RETR"
                     : command.state == kPop3DeleSent ? "DELE"
                     : command.state == kPop3UidlSent ? "UIDL"
                                                      : "";
  // Four letters, a space, at most 11 characters of a 32-bit int and the terminator fit, so n is
  // never more than what was stored.
  char text[32];
  int n = std::snprintf(text, sizeof text, "%s %d", verb, command.message);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

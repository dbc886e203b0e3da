// The pure pieces of the POP3 collector: state codes, the reply dialogue
// table, what is sent ahead when pipelining, and the aging rule for mail
// left on the server. Nothing here touches a socket or a file, so every
// piece can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "net/dialoguereply.h"

// Codes carried by every request of the collector; they come back with the
// completed line and say what the line answers.
enum Pop3State : uint32_t {
  kPop3Greeting = 1,
  kPop3UserSent,
  kPop3PassSent,
  kPop3StatSent,
  kPop3RetrSent,
  kPop3MessageLine,
  kPop3DeleSent,
  kPop3UidlSent,
  kPop3QuitSent,
  // Pipelining: the capability list, replies of commands sent ahead that
  // are read and dropped once an account is given up, and the undoing of
  // deletions of messages that were not stored.
  kPop3CapaSent,
  kPop3CapaLine,
  kPop3DrainReply,
  kPop3DrainLine,
  kPop3RsetSent,
  kPop3RedeleSent,
  // The upgrade to TLS after the greeting (Pop3 TLS=STARTTLS).
  kPop3StlsSent,
  // The OAuth2 sign-in (Pop3 Auth=XOAUTH2 or OAUTHBEARER) instead of USER
  // and PASS: its challenges are answered by the engine, the final reply
  // comes here.
  kPop3AuthSent,
};
const char* Pop3StateName(uint32_t state);

// What a reply line in a state leads to. One table holds the whole dialogue
// (the replies are judged by the engine's "+OK"/"-ERR" reader); the
// collector only carries the actions out. Message lines, capability lines
// and the lines of a message drained are data, not replies: they have no
// row.
enum class Pop3Action {
  RequestAgain,      // neither +OK nor -ERR: read another line, same state
  MissingRetrReply,  // the same, but logged (RETR only)
  Finish,            // finish without QUIT
  LogReplyFinish,    // log the server's line, finish
  UnknownUserFinish, // log the account as unknown, finish
  BadPasswordFinish, // log the bad password, finish
  ShowReplyFinish,   // show the server's line, finish
  SendUser,
  SendPass,
  SendStat,
  StatOk,            // S
  RetrOk,            // R
  DeleOk,            // N or U
  UidlErr,           // step back, N: fetch without identifier
  UidlOk,            // K
  QuitOk,            // Q, then finish
  StlsOk,            // TLS over the connection, then USER
  StlsRefusedFinish, // log that the server will not do TLS, finish
  CapaOk,            // read the capability list
  CapaRefused,       // no list: STAT, one command at a time
  DrainOk,           // a reply of a command ahead dropped; a message read past
  DrainErr,          // a reply of a command ahead dropped
  Redelete,          // RSET or a DELE made again answered: the next DELE, or QUIT
  AuthRefusedFinish, // log the refused sign-in with what its challenge said, finish
};
struct Pop3DialogueRow {
  Pop3State state;
  bool showFirst;  // the reply line is shown before it is tested
  Pop3Action onErr;
  Pop3Action onOk;
  Pop3Action onOther;
};
// The row of a state; nullptr for the data-line states and unknown codes.
const Pop3DialogueRow* Pop3Row(uint32_t state);
Pop3Action Pop3Dispatch(uint32_t state, dialogue::ReplyKind reply);
Pop3Action Pop3Dispatch(uint32_t state, std::string_view line);

// STAT: the decimal count after "+OK "; the octet total is ignored.
// Digits only; anything else reads as 0, far too many as INT_MAX.
int ParseStatCount(std::string_view line);

// UIDL: the key is the reply from its fifth character on, terminator
// included ("1 00000001abcdef\r\n").
std::string UidlKey(std::string_view line);

// A capability line of the CAPA reply names PIPELINING (its first word,
// in any letter case).
bool IsPipeliningCapability(std::string_view line);

// One command of the transaction (RETR, DELE or UIDL) and its message.
struct Pop3Planned {
  Pop3State state = kPop3Greeting;
  int message = 0;
  bool operator==(const Pop3Planned&) const = default;
};
// The command the one-at-a-time dialogue sends after `last` when every
// reply goes as hoped, if that is known before `last` is answered: with
// mail deleted RETR n, DELE n, RETR n+1 ...; with mail left on the server
// the next UIDL follows a RETR or a DELE, but what follows a UIDL depends
// on its reply. QUIT is never sent ahead: it commits.
bool Pop3PredictNext(const Pop3Planned& last, bool deleteMail, int messageCount, Pop3Planned* next);
// The command line of a planned command ("RETR 3").
std::string Pop3CommandText(const Pop3Planned& command);

// Message key -> first-seen time (seconds since 1970, UTC).
using PmlMap = std::map<std::string, uint32_t>;

// Whole days since firstSeen reach days (>= 1). A first-seen time in the
// future (a clock set back) counts as no time at all.
bool Pop3OldEnough(uint32_t firstSeen, uint32_t now, int days);

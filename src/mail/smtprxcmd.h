// The pure pieces of the SMTP receiver: the command table, argument
// extraction, the fixed reply texts and the conversation's state as a small
// object that turns one command line into what the session has to do. No
// socket, no file, no setting: the session (smtpsrvr) carries the outcome
// out, and every piece can be tested and fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace smtprx {

// The commands, in the order the table tries them.
enum class Verb {
  kEmpty,          // CR LF alone
  kHelp,
  kQuit,
  kHelo,
  kMailFrom,
  kRcptTo,
  kData,
  kRset,
  kNoop,
  kUnimplemented,  // SEND FROM:, SOML FROM:, SAML FROM:, VRFY, EXPN, TURN
  kUnknown,
  // Known only while TLS is offered (a certificate is configured).
  kEhlo,
  kStartTls,
  // A line longer than kMaxCommandLine: refused whole, never carried out.
  kTooLong,
};

// Limits that keep one client from taking more than its share.
// RFC 5321's longest command line, its CR LF included.
inline constexpr size_t kMaxCommandLine = 512;
// RFC 5321's smallest recipient buffer: more recipients per message are
// put off with a 452, and the sender sends them in another transaction.
inline constexpr size_t kMaxRecipients = 100;
// Commands refused with a 5xx reply, after which the session is closed.
inline constexpr int kMaxRefused = 20;
// Client text in log entries and status lines is cut to this many bytes.
inline constexpr size_t kMaxQuoted = 100;

// The command of a line as the line request delivered it (the CR LF still at
// its end, or a piece of an over-long line without it; it may hold NUL
// bytes). The start of the line, in upper case, is compared with each
// command word in table order; the first match wins and the rest of the line
// may hold anything.
Verb ClassifyCommand(std::string_view line);

// HELO: the fifth character is a blank.
bool HeloHasBlank(std::string_view line);
// HELO: the name starts at the sixth character and ends before the first
// control character, blank or byte above 0x7F (the CR of the line end at
// the latest); it may be empty.
std::string_view HeloName(std::string_view line);

// MAIL FROM: and RCPT TO: the address is what lies between the first "<" of
// the line and the first ">" after it (possibly nothing).
enum class AddressStatus { kOk, kNoOpen, kNoClose };
AddressStatus ExtractAddress(std::string_view line, std::string_view* address);

// The line without its line end (CR LF, or a lone CR or LF at the end), for
// status texts and log lines that quote the client.
std::string_view WithoutLineEnd(std::string_view line);

// Client text as the event log and the status row show it: at most
// kMaxQuoted bytes (then "..."), control bytes as "?", so that a client can
// neither flood the log nor write lines of its own into it.
std::string Quoted(std::string_view text);

// Whole command lines out of the bytes a client sends. A line of up to
// kMaxCommandLine bytes (CR LF included) is delivered whole; a longer one
// is reported once, when its first kMaxCommandLine bytes have come, and the
// rest of it, up to and including its CR LF, is dropped: no byte of it is
// ever taken as a command. Only CR LF ends a line, also when the CR and the
// LF come in different calls.
class CommandLines {
 public:
  enum class Event { kNone, kLine, kTooLong };
  // Takes bytes from the front of data up to and including the next event
  // (or all of them when none comes); returns how many it took.
  size_t Take(std::string_view data, Event* event);
  // After kLine: the line with its CR LF. After kTooLong: its first bytes.
  // Valid until the next Take.
  std::string_view Line() const { return line_; }
  // No part of a line has been taken since the last event (nothing is held
  // and nothing is being dropped).
  bool AtLineStart() const { return !dropping_ && (delivered_ || line_.empty()); }

 private:
  std::string line_;
  bool delivered_ = false;  // line_ was handed out; it goes at the next Take
  bool dropping_ = false;   // the rest of an over-long line is being dropped
  bool lastCr_ = false;     // the last byte dropped was a CR
};

// Replies.
inline constexpr std::array<const char*, 10> kHelpLines = {
    "214-Commands accepted",
    "214-",
    "214-HELO  RCPT TO:  MAIL FROM:  NOOP  DATA",
    "214-HELP  RSET      QUIT",
    "214-",
    "214-Commands unsupported",
    "214-",
    "214-VRFY  SEND FROM:  SOML FROM:  EXPN",
    "214-TURN  SAML FROM:",
    "214 ",
};
inline constexpr const char kGreetingFirst[] = "220-QN SMTP service by Hollibar Research Ltd";
inline constexpr const char kTooManySessions[] = "500 Too many connections, please try again later";
inline constexpr const char kOutOfResources[] = "500 Server out of resources, please try again later";
inline constexpr const char kOk[] = "250 OK";
inline constexpr const char kBadSequence[] = "503 Bad sequence of commands";
inline constexpr const char kStartInput[] = "354 Start mail input, end with <CR><LF>.<CR><LF>";
// Nothing is acknowledged that is not on disk: a message that could not be
// stored is refused for now, so the sender keeps it and tries again.
inline constexpr const char kLocalError[] = "451 Requested action aborted: local error in processing";
inline constexpr const char kTooLarge[] = "552 Requested mail action aborted: exceeded storage allocation";
inline constexpr const char kReadyForTls[] = "220 Ready to start TLS";
inline constexpr const char kTlsUnavailable[] = "454 TLS not available due to temporary reason";
inline constexpr const char kLineTooLong[] = "500 Line too long";
inline constexpr const char kTooManyRecipients[] = "452 Too many recipients";
inline constexpr const char kTooManyErrors[] = "421 Too many errors, closing connection";
inline constexpr const char kTimeLimit[] = "421 Time limit exceeded, closing connection";

// "220 <host> SMTP server ready at <time>": the time is local, with English
// names, a two-digit year and the zone's name ("Wed, 16 Dec 26 12:00:00
// UTC"); the name is left out where the platform has none.
std::string ReadyLine(const std::string& host, time_t when);
// The time part of the ready line.
std::string ReadyTime(time_t when);

// What one command line asks of the session.
struct Outcome {
  Verb verb = Verb::kEmpty;
  // Reply lines, in order (HELP has ten; an empty line none).
  std::vector<std::string> replies;
  // The last reply carries the close-after-sending mark; nothing more is read.
  bool close = false;
  // DATA was accepted: message reception starts after the 354.
  bool startData = false;
  // STARTTLS was accepted: the handshake starts once the 220 is out, and
  // nothing more is read before it.
  bool startTls = false;
  // Event-log entry (information) and the client text for its "%s"; 0: none.
  unsigned logId = 0;
  std::string arg;
  // The status text: the log entry's own text when statusFromLog, else this
  // text as it stands; nothing when both are empty.
  bool statusFromLog = false;
  std::string status;
  // A further information line for the event log, in plain text (the
  // client's text in it already quoted); empty: none.
  std::string note;
  // The command was refused with a 5xx reply.
  bool refused = false;
};

// The conversation: not greeted -> greeted (a HELO accepted; RSET does not
// undo it) -> transaction open (a sender) -> recipients -> data -> greeted.
class Dialogue {
 public:
  // Is this recipient address (without angle brackets) one of ours?
  using RecipientCheck = std::function<bool(const std::string&)>;

  Outcome Handle(std::string_view line, const RecipientCheck& accepted);
  // A command line longer than kMaxCommandLine (start: its first bytes):
  // refused whole, counted like any refused command.
  Outcome LineTooLong(std::string_view start);
  // The command table: each command word, in the order tried, with what
  // carries it out.
  using Handler = void (Dialogue::*)(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  struct Command {
    std::string_view word;
    Verb verb;
    Handler handler;
  };
  static const Command* FindCommand(std::string_view line);
  // The message of the transaction has ended (stored or refused): the
  // sender and the recipients go.
  void EndTransaction();

  // With a certificate the receiver also understands EHLO (listing
  // STARTTLS) and STARTTLS; without one the table is as it always was.
  void SetTlsOffered(bool offered) { tlsOffered_ = offered; }
  // The handshake is done: the conversation starts again from the greeting
  // (what the client said before it counts for nothing), and STARTTLS is
  // no longer offered.
  void Secured();
  bool IsSecured() const { return secured_; }

  bool Greeted() const { return greeted_; }
  // "unknown" until a HELO is accepted.
  const std::string& ClientName() const { return clientName_; }
  // Empty: no transaction open.
  const std::string& Sender() const { return sender_; }
  const std::vector<std::string>& Recipients() const { return recipients_; }
  // Commands refused so far in this session.
  int Refused() const { return refused_; }

 private:
  // Counts a refused command; the one that reaches kMaxRefused also gets
  // the 421 and closes the session.
  void CountRefusal(Outcome& out);

  void Empty(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Help(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Quit(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Helo(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void MailFrom(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void RcptTo(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Data(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Rset(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Noop(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Unimplemented(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Unknown(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void Ehlo(std::string_view line, const RecipientCheck& accepted, Outcome& out);
  void StartTls(std::string_view line, const RecipientCheck& accepted, Outcome& out);

  static const Command kCommands[];
  static const Command kUnknownCommand;
  static const Command kTlsCommands[];

  bool tlsOffered_ = false;
  bool secured_ = false;
  bool greeted_ = false;
  std::string clientName_ = "unknown";
  std::string sender_;
  std::vector<std::string> recipients_;
  int refused_ = 0;
  // The 452 of this transaction has been logged once.
  bool recipientLimitNoted_ = false;
};

}  // namespace smtprx

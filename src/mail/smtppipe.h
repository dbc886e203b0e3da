// The SMTP sender's pieces for sending commands ahead of their replies
// (RFC 2920 pipelining), pure like smtpproto's: what the server offers in
// its EHLO reply, which commands go out together, and what each reply
// means for its message once replies come back in the order the commands
// went out. No socket, file or setting: the sender puts them together.
//
// The dialogue with a server that offers PIPELINING, per connection:
//
//   EHLO                                  (alone: its reply says whether
//                                          pipelining may be used at all)
//   MAIL FROM, RCPT TO..., DATA           (one group; DATA ends it)
//   <text> "." MAIL FROM, RCPT TO..., DATA  (after the 354: the message,
//                                          its end and the next envelope)
//   ...
//   <text> "." QUIT                       (after the last message's 354)
//
// Every rule of the one-at-a-time dialogue is kept by reading each reply
// as the reply to the command it answers (SmtpReplyMatcher), and by letting
// a transaction go only as far as the one-at-a-time dialogue would have:
//  - That dialogue stops a transaction at its first refusal (MAIL, a RCPT,
//    DATA): it logs the reply line, fails the message and quits, and the
//    recipients after a refused one get the message in a new transaction.
//    Sent ahead, the commands behind the refused one have gone out already;
//    their replies are read and not logged (kFollows: that dialogue never
//    sent them), the transaction gets no data, and the sender goes on as it
//    does one at a time from the refused command (SmtpMatch::command says
//    which recipient that was). So the same recipients get the message, by
//    the same transactions, and the same refusals are logged once each.
//  - A transaction that must get no data (a refusal in it, or no accepted
//    recipient) has sent its DATA before that was known, and the server's
//    reply to it decides (RFC 2920: a client must not assume that the DATA
//    is refused):
//      * DATA refused (554, 503: the usual answer): nothing is sent for it.
//        The MAIL may have left a transaction open: RSET clears it when the
//        next envelope follows on the same connection (none before QUIT).
//      * DATA accepted with 354: it is answered with an empty message, a
//        lone "." (RFC 2920: "the client SMTP should send a single dot"),
//        without the header block, so that nothing of the message reaches
//        anybody. The "." ends the transaction, so no RSET is needed, and
//        its reply counts for nothing. Cutting the data off with RSET
//        instead cannot work: after a 354 every line, RSET included, is
//        message text until the lone ".".
//  - A message counts as sent only when its "." got 250. 552 (or anything
//    else) after the data fails that message alone, as one at a time; the
//    next envelope, sent behind the ".", goes on on the same connection
//    (one at a time would have quit and connected again: the same mail
//    arrives, over one connection fewer).
//  - 421 to any command (the server is closing), a drop or a time-out ends
//    the connection as it does one at a time: the message in hand is
//    failed; a message whose "." was not answered 250 is not counted as
//    sent, so it goes again next time (a duplicate at worst, never a loss).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtpproto.h"

// ---------------------------------------------------------------------------
// What the server offers in its EHLO reply.

// Bounds on what is kept: SASL names the mechanisms in 1 to 20 letters,
// digits, "-" and "_" (RFC 4422); a server may list many, but the sender
// keeps only the first few.
constexpr size_t kSmtpMaxAuthMechanisms = 16;
constexpr size_t kSmtpMaxMechanismLength = 20;

struct SmtpExtensions {
  bool pipelining = false;    // PIPELINING: commands may be sent ahead
  bool startTls = false;      // STARTTLS
  bool eightBitMime = false;  // 8BITMIME
  bool size = false;          // SIZE was listed
  uint64_t sizeLimit = 0;     // its value; 0 = no fixed limit (or none given)
  // The mechanisms of AUTH (and of the older "AUTH=" form), in upper case,
  // in the server's order, each once.
  std::vector<std::string> authMechanisms;

  // A new EHLO reply follows (after STARTTLS, say): nothing offered yet.
  void Clear() { *this = SmtpExtensions(); }

  // One piece of the reply that began a line, as the sender's line
  // requests deliver it (SmtpReplyReader::PieceBeganLine() is true): its
  // code, the separator, the keyword and its parameters, and its line end.
  // The first line names the server and offers nothing. Keywords and
  // mechanisms are read in any letter case. A piece without its line end
  // was cut off (an over-long line) and its last word may be cut in two:
  // that word is not read, so a cut never offers what the server did not
  // write.
  void AddLine(std::string_view piece);

  bool OffersAuth(std::string_view mechanism) const;

 private:
  int lines_ = 0;
};

// ---------------------------------------------------------------------------
// Which commands go out together.

// A command of a transaction, as planned and as sent.
enum class SmtpCommandKind {
  kMail,     // MAIL FROM:<sender>
  kRcpt,     // RCPT TO:<recipient>
  kData,     // DATA
  kMessage,  // the message text (header block and file, byte for byte) and
             // its end, CR LF "." CR LF; text is empty: the sender streams it
  kEmpty,    // a lone "." after a 354 for a transaction that gets no data
  kRset,     // RSET
  kQuit,     // QUIT
};

// The request code a reply to the command is awaited with (SmtpReplyReader).
// RSET has one of its own; its reply is read by SmtpReplyMatcher, which
// accepts 250.
constexpr uint32_t kSmtpRsetReply = 521;
uint32_t SmtpAwaitFor(SmtpCommandKind kind);

struct SmtpCommand {
  SmtpCommandKind kind;
  std::string text;    // the line without its CR LF (empty for kMessage)
  int recipient = -1;  // kRcpt: its index in the envelope's recipients
  bool operator==(const SmtpCommand&) const = default;
};

// One message's envelope: the sender (`Email Address`) and the recipients
// given this transaction, in order (copies filed locally left out by the
// caller). An empty address gets no RCPT, as one at a time.
struct SmtpEnvelope {
  std::string sender;
  std::vector<std::string> recipients;
};

// What opens a group, left by the message before it on this connection.
enum class SmtpLead {
  kNothing,  // the first message of the connection
  kMessage,  // the previous message's DATA got 354 (kSendMessage): its text
  kEmpty,    // its DATA got 354 but it gets no data (kSendEmpty): a lone "."
  kReset,    // the previous message's DATA was refused: RSET
};

// The commands of the next group: the lead, then the next message's MAIL
// FROM, RCPTs and DATA (next may be null: no further message), then QUIT
// when quit is set and no envelope follows (DATA must end its group, so QUIT
// never follows it). RFC 2920 lets MAIL, RCPT and RSET stand anywhere in a
// group and the message text open one; DATA and QUIT only close one.
// RSET is left out when nothing follows it but QUIT. A message with many
// recipients makes a long group: how much of it is on the way at once is
// the window of the engine that sends it.
std::vector<SmtpCommand> PlanSmtpGroup(SmtpLead lead, const SmtpEnvelope* next, bool quit);

// ---------------------------------------------------------------------------
// What each reply means.

struct SmtpMatch {
  enum What {
    kAccepted,        // MAIL or RCPT 250, RSET 250, QUIT (any reply)
    kRefused,         // the transaction's first refusal: log the line as an
                      // error, fail the message; it gets no data
    kFollows,         // any reply after that refusal in the same transaction:
                      // nothing to log or do
    kSendMessage,     // 354, recipients and no refusal: the text and "." follow
    kSendEmpty,       // 354 for a transaction that gets no data: a lone "." follows
    kDelivered,       // 250 after the ".": the message reached the recipients taken
    kConnectionEnds,  // 421, or RSET refused: log the line, fail the message,
                      // end the connection; no further reply is read
  };
  What what;
  SmtpCommand command;  // the command the reply answers
  size_t message;       // the caller's number of its message
  std::string line;     // the reply's deciding line
  bool operator==(const SmtpMatch&) const = default;
};

// Matches the replies of one connection to the commands sent ahead, in
// order, and keeps each message's transaction (MAIL taken, recipients
// taken) to read its DATA reply by.
class SmtpReplyMatcher {
 public:
  // A command went out for the caller's message number (messages are
  // given in the order of their envelopes; a message may have several
  // transactions in turn, each begun by its MAIL).
  void Sent(const SmtpCommand& command, size_t message);
  // A group of PlanSmtpGroup went out: its text, lone "." and QUIT belong
  // to the message before (previous), its RSET, MAIL, RCPTs and DATA to
  // the next one (next; unused when the group has no envelope).
  void Sent(const std::vector<SmtpCommand>& group, size_t previous, size_t next);
  // Commands sent whose replies have not come.
  size_t Waiting() const { return waiting_.size(); }
  // The oldest of them: the next reply answers it.
  const SmtpCommand& Next() const { return waiting_.front().command; }
  uint32_t NextAwait() const { return SmtpAwaitFor(Next().kind); }
  // The deciding line of the reply to the oldest command waiting, as
  // SmtpReplyReader::Line() gives it, whatever the reader's verdict;
  // Waiting() must not be 0. After kConnectionEnds no further reply is
  // read: the connection ends and Abandon() follows.
  SmtpMatch Reply(std::string_view line);
  // The connection ended (a drop, a time-out, or after kConnectionEnds):
  // the messages with commands still waiting, in order, each once (none of
  // them counts as sent); nothing waits any more.
  std::vector<size_t> Abandon();
  // Recipients of message taken so far (0 for a message not known).
  int Accepted(size_t message) const;
  // What the reply to a DATA leaves to open the next group (kNothing for
  // the reply to any other command).
  static SmtpLead LeadAfter(const SmtpMatch& match);

 private:
  struct Pending {
    SmtpCommand command;
    size_t message;
  };
  struct Transaction {
    size_t message;
    bool mailTaken = false;
    int accepted = 0;
    bool refused = false;  // its first refusal has been reported
  };
  Transaction& For(size_t message);
  const Transaction* Find(size_t message) const;
  std::deque<Pending> waiting_;
  // The transactions with commands waiting, oldest first (two at most in a
  // pipelined dialogue: the one whose "." is out and the next envelope).
  std::deque<Transaction> transactions_;
};

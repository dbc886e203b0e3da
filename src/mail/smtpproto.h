// The SMTP sender's pure pieces: the dialogue table (which reply each
// command awaits and which code accepts it), the reading of a reply from
// the pieces line requests deliver, what the EHLO reply offers, the send
// routes and the choice between
// them, addresses and their domains, and the choice of the next mail
// exchanger to try. No socket, file or setting: the sender (smtpclnt) puts
// them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/dialoguereply.h"

struct CMxCandidate;

// What a line request of the sender awaits; the values are the request
// codes the sender passes with ReceiveLine.
enum SmtpAwait : uint32_t {
  kSmtpGreeting = 1,
  kSmtpQuitReply = 2,
  kSmtpEndOfDataReply = 4,
  kSmtpDataReply = 5,
  kSmtpHeloReply = 513,
  kSmtpMailReply = 514,
  kSmtpRcptReply = 515,
  kSmtpEhloReply = 516,
  kSmtpStartTlsReply = 517,
  kSmtpAuthReply = 518,       // the last step of AUTH: 235
  kSmtpAuthLoginReply = 519,  // AUTH LOGIN asks for the user name: 334
  kSmtpAuthUserReply = 520,   // the user name taken, the password asked: 334
};

// The code whose final reply line accepts the command: 220 for the
// greeting and STARTTLS, 354 for DATA, 250 for HELO, EHLO, MAIL, RCPT and
// the end of the data, 334 for the steps of AUTH LOGIN before the
// password, 235 for the end of AUTH; 0 for QUIT, whose reply is accepted whatever it says. -1 for a
// code that awaits no reply.
int SmtpAcceptedCode(uint32_t await);
// A reply whose deciding line has code accepts the command awaited.
inline bool SmtpReplyAccepts(uint32_t await, int code) {
  int accepted = SmtpAcceptedCode(await);
  return accepted == 0 || code == accepted;
}

// The sender's verdict on replies read from the pieces the line requests
// deliver, by the dialogue engine's three-digit reader
// (dialogue::CodeReplyReader, which the sender's connection reads with):
// whole lines ending in CR LF, or pieces of an over-long line cut where the
// request filled up.
//
// A reply is complete with its last line, so continuation lines ("220-"
// and any other code followed by "-") are read past, and pieces that do not
// begin a line, or that do not begin with three digits, are read past like
// continuation lines: a piece of an over-long line is never taken for a
// reply. The verdict is taken from the first piece of the last line and
// given once that line has ended, so the next command never goes out while
// the server is still writing this reply. It accepts when that line's code
// is SmtpAcceptedCode's for the state the reply is awaited in.
//
// A reply has bounds: at most kSmtpMaxReplyLines lines and kSmtpMaxReplyBytes
// bytes, line ends included. A server that goes on past them (an endless
// run of continuation lines, a line that never ends) gets TooLong: its
// reply has not ended, so nothing said after it could be told apart from
// the rest of it, and the connection cannot go on.
constexpr int kSmtpMaxReplyLines = 256;
constexpr size_t kSmtpMaxReplyBytes = 64 * 1024;

class SmtpReplyReader {
 public:
  enum class Step {
    More,      // request the next piece for the same reply
    Accepted,  // the reply accepts the command
    Rejected,  // it does not; Line() is the reply line
    TooLong,   // the reply passed its bounds before it ended
  };

  SmtpReplyReader() : reader_(kSmtpMaxReplyLines, kSmtpMaxReplyBytes) {}
  // A new connection: nothing read yet.
  void StartConnection();
  // The next reply follows on the same connection (the engine's reader
  // begins it by itself once a reply is done).
  void Reset() {}
  Step Feed(uint32_t await, std::string_view piece);
  // The first piece of the deciding line, without its line end.
  const std::string& Line() const { return line_; }
  // A line has been begun and not yet ended.
  bool MidLine() const { return midLine_; }
  // The piece just fed began a line (it is not the rest of an over-long
  // one).
  bool PieceBeganLine() const { return reader_.PieceBeganLine(); }

 private:
  dialogue::CodeReplyReader reader_;
  bool midLine_ = false;
  std::string line_;
};

// How mail leaves: through the gateway, straight to the recipients' mail
// exchangers, or one of them first with the other as fallback.
enum class SmtpRoute { Direct = 0, DirectFirst = 1, Gateway = 2, GatewayFirst = 3 };

// The `Smtp Send Route` word, compared in upper case. False (and
// GatewayFirst) for a word outside the four.
bool ParseSmtpRoute(const std::string& word, SmtpRoute* route);

// The way the first attempt for a recipient takes.
struct SmtpRoutePlan {
  enum Kind {
    kHost,          // connect to the gateway; all recipients in one transaction
    kMx,            // look up the recipient's domain; one recipient per connection
    kNoGateway,     // the route needs a gateway and none is set
    kNoNameServer,  // the route needs a name server and none is set
  };
  Kind kind;
  bool fallback;  // the other way may be tried when this one fails
};
SmtpRoutePlan ChooseSmtpRoute(SmtpRoute route, bool haveGateway, bool haveNameServer);

// The domain mail for address goes to: the text after its first "@"; an
// address without one is local, and goes to localHost.
std::string AddressDomain(const std::string& address, const std::string& localHost);

// The address whose copies are filed locally instead of sent: the user
// name of the run, followed by the part of emailAddress from its first "@"
// when it has one.
std::string SelfAddress(const std::string& userName, const std::string& emailAddress);

// Why mail is never sent to an exchanger at address (IPv4, network order):
// "this-host" (0.0.0.0/8, which reaches the local machine), "loopback"
// (127.0.0.0/8, unless allowLoopback), "link-local" (169.254.0.0/16),
// "multicast" (224.0.0.0/4) or "broadcast" (255.255.255.255); none of them
// is a host that could take mail for another domain. Null when the address
// may be used.
const char* RefusedExchangerAddress(uint32_t address, bool allowLoopback);

// The entry of the candidate list to try next: the lowest preference,
// compared as unsigned numbers so that entries without a preference (-1:
// the domain's own addresses) come after every mail exchanger; the first
// entry wins ties. -1 when the list is empty.
int NextCandidate(const std::vector<CMxCandidate>& candidates);

// Drops every carriage return from data (the local copy of a message is
// kept with line-feed line ends); returns the new length.
size_t DropCarriageReturns(char* data, size_t length);

// What the server offers in its EHLO reply: whether commands may be sent
// ahead, STARTTLS, and the AUTH mechanisms the sender chooses from.
//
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

// How the sender logs in: AUTH PLAIN when offered, AUTH LOGIN when only
// that is, nothing it can use otherwise.
enum class SmtpAuthMechanism { kNone, kPlain, kLogin };
SmtpAuthMechanism ChooseSmtpAuth(const SmtpExtensions& offered);

// Base64 of bytes (RFC 4648, with padding, no line breaks).
std::string SmtpBase64(std::string_view bytes);

// The AUTH PLAIN command with its initial response: no authorization
// identity, then the user name and the password, each after a NUL.
std::string SmtpAuthPlainCommand(const std::string& user, const std::string& password);

// Server bytes through the reading of replies to commands sent ahead: the
// sender's envelopes go out in the groups the planner makes, the replies
// are cut into pieces the way its line requests cut them, the reply reader
// finds where each reply ends (awaiting what the oldest command waiting
// awaits), and the matcher says what it means; the next group is planned
// from each DATA's reply, as the sender does.
//
// Input: byte 0 picks the request's room (6..253; 253 is the sender's),
// byte 1 the number of messages (1..3) and byte 2..4 each message's
// recipients (0..4, an empty address among them now and then); every byte
// after that is one reply line from a list (accepting and refusing codes,
// 421, continuation lines, lines without a code, an over-long line), or,
// with its top bit set, a few raw bytes.
//
// Whatever the bytes, the rules of the dialogue hold:
//  - replies are read in order, one for each command, and each is the
//    deciding line the reader found;
//  - a message's text is sent only after its MAIL and at least one RCPT
//    were taken, nothing was refused, and its DATA got 354; it counts as
//    delivered only when its "." got 250;
//  - a transaction logs at most one refusal, and a refusal is hidden (not
//    logged) only after that one;
//  - 421 to anything but QUIT, or a refused RSET, ends the connection, and
//    nothing is read after it; the messages still waiting are abandoned,
//    and none of them was delivered.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../net/line_pieces.h"
#include "mail/smtppipe.h"
#include "net/lineproto.h"

namespace {

const char* const kLines[] = {
    "250 2.0.0 Ok",     "250-first line",  "354 go ahead",    "550 5.1.1 no such user",
    "421 4.4.2 closing", "503 5.5.1 need MAIL", "554 5.5.1 no valid recipients", "552 5.3.4 too big",
    "251 forwarded",    "354-more to say", "what?",           "221 2.0.0 Bye",
    "450 4.2.0 later",  "250",             "",                "2500 four digits",
};

struct Seen {
  bool mailTaken = false;
  int accepted = 0;
  bool sendMessage = false;
  bool refusalLogged = false;
  bool delivered = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t room = (data[0] % 2) ? 253 : 6 + data[0] % 248;
  std::vector<SmtpEnvelope> messages(1 + data[1] % 3);
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].sender = "me@lab.test";
    for (int r = 0; r < data[2 + i] % 5; ++r) {
      std::string address;
      if (!((data[2 + i] & 0x80) && r == 0)) address.append("r").append(std::to_string(r)).append("@x.test");
      messages[i].recipients.push_back(address);
    }
  }
  std::string stream;
  for (size_t i = 5; i < size; ++i) {
    if (data[i] & 0x80) {
      size_t n = std::min<size_t>(data[i] & 0x0F, size - i - 1);
      for (size_t k = 0; k < n; ++k) {
        char c = static_cast<char>(data[i + 1 + k]);
        if (c != '\r') stream += c;  // CRs only in line ends
      }
      stream += "\r\n";
      i += n;
    } else if ((data[i] & 0x70) == 0x70) {
      stream += "250 " + std::string(300 + data[i] % 16, 'x') + "\r\n";
    } else {
      stream += std::string(kLines[data[i] % 16]) + "\r\n";
    }
  }

  SmtpReplyMatcher matcher;
  std::vector<SmtpCommand> group = PlanSmtpGroup(SmtpLead::kNothing, &messages[0], true);
  matcher.Sent(group, 0, 0);
  std::vector<SmtpCommand> sent = group;
  std::vector<size_t> owners(group.size(), 0);
  size_t answered = 0;
  std::map<size_t, Seen> seen;
  bool ended = false;

  SmtpReplyReader reader;
  reader.StartConnection();
  for (const std::string& piece : linetest::LineRequestPieces(stream, room)) {
    if (ended || matcher.Waiting() == 0) break;
    SmtpReplyReader::Step step = reader.Feed(matcher.NextAwait(), piece);
    if (step == SmtpReplyReader::Step::TooLong) break;
    if (step == SmtpReplyReader::Step::More) continue;
    std::string line = reader.Line();
    reader.Reset();
    if (lineproto::ClassifyReply(line).code < 0) abort();  // the reader decides on coded lines only
    const SmtpCommand expected = matcher.Next();
    SmtpMatch m = matcher.Reply(line);
    // In order, one reply for each command, for the message it went out for.
    if (!(m.command == expected) || !(m.command == sent[answered]) || m.message != owners[answered]) abort();
    ++answered;
    if (m.line != line) abort();
    const int code = lineproto::ClassifyReply(line).code;
    Seen& s = seen[m.message];
    const SmtpCommandKind kind = m.command.kind;
    if (kind == SmtpCommandKind::kQuit && m.what != SmtpMatch::kAccepted) abort();
    if (kind != SmtpCommandKind::kQuit && code == 421 && m.what != SmtpMatch::kConnectionEnds) abort();
    switch (m.what) {
      case SmtpMatch::kAccepted:
        if (kind == SmtpCommandKind::kMail) s.mailTaken = true;
        if (kind == SmtpCommandKind::kRcpt) ++s.accepted;
        if ((kind == SmtpCommandKind::kMail || kind == SmtpCommandKind::kRcpt || kind == SmtpCommandKind::kRset) &&
            code != 250)
          abort();
        if (kind == SmtpCommandKind::kRcpt && !s.mailTaken) abort();
        break;
      case SmtpMatch::kRefused:
        if (s.refusalLogged) abort();  // one logged refusal a transaction
        s.refusalLogged = true;
        break;
      case SmtpMatch::kFollows:
        if (!s.refusalLogged) abort();
        break;
      case SmtpMatch::kSendMessage:
        if (kind != SmtpCommandKind::kData || code != 354 || !s.mailTaken || s.accepted == 0 || s.refusalLogged)
          abort();
        s.sendMessage = true;
        break;
      case SmtpMatch::kSendEmpty:
        if (kind != SmtpCommandKind::kData || code != 354 || (s.mailTaken && s.accepted > 0 && !s.refusalLogged))
          abort();
        break;
      case SmtpMatch::kDelivered:
        if (kind != SmtpCommandKind::kMessage || code != 250 || !s.sendMessage || s.delivered) abort();
        s.delivered = true;
        break;
      case SmtpMatch::kConnectionEnds:
        if (code != 421 && !(kind == SmtpCommandKind::kRset && code != 250)) abort();
        ended = true;
        break;
    }
    if (ended) {
      std::vector<size_t> left = matcher.Abandon();
      for (size_t msg : left)
        if (seen[msg].delivered) abort();
      if (matcher.Waiting() != 0) abort();
      break;
    }
    if (kind != SmtpCommandKind::kData) continue;
    size_t next = m.message + 1;
    std::vector<SmtpCommand> g =
        PlanSmtpGroup(SmtpReplyMatcher::LeadAfter(m), next < messages.size() ? &messages[next] : nullptr, true);
    // The text goes only where the DATA's reply asked for it.
    for (const SmtpCommand& c : g)
      if (c.kind == SmtpCommandKind::kMessage && m.what != SmtpMatch::kSendMessage) abort();
    matcher.Sent(g, m.message, next);
    for (const SmtpCommand& c : g) {
      sent.push_back(c);
      bool previous = c.kind == SmtpCommandKind::kMessage || c.kind == SmtpCommandKind::kEmpty ||
                      c.kind == SmtpCommandKind::kQuit;
      owners.push_back(previous ? m.message : next);
    }
  }
  if (!ended && matcher.Waiting() != sent.size() - answered) abort();
  return 0;
}

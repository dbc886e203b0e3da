// Server bytes through the SMTP sender's reply reading, cut into pieces the
// way its line requests cut them. The first byte picks the reply awaited
// (greeting, HELO, MAIL, RCPT, DATA, end of data, QUIT) and the request's
// room (6..253 bytes; the sender's requests have 253). A smaller room could
// leave a line's first piece as three digits alone (after the LF of the
// line end before and a stray LF of its own), which cannot tell "250-" from
// "250 ".
//
// However the bytes are cut, the reader must give the same verdicts as a
// plain reading of the whole lines written out below: a verdict only at
// the end of a line that begins with three digits and a blank (or is three
// digits alone), accepted when the digits are the awaited code (any code
// for QUIT); lines of "NNN-", lines without three digits, and the rest of
// an over-long line never decide. A refused reply's line is the start of
// the deciding line, without its line end. A reply that passes its bounds
// (lines or bytes) before its deciding line has ended gives up instead, and
// only then; the verdicts before it are the plain reading's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../net/line_pieces.h"
#include "mail/smtpproto.h"

namespace {

using Step = SmtpReplyReader::Step;

struct Verdict {
  Step step;
  std::string line;  // got: the reader's Line(); want: the whole line, line end left out
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

std::string StripLineEnd(std::string_view s) {
  if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The verdicts of the whole lines of stream (each ending in CR LF; an
// unfinished last line gives none).
std::vector<Verdict> Expected(std::string_view stream, uint32_t await) {
  std::vector<Verdict> out;
  int accepted = SmtpAcceptedCode(await);
  size_t start = 0;
  for (size_t end; (end = stream.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    std::string_view line = stream.substr(start, end - start);
    std::string_view body = line;
    // The LF of a line end whose CR closed the piece before.
    if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    bool coded = body.size() >= 3 && Digit(body[0]) && Digit(body[1]) && Digit(body[2]) &&
                 (body.size() == 3 || body[3] == ' ' || body[3] == '-');
    if (!coded || (body.size() > 3 && body[3] == '-')) continue;
    int code = (body[0] - '0') * 100 + (body[1] - '0') * 10 + (body[2] - '0');
    Step step = (accepted == 0 || code == accepted) ? Step::Accepted : Step::Rejected;
    out.push_back({step, std::string(line)});
  }
  return out;
}

std::vector<Verdict> Read(const std::vector<std::string>& pieces, uint32_t await, bool* gaveUp) {
  std::vector<Verdict> out;
  SmtpReplyReader reader;
  reader.StartConnection();
  size_t bytes = 0;  // of the reply in hand
  size_t lfs = 0;    // and its LFs: it has begun at most one line more
  for (const std::string& p : pieces) {
    bytes += p.size();
    lfs += static_cast<size_t>(std::count(p.begin(), p.end(), '\n'));
    Step s = reader.Feed(await, p);
    if (s == Step::TooLong) {
      // Only a reply past one of its bounds gives up.
      if (bytes <= kSmtpMaxReplyBytes && lfs + 1 <= static_cast<size_t>(kSmtpMaxReplyLines)) abort();
      *gaveUp = true;
      return out;
    }
    if (s == Step::More) continue;
    bytes = 0;
    lfs = 0;
    if (reader.MidLine()) abort();  // a verdict only where a line ends
    out.push_back({s, s == Step::Rejected ? reader.Line() : std::string()});
    reader.Reset();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t kAwaits[] = {kSmtpGreeting, kSmtpHeloReply,      kSmtpMailReply, kSmtpRcptReply,
                                     kSmtpDataReply, kSmtpEndOfDataReply, kSmtpQuitReply};
  const uint32_t await = kAwaits[data[0] % 7];
  const size_t room = (data[0] / 7) % 2 ? 253 : 6 + data[0] % 248;
  // A CR that ends no line could end a piece the reader takes for a line
  // end: the stream keeps CRs only in CR LF pairs.
  std::string stream;
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\r' && !(i + 1 < size && data[i + 1] == '\n')) continue;
    stream += c;
  }

  std::vector<Verdict> want = Expected(stream, await);
  bool gaveUp = false;
  std::vector<Verdict> got = Read(linetest::LineRequestPieces(stream, room), await, &gaveUp);
  if (gaveUp ? got.size() > want.size() : got.size() != want.size()) abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].step != want[i].step) abort();
    if (got[i].step != Step::Rejected) continue;
    // The line's first piece: all of a line that fits the request, else as
    // much of its start as the piece held (one byte less when the piece
    // began with the LF of the line end before).
    std::string_view w = want[i].line;
    if (got[i].line != StripLineEnd(w.substr(0, room)) && got[i].line != StripLineEnd(w.substr(0, room - 1)))
      abort();
  }
  return 0;
}

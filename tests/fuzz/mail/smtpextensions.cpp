// Server bytes through the reading of what an EHLO reply offers for sending
// ahead (PIPELINING, SIZE, 8BITMIME, STARTTLS, the AUTH mechanisms), cut
// into pieces the way the sender's line requests cut them: the reply reader
// decides where the reply ends, and every piece that begins a line is read
// for what it offers. The first byte picks the request's room (6..253
// bytes; the sender's requests have 253).
//
// Whatever the bytes, nothing reads outside them, and the bounds hold.
// When no line of the reply is cut, what is offered must be what a plain
// reading of the whole lines gives. When lines are cut, nothing may be
// offered that the whole lines do not offer: a word cut in two is never
// read as a whole one. The AUTH mechanism chosen is PLAIN whenever offered,
// LOGIN only when PLAIN is not, and none only when neither is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "../net/line_pieces.h"
#include "ehlo_lines.h"
#include "mail/smtpproto.h"

namespace {

using ehlotest::Upper;

bool Mechanism(const std::string& w) {
  if (w.empty() || w.size() > 20) return false;
  for (char c : w)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

uint64_t Number(const std::string& w) {
  if (w.find_first_not_of("0123456789") != std::string::npos) return 0;
  std::string digits = w.substr(std::min(w.find_first_not_of('0'), w.size()));
  const std::string kMax = "18446744073709551615";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax))
    return std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// The whole-line reading, up to and including the reply's last line.
SmtpExtensions Expected(std::string_view stream) {
  SmtpExtensions e;
  for (std::vector<std::string> words : ehlotest::KeywordLines(stream)) {
    if (words.empty()) continue;
    std::string keyword = Upper(words[0]);
    words.erase(words.begin());
    size_t eq = keyword.find('=');
    if (eq != std::string::npos) {
      // Only AUTH takes its first mechanism after "=".
      if (keyword.substr(0, eq) != "AUTH") continue;
      words.insert(words.begin(), keyword.substr(eq + 1));
      keyword = "AUTH";
    }
    if (keyword == "PIPELINING") e.pipelining = true;
    if (keyword == "STARTTLS") e.startTls = true;
    if (keyword == "8BITMIME") e.eightBitMime = true;
    if (keyword == "SIZE") {
      e.size = true;
      e.sizeLimit = words.empty() ? 0 : Number(words[0]);
    }
    if (keyword != "AUTH") continue;
    for (const std::string& w : words) {
      std::string m = Upper(w);
      if (e.authMechanisms.size() < kSmtpMaxAuthMechanisms && Mechanism(m) &&
          std::find(e.authMechanisms.begin(), e.authMechanisms.end(), m) == e.authMechanisms.end())
        e.authMechanisms.push_back(m);
    }
  }
  return e;
}

bool Within(const std::vector<std::string>& some, const std::vector<std::string>& all) {
  return std::all_of(some.begin(), some.end(),
                     [&](const std::string& m) { return std::find(all.begin(), all.end(), m) != all.end(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t room = (data[0] % 2) ? 253 : 6 + data[0] % 248;
  // Every line a reply line, so that the reader reads through to the last
  // one; the last line ends too.
  const std::string stream = ehlotest::ReplyStream(data + 1, size - 1, true);

  SmtpReplyReader reader;
  reader.StartConnection();
  SmtpExtensions got;
  bool cut = false;
  bool tooLong = false;
  for (const std::string& piece : linetest::LineRequestPieces(stream, room)) {
    SmtpReplyReader::Step step = reader.Feed(kSmtpEhloReply, piece);
    if (reader.PieceBeganLine()) got.AddLine(piece);
    if (piece.size() < 2 || piece.compare(piece.size() - 2, 2, "\r\n") != 0) cut = true;
    if (step == SmtpReplyReader::Step::TooLong) tooLong = true;
    if (step != SmtpReplyReader::Step::More) break;
  }
  if (got.authMechanisms.size() > kSmtpMaxAuthMechanisms) abort();
  for (const std::string& m : got.authMechanisms) {
    if (!Mechanism(m)) abort();
    if (!got.OffersAuth(Upper(m)) || std::count(got.authMechanisms.begin(), got.authMechanisms.end(), m) != 1)
      abort();
  }
  SmtpAuthMechanism chosen = ChooseSmtpAuth(got);
  const bool plain = got.OffersAuth("PLAIN"), login = got.OffersAuth("LOGIN");
  if ((chosen == SmtpAuthMechanism::kPlain) != plain) abort();
  if ((chosen == SmtpAuthMechanism::kLogin) != (login && !plain)) abort();
  if ((chosen == SmtpAuthMechanism::kNone) != (!login && !plain)) abort();
  if (tooLong) return 0;
  SmtpExtensions want = Expected(stream);
  if (!cut) {
    if (want.pipelining != got.pipelining || want.startTls != got.startTls ||
        want.eightBitMime != got.eightBitMime || want.size != got.size || want.sizeLimit != got.sizeLimit ||
        want.authMechanisms != got.authMechanisms)
      abort();
    return 0;
  }
  // Cut lines: only ever less than the whole lines offer.
  if ((got.pipelining && !want.pipelining) || (got.startTls && !want.startTls) ||
      (got.eightBitMime && !want.eightBitMime) || (got.size && !want.size))
    abort();
  if (want.authMechanisms.size() < kSmtpMaxAuthMechanisms && !Within(got.authMechanisms, want.authMechanisms))
    abort();
  return 0;
}

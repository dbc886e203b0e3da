// Server bytes through the SMTP sender's reading of an EHLO reply, cut into
// pieces the way its line requests cut them: the reply reader decides where
// the reply ends, and every piece that begins a line goes to the list of
// what the server offers (STARTTLS, AUTH PLAIN, AUTH LOGIN). The first byte
// picks the request's room (6..253 bytes; the sender's requests have 253).
//
// Whatever the bytes, nothing reads outside them. When no line of the reply
// is cut (each fits its request), what is offered must be what a plain
// reading of the whole lines gives: the server's name on the first line,
// then one keyword a line, "AUTH" (or "AUTH=") followed by mechanisms, in
// any letter case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../net/line_pieces.h"
#include "mail/smtpproto.h"

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < s.size()) {
    size_t b = s.find_first_not_of(' ', at);
    if (b == std::string_view::npos) break;
    size_t e = s.find(' ', b);
    if (e == std::string_view::npos) e = s.size();
    words.emplace_back(s.substr(b, e - b));
    at = e;
  }
  return words;
}

// The whole-line reading, up to and including the reply's last line.
SmtpCapabilities Expected(std::string_view stream) {
  SmtpCapabilities caps;
  size_t start = 0;
  bool first = true;
  for (size_t end; (end = stream.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    std::string_view line = stream.substr(start, end - start);
    // Stray LFs at either end belong to no keyword.
    if (!line.empty() && line.front() == '\n') line.remove_prefix(1);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    bool last = !(line.size() >= 4 && line[3] == '-');
    bool wasFirst = first;
    first = false;
    if (!wasFirst && line.size() >= 4) {
      std::vector<std::string> words = Words(line.substr(4));
      if (!words.empty()) {
        std::string keyword = Upper(words[0]);
        size_t eq = keyword.find('=');
        if (eq != std::string::npos) {
          // Only AUTH takes a mechanism after "=" ("AUTH=LOGIN"); any other
          // keyword with one ("STARTTLS=x") is a keyword of its own.
          std::string mech = keyword.substr(eq + 1);
          keyword.resize(eq);
          if (keyword == "AUTH")
            words.push_back(mech);
          else
            keyword.clear();
        }
        if (keyword == "STARTTLS") caps.startTls = true;
        if (keyword == "AUTH") {
          for (size_t i = 1; i < words.size(); ++i) {
            std::string m = Upper(words[i]);
            if (m == "PLAIN") caps.authPlain = true;
            if (m == "LOGIN") caps.authLogin = true;
          }
        }
      }
    }
    if (last) break;
  }
  return caps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t room = (data[0] % 2) ? 253 : 6 + data[0] % 248;
  // Every line a reply: three digits and a separator in front, so that the
  // reader reads through to the last line; CRs only in CR LF pairs.
  std::string stream;
  bool lineStart = true;
  for (size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\r' && !(i + 1 < size && data[i + 1] == '\n')) continue;
    if (lineStart) stream += (c & 1) ? "250-" : "250 ";
    stream += c;
    lineStart = stream.size() >= 2 && stream.compare(stream.size() - 2, 2, "\r\n") == 0;
  }

  SmtpReplyReader reader;
  reader.StartConnection();
  SmtpCapabilities caps;
  bool cut = false;
  for (const std::string& piece : linetest::LineRequestPieces(stream, room)) {
    SmtpReplyReader::Step step = reader.Feed(kSmtpEhloReply, piece);
    if (reader.PieceBeganLine()) caps.AddLine(piece);
    if (piece.size() < 2 || piece.compare(piece.size() - 2, 2, "\r\n") != 0) cut = true;
    if (step != SmtpReplyReader::Step::More) break;
  }
  // A whole-line reading of the same reply, when no line was cut.
  if (!cut) {
    SmtpCapabilities want = Expected(stream);
    if (want.startTls != caps.startTls || want.authPlain != caps.authPlain || want.authLogin != caps.authLogin)
      abort();
  }
  SmtpAuthMechanism m = ChooseSmtpAuth(caps);
  if ((m == SmtpAuthMechanism::kPlain) != caps.authPlain) abort();
  if (m == SmtpAuthMechanism::kLogin && (!caps.authLogin || caps.authPlain)) abort();
  return 0;
}

// Server bytes through the reply classifier and the data-line decoder, cut
// into pieces the way line requests cut them. The first byte picks the
// request's room: 1..240 bytes, or 253 and 1021 as the 256- and 1024-byte
// requests of the protocols have.
//
// The decoder must give the same text however the bytes are cut (line
// requests, whole, byte by byte), never more bytes than came, no CR unless
// line ends are kept, and an end exactly where a "." line stands at the
// start of a server line; and it must agree with a plain reading of the
// whole stream written out below.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "line_pieces.h"
#include "net/lineproto.h"

namespace {

using lineproto::DotRule;
using lineproto::LineEnd;

// Where the terminating line starts: the first "." CR LF at the start of
// the stream or right after a CR LF; npos when there is none.
size_t TerminatorAt(std::string_view s) {
  for (size_t p = 0; p + 3 <= s.size(); ++p) {
    bool lineStart = p == 0 || (p >= 2 && s[p - 2] == '\r' && s[p - 1] == '\n');
    if (lineStart && s.compare(p, 3, ".\r\n") == 0) return p;
  }
  return std::string_view::npos;
}

// The text the decoder should give for the whole stream.
linetest::Decoded Expected(std::string_view s, DotRule rule, LineEnd lineEnd) {
  linetest::Decoded want;
  size_t end = TerminatorAt(s);
  want.ended = end != std::string_view::npos;
  std::string_view data = s.substr(0, end);
  if (!want.ended) {
    // An unfinished "." or "." CR at a line start may still become the end.
    size_t last = data.rfind("\r\n");
    size_t lineStart = last == std::string_view::npos ? 0 : last + 2;
    std::string_view tail = data.substr(lineStart);
    if (tail == "." || tail == ".\r") data = data.substr(0, lineStart);
  }
  for (size_t i = 0; i < data.size(); ++i) {
    bool lineStart = i == 0 || (i >= 2 && data[i - 2] == '\r' && data[i - 1] == '\n');
    if (lineStart && rule == DotRule::Undouble && data.compare(i, 2, "..") == 0) continue;
    if (data[i] == '\r' && lineEnd == LineEnd::ToLf) {
      want.text += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      want.text += data[i];
    }
  }
  return want;
}

linetest::Decoded ByteByByte(std::string_view s, DotRule rule, LineEnd lineEnd) {
  lineproto::DataLineDecoder dec(rule, lineEnd);
  linetest::Decoded r;
  for (char c : s) {
    bool end = false;
    r.text.append(dec.Decode(&c, 1, &end));
    if (end) {
      r.ended = true;
      break;
    }
  }
  return r;
}

// The classification, read off the piece directly.
void CheckReply(std::string_view piece) {
  lineproto::Reply r = lineproto::ClassifyReply(piece);
  std::string_view body = piece.substr(!piece.empty() && piece[0] == '\n' ? 1 : 0);
  bool ended = false;
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") {
    body.remove_suffix(2);
    ended = true;
  } else if (!body.empty() && body.back() == '\r') {
    body.remove_suffix(1);
    ended = true;
  }
  bool digits = body.size() >= 3 && std::isdigit(static_cast<unsigned char>(body[0])) &&
                std::isdigit(static_cast<unsigned char>(body[1])) && std::isdigit(static_cast<unsigned char>(body[2]));
  bool coded = digits && (body.size() == 3 || body[3] == ' ' || body[3] == '-');
  if (r.ended != ended) abort();
  if (!coded) {
    if (r.code != -1 || !r.continues || r.Class() != 0 || r.text != body) abort();
    if (!body.empty() && r.text.data() != body.data()) abort();
    return;
  }
  if (r.code != std::stoi(std::string(body.substr(0, 3)))) abort();
  if (r.continues != (body.size() > 3 && body[3] == '-')) abort();
  if (r.text != (body.size() > 3 ? body.substr(4) : std::string_view())) abort();
  if (r.Class() != r.code / 100) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0] < 0xF0 ? 1 + data[0] : (data[0] < 0xF8 ? 253 : 1021);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> pieces = linetest::LineRequestPieces(stream, room);

  for (const std::string& p : pieces) CheckReply(p);

  for (LineEnd lineEnd : {LineEnd::ToLf, LineEnd::Keep}) {
    for (DotRule rule : {DotRule::Keep, DotRule::Undouble}) {
      linetest::Decoded want = Expected(stream, rule, lineEnd);
      linetest::Decoded cut = linetest::DecodePieces(pieces, rule, lineEnd);
      linetest::Decoded whole = linetest::DecodePieces({std::string(stream)}, rule, lineEnd);
      linetest::Decoded single = ByteByByte(stream, rule, lineEnd);
      if (cut.text != want.text || cut.ended != want.ended) abort();
      if (whole.text != want.text || whole.ended != want.ended) abort();
      if (single.text != want.text || single.ended != want.ended) abort();
      if (cut.text.size() > stream.size()) abort();
      if (lineEnd == LineEnd::ToLf && cut.text.find('\r') != std::string::npos) abort();
    }
  }

  // Pieces as line requests deliver them, one after the other, are decoded
  // where they lie and never grow; the "." line comes in a piece of its own
  // (or behind the LF that ends the line before it).
  // (Only whole pieces: a request that never saw its CR LF delivers nothing.
  // And only requests with room for "\n.\r": smaller ones can cut a "."
  // line that follows a cut CR LF.)
  if (room < 4) return 0;
  const LineEnd lineEnd = static_cast<LineEnd>((data[0] >> 1) & 1);
  lineproto::DataLineDecoder dec(static_cast<DotRule>(data[0] & 1), lineEnd);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string& p = pieces[i];
    bool whole = p.size() == room || (p.size() >= 2 && p.compare(p.size() - 2, 2, "\r\n") == 0);
    if (!whole) break;
    // With line ends kept, the LF of a CR LF that the request before cut
    // apart comes out in front of the "." line.
    std::string_view before = lineEnd == LineEnd::Keep && p[0] == '\n' ? "\n" : "";
    bool end = false;
    std::string_view out = dec.Decode(p.data(), p.size(), &end);
    if (out.data() != p.data() || out.size() > p.size()) abort();
    if (end && out != before) abort();
    if (end) dec.Reset();
  }
  return 0;
}

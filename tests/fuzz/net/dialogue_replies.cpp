// The dialogue engine's reply readers over arbitrary server output, cut as
// line requests of a chosen size cut it. Checks that a three-digit reply is
// only ever done at the end of a line, that its kind agrees with its code,
// that the deciding line carries no line end, that the bytes between two
// replies stay within the reader's bounds, and that a status line's kind
// is that of its first characters.
//
// Input: byte 0 = the line request's room (5 to 260 bytes), then the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line_pieces.h"
#include "net/dialoguereply.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

dialogue::ReplyKind KindOfCode(int code) {
  switch (code < 0 ? 0 : code / 100) {
    case 2: return dialogue::ReplyKind::Positive;
    case 3: return dialogue::ReplyKind::Intermediate;
    case 4:
    case 5: return dialogue::ReplyKind::Negative;
    default: return dialogue::ReplyKind::Other;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t room = 5 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> pieces = linetest::LineRequestPieces(stream, room);

  dialogue::CodeReplyReader codes(8, 512);
  codes.Reset();
  dialogue::StatusReplyReader status(true);
  size_t since = 0;
  for (const std::string& piece : pieces) {
    since += piece.size();
    switch (codes.Feed(piece)) {
      case dialogue::ReplyReader::Step::More:
        break;
      case dialogue::ReplyReader::Step::TooLong:
        Check(since > 0);
        since = 0;
        break;
      case dialogue::ReplyReader::Step::Done: {
        const dialogue::Reply& r = codes.Result();
        Check(piece.back() == '\n' || piece.back() == '\r');
        Check(r.code >= 0 && r.code <= 999);
        Check(r.kind == KindOfCode(r.code));
        Check(r.line.empty() || (r.line.back() != '\n' && r.line.back() != '\r'));
        Check(since <= 2 * 512);
        since = 0;
        break;
      }
    }
    Check(status.Feed(piece) == dialogue::ReplyReader::Step::Done);
    dialogue::ReplyKind k = status.Result().kind;
    Check((k == dialogue::ReplyKind::Negative) == (piece.rfind("-ERR", 0) == 0));
    Check((k == dialogue::ReplyKind::Positive) == (piece.rfind("+OK", 0) == 0));
  }
  return 0;
}

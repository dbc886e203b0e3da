// LIST reply bytes through the data-line decoder that keeps line ends, cut
// the way line requests cut them (the first byte picks the room: 1..240
// bytes, or the 1021 of the session's 1024-byte requests). The stored bytes
// must not depend on the cuts, must be the stream up to the first "." CR LF
// at the start of a server line (exactly, CR LF and all), and the end must be
// seen exactly when there is such a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../net/line_pieces.h"
#include "net/lineproto.h"
#include "news/nntpglst.h"

namespace {

struct Result {
  std::string stored;
  bool ended = false;
};

Result Feed(std::vector<std::string> pieces) {
  lineproto::DataLineDecoder reader(lineproto::DotRule::Keep, lineproto::LineEnd::Keep);
  Result r;
  for (std::string& p : pieces) {
    bool end = false;
    r.stored.append(reader.Decode(p.data(), p.size(), &end));
    if (end) {
      r.ended = true;
      break;
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0] % 241 + 1;
  if (data[0] > 240) room = 1021;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The plain reading of the whole stream.
  size_t end = std::string_view::npos;
  for (size_t p = 0; p + 3 <= stream.size(); ++p) {
    bool lineStart = p == 0 || (p >= 2 && stream[p - 2] == '\r' && stream[p - 1] == '\n');
    if (lineStart && stream.compare(p, 3, ".\r\n") == 0) {
      end = p;
      break;
    }
  }
  Result want{std::string(stream.substr(0, end)), end != std::string_view::npos};

  Result cut = Feed(linetest::LineRequestPieces(stream, room));
  Result whole = Feed({std::string(stream)});
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  Result single = Feed(bytes);
  for (const Result* r : {&cut, &whole, &single}) {
    if (r->ended != want.ended) std::abort();
    // Without an end, a held-back "." (or "." CR) at the very end is not
    // stored yet.
    if (want.ended ? r->stored != want.stored : want.stored.compare(0, r->stored.size(), r->stored) != 0) std::abort();
    if (!want.ended && want.stored.size() - r->stored.size() > 2) std::abort();
  }
  return 0;
}

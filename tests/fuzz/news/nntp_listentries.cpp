// LIST reply bytes through the data-line decoder that keeps line ends and the
// entry filter, cut the way line requests cut them (the first byte picks the
// room: 1..240 bytes, or the 1021 of the session's 1024-byte requests). What
// passes must not depend on the cuts, must be exactly the CR LF lines of the
// list text that CheckListLine takes, each of them a line a reader can split
// into a name and two numbers, and every other whole line must be counted.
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
  std::string text;     // what the reader gives
  std::string entries;  // what the filter passes
  long leftOut = 0;
};

Result Feed(std::vector<std::string> pieces) {
  lineproto::DataLineDecoder reader(lineproto::DotRule::Keep, lineproto::LineEnd::Keep);
  nntp::ListEntryFilter filter;
  Result r;
  for (std::string& p : pieces) {
    bool end = false;
    std::string text(reader.Decode(p.data(), p.size(), &end));
    r.text += text;
    filter.Take(text, r.entries);
    if (end) break;
  }
  r.leftOut = filter.LeftOutCount();
  return r;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// A passed line: no control byte, a name first, two runs of digits after it.
bool Sound(std::string_view line) {
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  if (line.empty() || Blank(line[0]) || line.size() > nntp::kListLineLimit) return false;
  size_t p = 0;
  for (int field = 0; field < 4; ++field) {
    while (p < line.size() && Blank(line[p])) ++p;
    size_t from = p;
    while (p < line.size() && !Blank(line[p])) {
      if ((field == 1 || field == 2) && (line[p] < '0' || line[p] > '9')) return false;
      ++p;
    }
    if (p == from) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0] % 241 + 1;
  if (data[0] > 240) room = 1021;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Result whole = Feed({std::string(stream)});
  // The plain reading of the list text: every CR LF line, kept when it is
  // an entry.
  std::string want;
  long wantLeftOut = 0;
  std::string_view text = whole.text;
  for (size_t at; (at = text.find("\r\n")) != std::string_view::npos; text.remove_prefix(at + 2)) {
    std::string_view line = text.substr(0, at);
    if (nntp::CheckListLine(line) == nntp::ListLineFault::kNone) {
      if (!Sound(line)) std::abort();
      want.append(line);
      want += "\r\n";
    } else {
      ++wantLeftOut;
    }
  }
  if (whole.entries != want || whole.leftOut != wantLeftOut) std::abort();

  Result cut = Feed(linetest::LineRequestPieces(stream, room));
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  Result single = Feed(bytes);
  for (const Result* r : {&cut, &single}) {
    // Without an end, a held-back "." (or "." CR) is not given yet: the
    // last line may differ, no other.
    if (r->text == whole.text && (r->entries != whole.entries || r->leftOut != whole.leftOut)) std::abort();
    if (whole.entries.compare(0, r->entries.size(), r->entries) != 0) std::abort();
  }
  return 0;
}

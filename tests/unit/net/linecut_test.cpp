// The line cutter against the rule it replaces (one byte at a time, looking
// at the end of the line after each), with the stream split at every offset
// and byte by byte.
#include "net/linecut.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "linecut_pieces.h"

namespace linecut_test {

// How gtest shows a piece: control bytes escaped, a cut piece marked.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
  os << '"';
  for (unsigned char c : p.bytes) {
    if (c >= 0x20 && c < 0x7f)
      os << c;
    else
      os << "\\x" << std::hex << int(c) << std::dec;
  }
  return os << '"' << (p.terminated ? "" : " (cut)");
}

}  // namespace linecut_test

namespace {

using linecut_test::Piece;

// The rule as the line request first followed it: take one byte, stop when
// the line ends with the terminator or holds limit bytes. The last piece is
// whatever is left unfinished.
std::vector<Piece> ByteAtATime(std::string_view stream, std::string_view term, size_t limit) {
  std::vector<Piece> pieces;
  std::string line;
  for (char c : stream) {
    line += c;
    bool ended = line.size() >= term.size() && std::string_view(line).substr(line.size() - term.size()) == term;
    if (ended || line.size() == limit) {
      pieces.push_back({line, ended});
      line.clear();
    }
  }
  if (!line.empty()) pieces.push_back({line, false});
  return pieces;
}

std::vector<Piece> Cut(const std::vector<std::string_view>& arrivals, std::string_view term, size_t limit) {
  bool broken = false;
  std::vector<Piece> pieces = linecut_test::CutArrivals(arrivals, term, limit, &broken);
  EXPECT_FALSE(broken);
  return pieces;
}

struct Case {
  const char* name;
  std::string stream;
  std::string term;
  size_t size;  // the request's buffer size
};

std::vector<Case> Cases() {
  const std::string crlf = "\r\n";
  return {
      {"251 characters fit a 256-byte request", std::string(251, 'a') + crlf, crlf, 256},
      {"300 characters arrive as 253 + 47", std::string(300, 'b') + crlf, crlf, 256},
      {"a CR at the limit: its LF begins the next piece", std::string(252, 'c') + "\r\nnext\r\n", crlf, 256},
      {"a lone LF or CR does not end a line", "a\nb\rc\r\n", crlf, 256},
      {"empty lines", "\r\n\r\n\r\n", crlf, 256},
      {"CR CR LF", "x\r\r\n", crlf, 256},
      {"zero bytes are line bytes", std::string("a\0b\r\n\0\r\n", 8), crlf, 256},
      {"several lines and an unfinished one", "+OK first\r\nsecond\r\nthird, no end", crlf, 256},
      {"LF alone as terminator", "one\ntwo\n\nthree", "\n", 8},
      {"end of data terminator", "line\r\n..\r\n.\r\nafter", "\r\n.\r\n", 64},
      {"terminator overlapping itself", "aaab aab aaaab", "aab", 256},
      {"empty terminator: one byte a line", "abc", "", 16},
      {"room for one byte", "ab\r\n", crlf, 4},
      {"room for exactly the terminator's length", "abcd\r\nef\r\n", crlf, 5},
      {"long text in small requests", "The quick brown fox\r\njumps over\r\n\r\nthe lazy dog\r\n", crlf, 8},
  };
}

TEST(LineCut, MatchesTheByteAtATimeRuleHoweverTheBytesArrive) {
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    const size_t limit = tc.size - tc.term.size() - 1;
    const std::vector<Piece> want = ByteAtATime(tc.stream, tc.term, limit);
    const std::string_view s = tc.stream;

    EXPECT_EQ(Cut({s}, tc.term, limit), want) << "all at once";
    for (size_t at = 0; at <= s.size(); ++at) {
      EXPECT_EQ(Cut({s.substr(0, at), s.substr(at)}, tc.term, limit), want) << "split at " << at;
    }
    EXPECT_EQ(Cut(linecut_test::Arrivals(s, 1), tc.term, limit), want) << "byte by byte";
  }
}

TEST(LineCut, PiecesOfTheRequestExamples) {
  // The two examples protocols rely on, spelled out.
  const size_t limit = 256 - 2 - 1;
  std::string l251(251, 'a'), l300(300, 'b');
  EXPECT_EQ(Cut({l251 + "\r\n"}, "\r\n", limit), (std::vector<Piece>{{l251 + "\r\n", true}}));
  EXPECT_EQ(Cut({l300 + "\r\n"}, "\r\n", limit),
            (std::vector<Piece>{{std::string(253, 'b'), false}, {std::string(47, 'b') + "\r\n", true}}));
}

TEST(LineCut, NothingToTakeAndNoRoom) {
  struct Edge {
    const char* name;
    std::string held, avail;
    ptrdiff_t limit;
    linecut::Cut want;
  };
  const Edge edges[] = {
      {"nothing waiting", "abc", "", 10, {0, false, false}},
      {"nothing waiting, line empty", "", "", 10, {0, false, false}},
      {"the held line already fills the room", "abcd", "ef\r\n", 4, {0, true, false}},
      {"no room at all (buffer smaller than the terminator)", "", "ab\r\n", -2, {0, true, false}},
      {"the terminator's CR already held", "abc\r", "\nrest", 20, {1, true, true}},
      {"a held CR not followed by LF", "abc\r", "x\r\n", 20, {3, true, true}},
      {"the limit before the terminator ends", "abc", "d\r\n", 5, {2, true, false}},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    linecut::Cut got = linecut::CutLine(e.held, "\r\n", e.limit, e.avail);
    EXPECT_EQ(got.take, e.want.take);
    EXPECT_EQ(got.complete, e.want.complete);
    EXPECT_EQ(got.terminated, e.want.terminated);
  }
}

}  // namespace

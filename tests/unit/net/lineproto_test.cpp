#include "net/lineproto.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/net/line_pieces.h"

namespace linetest {
void PrintTo(const Decoded& d, std::ostream* os) {
  *os << testing::PrintToString(d.text) << (d.ended ? ", ended" : ", not ended") << ", " << d.piecesLeft
      << " pieces left";
}
}  // namespace linetest

namespace {

using namespace std::string_literals;
using lineproto::ClassifyReply;
using lineproto::DataLineDecoder;
using lineproto::DotRule;
using lineproto::LineEnd;
using lineproto::Reply;
using linetest::Decoded;
using linetest::DecodePieces;
using linetest::LineRequestPieces;

std::string S(std::string_view v) { return std::string(v); }

// ---------------------------------------------------------------------------
// Replies

TEST(ClassifyReply, Lines) {
  struct Case {
    std::string line;
    int code;
    bool continues;
    bool ended;
    std::string text;
  };
  const Case cases[] = {
      {"250 OK\r\n", 250, false, true, "OK"},
      {"250-mail.example greets you\r\n", 250, true, true, "mail.example greets you"},
      {"354 Start mail input; end with <CRLF>.<CRLF>\r\n", 354, false, true,
       "Start mail input; end with <CRLF>.<CRLF>"},
      {"211 12 3 14 comp.lang.c\r\n", 211, false, true, "12 3 14 comp.lang.c"},
      {"221\r\n", 221, false, true, ""},
      {"250-\r\n", 250, true, true, ""},
      {"250 \r\n", 250, false, true, ""},
      {"214 \r\n", 214, false, true, ""},
      {"500", 500, false, false, ""},
      {"000 zero\r\n", 0, false, true, "zero"},
      {"250 two  blanks kept \r\n", 250, false, true, "two  blanks kept "},
      {"250 a\0b\r\n"s, 250, false, true, "a\0b"s},
      // The CR of the line end ended the piece; its LF comes with the next.
      {"250 cut\r", 250, false, true, "cut"},
      // ... and that next piece holds the following line.
      {"\n250 next\r\n", 250, false, true, "next"},
      // Not three digits and a separator: pieces of an over-long line.
      {"tail of a long line\r\n", -1, true, true, "tail of a long line"},
      {"2500 five digits\r\n", -1, true, true, "2500 five digits"},
      {"25 two digits\r\n", -1, true, true, "25 two digits"},
      {"250\tOK\r\n", -1, true, true, "250\tOK"},
      {"250_OK\r\n", -1, true, true, "250_OK"},
      {" 250 OK\r\n", -1, true, true, " 250 OK"},
      {"+OK\r\n", -1, true, true, "+OK"},
      {"2x0 OK\r\n", -1, true, true, "2x0 OK"},
      {"\r\n", -1, true, true, ""},
      {"", -1, true, false, ""},
      {"25", -1, true, false, "25"},
      {"middle of a line, no end yet", -1, true, false, "middle of a line, no end yet"},
  };
  for (const auto& c : cases) {
    Reply r = ClassifyReply(c.line);
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.continues, c.continues);
    EXPECT_EQ(r.ended, c.ended);
    EXPECT_EQ(S(r.text), c.text);
  }
}

TEST(ClassifyReply, ClassIsTheFirstDigit) {
  EXPECT_EQ(ClassifyReply("199 info\r\n").Class(), 1);
  EXPECT_EQ(ClassifyReply("220 ready\r\n").Class(), 2);
  EXPECT_EQ(ClassifyReply("381 more\r\n").Class(), 3);
  EXPECT_EQ(ClassifyReply("421 closing\r\n").Class(), 4);
  EXPECT_EQ(ClassifyReply("554 no\r\n").Class(), 5);
  EXPECT_EQ(ClassifyReply("no code\r\n").Class(), 0);
}

// A reply as 256-byte line requests deliver it: long lines in pieces.
TEST(ClassifyReply, RepliesInLineRequestPieces) {
  const std::string long300(300, 'x');
  struct Case {
    const char* name;
    std::string wire;
    std::vector<int> codes;  // per piece
    std::vector<bool> ended;
  };
  const Case cases[] = {
      // "250 " and 300 characters: the first piece carries the code; the
      // rest is a continuation piece that ends the line.
      {"long last line", "250 " + long300 + "\r\n", {250, -1}, {false, true}},
      // A tail piece that begins with three digits and a blank still reads
      // as a code: only the caller knows (from the previous piece's ended)
      // that it does not start a line.
      {"tail that looks like a code", "250-" + std::string(249, 'z') + "123 tail\r\n250 OK\r\n",
       {250, 123, 250}, {false, true, true}},
      // 252 characters and the CR fill the request; the LF opens the next
      // one, which then holds the whole next line.
      {"CR LF cut apart", "250-" + std::string(248, 'y') + "\r\n250 OK\r\n", {250, 250}, {true, true}},
      {"multi-line", "250-a\r\n250-b\r\n250 c\r\n", {250, 250, 250}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = LineRequestPieces(c.wire, 253);
    ASSERT_EQ(pieces.size(), c.codes.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      Reply r = ClassifyReply(pieces[i]);
      EXPECT_EQ(r.code, c.codes[i]) << "piece " << i;
      EXPECT_EQ(r.ended, c.ended[i]) << "piece " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Data lines

struct DecodeCase {
  const char* name;
  std::string wire;  // as the server sends it after its positive reply
  std::string keep;  // stored with DotRule::Keep
  std::string undouble;
  bool ended;
};

std::vector<DecodeCase> DecodeCases() {
  const std::string a252(252, 'a'), b253(253, 'b'), c300(300, 'c'), d251(251, 'd');
  return {
      {"plain", "Subject: x\r\n\r\nbody\r\n.\r\n", "Subject: x\n\nbody\n", "Subject: x\n\nbody\n", true},
      {"empty message", ".\r\n", "", "", true},
      {"doubled dots", "a\r\n..\r\n..x\r\n...\r\n.\r\n", "a\n..\n..x\n...\n", "a\n.\n.x\n..\n", true},
      {"single leading dot stays", ".x\r\n.\r\n", ".x\n", ".x\n", true},
      {"dot inside a line", "a.b\r\na..\r\n.\r\n", "a.b\na..\n", "a.b\na..\n", true},
      {"lone CR", "a\rb\r\n.\r\n", "a\nb\n", "a\nb\n", true},
      {"CR CR LF", "a\r\r\n.\r\n", "a\n\n", "a\n\n", true},
      // A "." line after a lone CR or a bare LF is not at a server line
      // start: stored, and the data goes on.
      {"dot after lone CR", "a\r.\r\nb\r\n.\r\n", "a\n.\nb\n", "a\n.\nb\n", true},
      {"dot after bare LF", "a\n.\r\nb\r\n.\r\n", "a\n.\nb\n", "a\n.\nb\n", true},
      {"dot and lone CR", ".\rX\r\n.\r\n", ".\nX\n", ".\nX\n", true},
      {"dot CR CR LF", ".\r\r\n.\r\n", ".\n\n", ".\n\n", true},
      {"dot and bare LF", "x\r\n.\n.\r\n.\r\n", "x\n.\n.\n", "x\n.\n.\n", true},
      {"NUL bytes", "a\0b\r\n\0.\r\n.\0\r\n.\r\n"s, "a\0b\n\0.\n.\0\n"s, "a\0b\n\0.\n.\0\n"s, true},
      {"8-bit bytes", "caf\xe9 \xff\r\n.\r\n", "caf\xe9 \xff\n", "caf\xe9 \xff\n", true},
      {"251 fits one request", d251 + "\r\n.\r\n", d251 + "\n", d251 + "\n", true},
      // 252 characters and the CR fill a request; the LF opens the next one
      // and must not add an empty line, nor hide the "." line behind it.
      {"CR LF cut apart", a252 + "\r\nnext\r\n.\r\n", a252 + "\nnext\n", a252 + "\nnext\n", true},
      {"CR LF cut apart before the end", a252 + "\r\n.\r\n", a252 + "\n", a252 + "\n", true},
      {"lone CR at a cut", a252 + "\rX\r\n.\r\n", a252 + "\nX\n", a252 + "\nX\n", true},
      {"dot after a lone CR at a cut", a252 + "\r.\r\n.\r\n", a252 + "\n.\n", a252 + "\n.\n", true},
      {"253 cut before CR LF", b253 + "\r\n.\r\n", b253 + "\n", b253 + "\n", true},
      {"300 in two pieces", c300 + "\r\nz\r\n.\r\n", c300 + "\nz\n", c300 + "\nz\n", true},
      // The second piece of a long line is "." CR LF: not the end.
      {"long line ending in a dot", b253 + ".\r\nmore\r\n.\r\n", b253 + ".\nmore\n", b253 + ".\nmore\n", true},
      {"long line ending in two dots", b253 + "..\r\n.\r\n", b253 + "..\n", b253 + "..\n", true},
      {"bytes after the end", "a\r\n.\r\nNEXT\r\n", "a\n", "a\n", true},
      {"unfinished", "abc\r\ndef", "abc\ndef", "abc\ndef", false},
      // An unfinished "." line may yet turn out to be the end: nothing of
      // it is stored until the next byte tells.
      {"unfinished dot line", "abc\r\n.", "abc\n", "abc\n", false},
      {"unfinished dot CR", "abc\r\n.\r", "abc\n", "abc\n", false},
  };
}

// The same bytes give the same text however they are cut: as line requests
// cut them, whole, in two at every offset, in three, and byte by byte.
void ExpectSameForEveryCut(const std::string& wire, DotRule rule, const Decoded& want,
                           LineEnd lineEnd = LineEnd::ToLf) {
  auto DecodePieces = [lineEnd](std::vector<std::string> pieces, DotRule rule) {
    return linetest::DecodePieces(std::move(pieces), rule, lineEnd);
  };
  EXPECT_EQ(DecodePieces({wire}, rule), want) << "whole";
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  EXPECT_EQ(DecodePieces(bytes, rule).text, want.text) << "byte by byte";
  EXPECT_EQ(DecodePieces(bytes, rule).ended, want.ended) << "byte by byte";
  for (size_t i = 0; i <= wire.size(); ++i) {
    Decoded two = DecodePieces({wire.substr(0, i), wire.substr(i)}, rule);
    EXPECT_EQ(two.text, want.text) << "cut at " << i;
    EXPECT_EQ(two.ended, want.ended) << "cut at " << i;
    if (wire.size() > 40) continue;
    for (size_t j = i; j <= wire.size(); ++j) {
      Decoded three = DecodePieces({wire.substr(0, i), wire.substr(i, j - i), wire.substr(j)}, rule);
      EXPECT_EQ(three.text, want.text) << "cut at " << i << " and " << j;
      EXPECT_EQ(three.ended, want.ended) << "cut at " << i << " and " << j;
    }
  }
  for (size_t room : {1, 2, 3, 5, 253, 1021}) {
    Decoded r = DecodePieces(LineRequestPieces(wire, room), rule);
    EXPECT_EQ(r.text, want.text) << "line requests of " << room;
    EXPECT_EQ(r.ended, want.ended) << "line requests of " << room;
  }
}

TEST(DataLineDecoder, KeepAndUndouble) {
  for (const auto& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    ExpectSameForEveryCut(c.wire, DotRule::Keep, Decoded{c.keep, c.ended, 0});
    ExpectSameForEveryCut(c.wire, DotRule::Undouble, Decoded{c.undouble, c.ended, 0});
  }
}

// What the collectors rely on: a piece from a 256-byte line request is
// decoded where it lies, never longer, and the "." line comes alone.
TEST(DataLineDecoder, LineRequestPiecesDecodeInPlace) {
  for (const auto& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    auto pieces = LineRequestPieces(c.wire, 253);
    DataLineDecoder dec(DotRule::Undouble);
    std::string text;
    bool end = false;
    size_t i = 0;
    for (; i < pieces.size() && !end; ++i) {
      std::string& p = pieces[i];
      std::string_view out = dec.Decode(p.data(), p.size(), &end);
      EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(p.data())) << "piece " << i;
      EXPECT_LE(out.size(), p.size()) << "piece " << i;
      if (end) {
        EXPECT_TRUE(out.empty()) << "piece " << i;
      }
      text.append(out);
    }
    if (c.ended && c.name != std::string("bytes after the end")) {
      EXPECT_EQ(i, pieces.size());
    }
    EXPECT_EQ(end, c.ended);
    EXPECT_EQ(text, c.undouble);
  }
}

TEST(DataLineDecoder, NextMessageStartsAfresh) {
  DataLineDecoder dec;
  // The end of one message leaves the decoder at the start of the next.
  std::string wire = "a\r\n.\r\n";
  bool end = false;
  EXPECT_EQ(S(dec.Decode(wire.data(), wire.size(), &end)), "a\n");
  EXPECT_TRUE(end);
  EXPECT_TRUE(dec.AtLineStart());
  std::string next = ".\r\n";
  EXPECT_EQ(S(dec.Decode(next.data(), next.size(), &end)), "");
  EXPECT_TRUE(end);

  // A message broken off after a lone CR or a held ".": Reset forgets both.
  std::string cr = std::string(252, 'x') + "\r";
  EXPECT_EQ(dec.Decode(cr.data(), cr.size(), &end).size(), 253u);
  EXPECT_FALSE(dec.AtLineStart());
  dec.Reset();
  // The LF is a bare one now, so the "." after it starts no server line.
  std::string lf = "\n.\r\n";
  EXPECT_EQ(S(dec.Decode(lf.data(), lf.size(), &end)), "\n.\n");
  EXPECT_FALSE(end);
  dec.Reset();
  std::string dot = "a\r\n.";
  EXPECT_EQ(S(dec.Decode(dot.data(), dot.size(), &end)), "a\n");
  dec.Reset();
  std::string x = "x\r\n";
  EXPECT_EQ(S(dec.Decode(x.data(), x.size(), &end)), "x\n");
  EXPECT_FALSE(end);
}

// With line ends kept (a list stored byte for byte), every byte up to the
// "." line comes out as it came; what ends the data, and when, is as with
// line ends turned into LF.
TEST(DataLineDecoder, KeptLineEnds) {
  const std::string a252(252, 'a'), b253(253, 'b');
  struct Case {
    const char* name;
    std::string wire;
    DotRule rule;
    std::string stored;
    bool ended;
  };
  const Case cases[] = {
      {"plain", "a 1 1 y\r\nb 2 1 n\r\n.\r\n", DotRule::Keep, "a 1 1 y\r\nb 2 1 n\r\n", true},
      {"empty", ".\r\n", DotRule::Keep, "", true},
      {"lone CR", "a\rb\r\n.\r\n", DotRule::Keep, "a\rb\r\n", true},
      {"dot after lone CR", "a\r.\r\nb\r\n.\r\n", DotRule::Keep, "a\r.\r\nb\r\n", true},
      {"dot and lone CR", ".\rX\r\n.\r\n", DotRule::Keep, ".\rX\r\n", true},
      {"dot CR CR LF", ".\r\r\n.\r\n", DotRule::Keep, ".\r\r\n", true},
      {"dots kept", "..\r\n.x\r\n.\r\n", DotRule::Keep, "..\r\n.x\r\n", true},
      {"dots undoubled", "..\r\n..x\r\n.\r\n", DotRule::Undouble, ".\r\n.x\r\n", true},
      {"CR LF cut apart", a252 + "\r\n.\r\n", DotRule::Keep, a252 + "\r\n", true},
      {"long line ending in a dot", b253 + ".\r\n.\r\n", DotRule::Keep, b253 + ".\r\n", true},
      {"NUL bytes", "a\0\r\n\0.\r\n.\r\n"s, DotRule::Keep, "a\0\r\n\0.\r\n"s, true},
      {"unfinished dot CR", "abc\r\n.\r", DotRule::Keep, "abc\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameForEveryCut(c.wire, c.rule, Decoded{c.stored, c.ended, 0}, LineEnd::Keep);
  }
}

// A message that starts in the middle of a line (the rest of a reply line
// the line request cut): nothing in that rest ends it, and after a cut
// between CR and LF the LF ends that line.
TEST(DataLineDecoder, StartingInTheMiddleOfALine) {
  struct Case {
    bool afterCr;
    std::string piece;
    LineEnd lineEnd;
    std::string stored;
    bool ended;
  };
  const Case cases[] = {
      {false, ".\r\nx\r\n.\r\n", LineEnd::Keep, ".\r\nx\r\n", true},
      {true, "\n.\r\n", LineEnd::Keep, "\n", true},
      {true, "\nx\r\n.\r\n", LineEnd::ToLf, "x\n", true},
      {true, ".\r\n.\r\n", LineEnd::Keep, ".\r\n", true},
  };
  for (const Case& c : cases) {
    DataLineDecoder dec(DotRule::Keep, c.lineEnd);
    dec.ResetInLine(c.afterCr);
    std::string piece = c.piece;
    bool end = false;
    EXPECT_EQ(S(dec.Decode(piece.data(), piece.size(), &end)), c.stored) << testing::PrintToString(c.piece);
    EXPECT_EQ(end, c.ended) << testing::PrintToString(c.piece);
  }
}

TEST(DataLineDecoder, RuleCanChangeBetweenMessages) {
  DataLineDecoder dec(DotRule::Keep);
  std::string one = "..a\r\n.\r\n";
  bool end = false;
  EXPECT_EQ(S(dec.Decode(one.data(), one.size(), &end)), "..a\n");
  dec.SetRule(DotRule::Undouble);
  std::string two = "..a\r\n.\r\n";
  EXPECT_EQ(S(dec.Decode(two.data(), two.size(), &end)), ".a\n");
}

// ---------------------------------------------------------------------------
// Round trips

// Round trip: whatever the text, decoding its wire form gives it back with
// its line ends as LF, once with the dots undoubled and once with them kept
// doubled; the data ends exactly with the last piece.
void ExpectRoundTrip(const std::string& text) {
  std::string wire = linetest::StuffedWire(text);
  std::string normalised = linetest::RoundTripText(text);
  for (size_t room : {253, 7, 1}) {
    Decoded undone = DecodePieces(LineRequestPieces(wire, room), DotRule::Undouble);
    ASSERT_TRUE(undone.ended) << testing::PrintToString(text);
    ASSERT_EQ(undone.piecesLeft, 0u) << testing::PrintToString(text);
    ASSERT_EQ(undone.text, normalised) << testing::PrintToString(text) << " room " << room;
    Decoded kept = DecodePieces(LineRequestPieces(wire, room), DotRule::Keep);
    ASSERT_EQ(kept.text, linetest::KeptDotsText(normalised)) << testing::PrintToString(text);
  }
}

TEST(RoundTrip, EveryShortTextOverTheAwkwardBytes) {
  // Every text of up to six bytes over the bytes that matter.
  const char alphabet[] = {'.', '\r', '\n', 'a', '\0'};
  std::vector<std::string> level = {""};
  for (int len = 0; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const std::string& t : level) {
      ExpectRoundTrip(t);
      if (HasFatalFailure()) return;
      for (char c : alphabet) next.push_back(t + c);
    }
    level = std::move(next);
  }
}

TEST(RoundTrip, LongLinesAcrossRequestCuts) {
  for (size_t len : {250, 251, 252, 253, 254, 505, 506, 1020, 1021, 1022}) {
    for (const char* tail : {"\n", "\r\n", "\r", ".\n", "\r.\n", ""}) {
      ExpectRoundTrip(std::string(len, 'm') + tail + "." + std::string(len, 'n') + tail);
      std::string dots(len + 1, '.');
      ExpectRoundTrip(dots.append(tail).append(".\n."));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

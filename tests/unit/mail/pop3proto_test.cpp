// The POP3 collector's pure pieces: dialogue table, reply parsing,
// line-end conversion of message lines in the pieces a
// 256-byte line request delivers, aging and the remembered-message file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/pmlfile.h"
#include "mail/pop3proto.h"
#include "net/lineproto.h"
#include "support/files.h"

namespace {

// Runs one raw reply line for a dialogue state through Pop3Dispatch and compares the action that
// comes back. Most states appear with both +OK and -ERR, because the same -ERR leads to different
// ends: an unknown user, a bad password, a shown reply or a plain Finish.
TEST(Pop3Dialogue, EveryStateAndReplyKind) {
  struct Case {
    uint32_t state;
    const char* line;
    Pop3Action want;
  };
  // A line that starts with neither +OK nor -ERR normally means reading another line. The RETR
  // state is the exception here: "garbage" gives MissingRetrReply, while "noise" in the DELE state
  // gives RequestAgain.
  const Case cases[] = {
      {kPop3Greeting, "+OK Dovecot ready.\r\n", Pop3Action::SendUser},
      {kPop3Greeting, "-ERR go away\r\n", Pop3Action::LogReplyFinish},
      {kPop3Greeting, "* hello\r\n", Pop3Action::RequestAgain},
      {kPop3UserSent, "+OK\r\n", Pop3Action::SendPass},
      {kPop3UserSent, "-ERR no such user\r\n", Pop3Action::UnknownUserFinish},
      {kPop3PassSent, "+OK Logged in.\r\n", Pop3Action::SendStat},
      {kPop3PassSent, "-ERR [AUTH] Authentication failed.\r\n", Pop3Action::BadPasswordFinish},
      {kPop3StatSent, "+OK 2 320\r\n", Pop3Action::StatOk},
      {kPop3StatSent, "-ERR\r\n", Pop3Action::Finish},
      {kPop3RetrSent, "+OK 120 octets\r\n", Pop3Action::RetrOk},
      {kPop3RetrSent, "-ERR no such message\r\n", Pop3Action::ShowReplyFinish},
      {kPop3RetrSent, "garbage\r\n", Pop3Action::MissingRetrReply},
      {kPop3DeleSent, "+OK Marked to be deleted.\r\n", Pop3Action::DeleOk},
      {kPop3DeleSent, "-ERR\r\n", Pop3Action::ShowReplyFinish},
      {kPop3DeleSent, "noise\r\n", Pop3Action::RequestAgain},
      {kPop3UidlSent, "+OK 1 0000000157f2a1b9\r\n", Pop3Action::UidlOk},
      {kPop3UidlSent, "-ERR unknown command\r\n", Pop3Action::UidlErr},
      {kPop3QuitSent, "+OK Logging out.\r\n", Pop3Action::QuitOk},
      {kPop3QuitSent, "-ERR\r\n", Pop3Action::Finish},
      // Case-sensitive, and "-ER" is not "-ERR".
      {kPop3Greeting, "+ok hi\r\n", Pop3Action::RequestAgain},
      {kPop3UserSent, "-ER\r\n", Pop3Action::RequestAgain},
      {kPop3UserSent, "-err\r\n", Pop3Action::RequestAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pop3Dispatch(c.state, c.line), c.want) << Pop3StateName(c.state) << ": " << c.line;
  }
}

TEST(Pop3Dialogue, RepliesShownBeforeTestingUpToStat) {
  for (uint32_t s : {kPop3Greeting, kPop3UserSent, kPop3PassSent, kPop3StatSent}) {
    // Fatal on purpose: the next line dereferences the row, so a state without one has to stop the
    // test here.
    ASSERT_NE(Pop3Row(s), nullptr);
    EXPECT_TRUE(Pop3Row(s)->showFirst) << Pop3StateName(s);
  }
  for (uint32_t s : {kPop3RetrSent, kPop3DeleSent, kPop3UidlSent, kPop3QuitSent}) {
    ASSERT_NE(Pop3Row(s), nullptr);
    EXPECT_FALSE(Pop3Row(s)->showFirst) << Pop3StateName(s);
  }
  EXPECT_EQ(Pop3Row(kPop3MessageLine), nullptr);
}

// The rows pipelining adds: the capability list, the replies of commands
// ahead that are dropped when an account is given up, and the undoing of
// deletions. The lines of the list and of a message drained are data, with
// no row; a continuation ("+ ") is no reply here.
TEST(Pop3Dialogue, PipeliningRowsAndDataLines) {
  struct Case {
    uint32_t state;
    const char* line;
    Pop3Action want;
  };
  const Case cases[] = {
      {kPop3CapaSent, "+OK Capability list follows\r\n", Pop3Action::CapaOk},
      {kPop3CapaSent, "-ERR unknown command\r\n", Pop3Action::CapaRefused},
      {kPop3CapaSent, "PIPELINING\r\n", Pop3Action::RequestAgain},
      {kPop3DrainReply, "+OK 120 octets\r\n", Pop3Action::DrainOk},
      {kPop3DrainReply, "-ERR no such message\r\n", Pop3Action::DrainErr},
      {kPop3DrainReply, "noise\r\n", Pop3Action::RequestAgain},
      {kPop3RsetSent, "+OK\r\n", Pop3Action::Redelete},
      {kPop3RsetSent, "-ERR\r\n", Pop3Action::Finish},
      {kPop3RedeleSent, "+OK Marked to be deleted.\r\n", Pop3Action::Redelete},
      {kPop3RedeleSent, "-ERR\r\n", Pop3Action::Finish},
      {kPop3RedeleSent, "+ go on\r\n", Pop3Action::RequestAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pop3Dispatch(c.state, c.line), c.want) << Pop3StateName(c.state) << ": " << c.line;
    // The row is dereferenced without a null check, so a state added to this table must have a
    // row.
    EXPECT_FALSE(Pop3Row(c.state)->showFirst) << Pop3StateName(c.state);
  }
  // This overload takes a reply kind already classified, so the "+ " continuation is tested
  // without a line to parse.
  EXPECT_EQ(Pop3Dispatch(kPop3UserSent, dialogue::ReplyKind::Intermediate), Pop3Action::RequestAgain);
  for (uint32_t s : {kPop3MessageLine, kPop3CapaLine, kPop3DrainLine}) EXPECT_EQ(Pop3Row(s), nullptr) << s;
}

// A count that is missing, not a number or negative reads as 0, so 0 does not tell an empty
// mailbox from an unreadable reply. A count too large for an int is held at 2147483647 instead of
// wrapping.
TEST(Pop3Replies, StatCountAndUidlKey) {
  struct Case {
    const char* line;
    int count;
  };
  const Case stats[] = {
      {"+OK 0 0\r\n", 0},         {"+OK 2 320\r\n", 2},     {"+OK 20000 409600000\r\n", 20000},
      {"+OK\r\n", 0},             {"+OK x 1\r\n", 0},       {"+OK 99999999999 1\r\n", 2147483647},
      {"+OK -5 0\r\n", 0},
  };
  for (const auto& c : stats) EXPECT_EQ(ParseStatCount(c.line), c.count) << c.line;

  // The key is everything after the four characters "+OK ", with the message number and the CR LF
  // kept. The last case is shorter than that prefix and must still give an empty key.
  EXPECT_EQ(UidlKey("+OK 3 00000001657a3c1b\r\n"), "3 00000001657a3c1b\r\n");
  EXPECT_EQ(UidlKey("+OK "), "");
  EXPECT_EQ(UidlKey("+OK"), "");
}

// The pieces a 256-byte line request with the CR LF terminator delivers:
// up to CR LF, or 253 bytes when no terminator came by then.
std::vector<std::string> LinePieces(const std::string& raw) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : raw) {
    cur += c;
    // The size test comes first because size() - 2 would wrap around on a single character and
    // make compare throw.
    bool done = cur.size() >= 2 && cur.compare(cur.size() - 2, 2, "\r\n") == 0;
    // With 251 characters, CR LF completes the piece at exactly 253 bytes, so both conditions hold
    // and it is pushed once. With 252 characters the CR is byte 253, and the LF opens the next
    // piece.
    if (done || cur.size() == 253) {
      pieces.push_back(cur);
      cur.clear();
    }
  }
  // Bytes left without a terminator still form a piece, so nothing of the raw input is lost.
  if (!cur.empty()) pieces.push_back(cur);
  return pieces;
}

// What a whole message decodes to. If the terminating line never comes, ended stays false and text
// holds the output of every piece.
struct Converted {
  std::string text;
  bool ended = false;
  size_t piecesLeft = 0;  // pieces after the terminating line
};

// POP3 stores message lines as the shared data-line decoder gives them with
// doubled dots kept.
Converted ConvertMessage(const std::string& raw) {
  lineproto::DataLineDecoder conv(lineproto::DotRule::Keep);
  conv.Reset();
  Converted r;
  auto pieces = LinePieces(raw);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string p = pieces[i];
    bool end = false;
    // The view does not own its bytes, so it is appended below while p is still alive. What Decode
    // returns for the terminating piece is not stored.
    std::string_view out = conv.Decode(p.data(), p.size(), &end);
    if (end) {
      r.ended = true;
      // For "a\r\n.\r\n" there are two pieces and the end is seen at i = 1, which leaves 2 - 1 - 1
      // = 0. A decoder that took an earlier piece for the end would leave more than 0.
      r.piecesLeft = pieces.size() - i - 1;
      break;
    }
    r.text.append(out);
  }
  return r;
}

// Every case ends with the terminating line, so ended must be true with no pieces left over. The
// lengths from 250 to 253 move the cut across the CR LF. A CR that closes a piece counts as a line
// end whether LF or another character follows: 252 characters, CR and then "X" must give a newline
// before the X.
TEST(Pop3LineEnds, MessagesInLineRequestPieces) {
  const std::string a250(250, 'a'), a251(251, 'a'), a252(252, 'b'), a253(253, 'c'), a300(300, 'd');
  struct Case {
    const char* name;
    std::string raw;   // as the server sends it after +OK
    std::string want;  // the text stored in the scratchpad
  };
  const Case cases[] = {
      {"plain", "Subject: x\r\n\r\nbody\r\n.\r\n", "Subject: x\n\nbody\n"},
      {"empty message", ".\r\n", ""},
      {"doubled dot kept", "a\r\n..\r\n..x\r\n.\r\n", "a\n..\n..x\n"},
      {"lone CR inside a line", "a\rb\r\n.\r\n", "a\nb\n"},
      {"8-bit bytes", "caf\xe9 \xff\r\n.\r\n", "caf\xe9 \xff\n"},
      {"251 fits one request", a251 + "\r\n.\r\n", a251 + "\n"},
      // 252 characters and the CR fill a request; the LF comes first in
      // the next one and must not add an empty line.
      {"252 splits CR from LF", a252 + "\r\nnext\r\n.\r\n", a252 + "\nnext\n"},
      {"252 before the end", a252 + "\r\n.\r\n", a252 + "\n"},
      {"253 splits before CR LF", a253 + "\r\n.\r\n", a253 + "\n"},
      {"300 in two pieces", a300 + "\r\nz\r\n.\r\n", a300 + "\nz\n"},
      // The second piece of a long line is "." + CR LF: not the end.
      {"long line ending in a dot", a253 + ".\r\nmore\r\n.\r\n", a253 + ".\nmore\n"},
      {"long line ending in a lone CR", a252 + "\rX\r\n.\r\n", a252 + "\nX\n"},
      {"CR pair", a250 + "\r\r\n.\r\n", a250 + "\n\n"},
  };
  for (const auto& c : cases) {
    Converted r = ConvertMessage(c.raw);
    EXPECT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.piecesLeft, 0u) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
}

TEST(Pop3LineEnds, ResetStartsANewMessage) {
  lineproto::DataLineDecoder conv(lineproto::DotRule::Keep);
  conv.Reset();
  std::string p(252, 'x');
  p += '\r';
  // Starts as true so that the check below shows Decode clears the flag itself.
  bool end = true;
  // 252 characters plus one byte for the CR make 253. The piece stops after the CR, so the decoder
  // is left between CR and LF when Reset is called.
  EXPECT_EQ(conv.Decode(p.data(), p.size(), &end).size(), 253u);
  EXPECT_FALSE(end);
  conv.Reset();
  std::string t = ".\r\n";
  EXPECT_EQ(conv.Decode(t.data(), t.size(), &end).size(), 0u);
  EXPECT_TRUE(end);
}

// Age counts in seconds against days * 86400: at three days, 259200 seconds is old enough and
// 259199 is not. A limit of zero or fewer days never makes a message old, even after 100 days.
TEST(Pop3Aging, WholeDays) {
  const uint32_t now = 1700000000;
  struct Case {
    uint32_t seen;
    int days;
    bool old;
  };
  const Case cases[] = {
      {now - 3 * 86400, 3, true},      {now - 3 * 86400 + 1, 3, false}, {now - 10 * 86400, 3, true},
      {now - 100 * 86400, 0, false},   {now - 100 * 86400, -1, false},  {now, 1, false},
      {now + 5 * 86400, 1, false},  // first seen in the future: a clock set back
      {now - 86400, 1, true},
  };
  for (const auto& c : cases) {
    // The age printed on failure is unsigned, so the case seen five days ahead would show
    // 4294535296s. The function must not take such a wrapped difference for a great age.
    EXPECT_EQ(Pop3OldEnough(c.seen, now, c.days), c.old) << (now - c.seen) << "s, " << c.days << " days";
  }
}

class PmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/pml_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tests append file names directly, so the directory has to end in a slash.
    dir_ += "/";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Bytes(const std::string& path) { return sktest::ReadFile(path); }
  void Put(const std::string& path, const std::string& bytes) { sktest::WriteFile(path, bytes); }
  // Builds the expected bytes by shifting, lowest byte first, so they do not depend on the host's
  // byte order: 0x01020304 becomes 04 03 02 01.
  static std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  }
  std::string dir_;
};

TEST_F(PmlFileTest, NameUsesFirstEightCharactersOfTheUser) {
  EXPECT_EQ(PmlFileName("/m/net/", "postmaster"), "/m/net/postmast.pml");
  EXPECT_EQ(PmlFileName("/m/net/", "fred"), "/m/net/fred.pml");
}

// The layout is a record count, then for each record its value, its key length and the key bytes.
// The length 7 for "1 aaa\r\n" includes the CR LF. The map is filled with key 2 first, yet key 1
// must be written first.
TEST_F(PmlFileTest, WritesLittleEndianRecordsInKeyOrderOwnerOnly) {
  PmlMap ids{{"2 bbb\r\n", 0x01020304u}, {"1 aaa\r\n", 0xA0B0C0D0u}};
  std::string path = dir_ + "fred.pml";
  ASSERT_TRUE(WritePmlFile(path, ids));
  std::string want = U32(2) + U32(0xA0B0C0D0u) + U32(7) + "1 aaa\r\n" + U32(0x01020304u) + U32(7) + "2 bbb\r\n";
  EXPECT_EQ(Bytes(path), want);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PmlMap back;
  ASSERT_TRUE(ReadPmlFile(path, back));
  EXPECT_EQ(back, ids);

  // Rewriting truncates: keys no longer present vanish.
  ASSERT_TRUE(WritePmlFile(path, PmlMap{{"1 aaa\r\n", 5u}}));
  // The first file was 34 bytes and this one is 19, so comparing the whole content would show any
  // old bytes left at the end.
  EXPECT_EQ(Bytes(path), U32(1) + U32(5) + U32(7) + "1 aaa\r\n");
}

TEST_F(PmlFileTest, ReadsAnyKeyLengthAndStopsAtDamage) {
  std::string longKey(1000, 'k');
  std::string path = dir_ + "a.pml";
  // The second record has key length 0: an empty key is a valid entry, not a sign of damage.
  Put(path, U32(3) + U32(10) + U32(1000) + longKey + U32(20) + U32(0) + U32(30) + U32(2) + "xy");
  PmlMap ids;
  ASSERT_TRUE(ReadPmlFile(path, ids));
  EXPECT_EQ(ids, (PmlMap{{longKey, 10u}, {"", 20u}, {"xy", 30u}}));

  struct Case {
    const char* name;
    std::string bytes;
    PmlMap want;
  };
  // Damage is not reported as failure: the read returns true and keeps the records completed
  // before it. In the third case a length of 0xFFFFFFF0 with two bytes left drops that record but
  // keeps "a".
  const Case damaged[] = {
      {"empty file", "", {}},
      {"count beyond records", U32(5) + U32(1) + U32(1) + "a", {{"a", 1u}}},
      {"key longer than the file", U32(2) + U32(1) + U32(1) + "a" + U32(2) + U32(0xFFFFFFF0u) + "zz", {{"a", 1u}}},
      {"cut inside a header", U32(2) + U32(1) + U32(1) + "a" + std::string("\x01\x02", 2), {{"a", 1u}}},
  };
  for (const auto& c : damaged) {
    Put(path, c.bytes);
    // A fresh map for each case, so entries from the previous one cannot hide a missing record.
    PmlMap got;
    EXPECT_TRUE(ReadPmlFile(path, got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  PmlMap none;
  // False is the answer for a file that is not there, unlike an empty one, which reads as true
  // with no entries.
  EXPECT_FALSE(ReadPmlFile(dir_ + "missing.pml", none));
}

TEST_F(PmlFileTest, NeverFollowsASymbolicLink) {
  std::string target = dir_ + "target";
  Put(target, "keep");
  std::string link = dir_ + "link.pml";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(WritePmlFile(link, PmlMap{{"k", 1u}}));
  // The refusal has to come before anything is truncated, so the target's content is checked as
  // well as the return value.
  EXPECT_EQ(Bytes(target), "keep");
  PmlMap ids;
  EXPECT_FALSE(ReadPmlFile(link, ids));
}

}  // namespace

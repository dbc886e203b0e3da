// Articles by identifier: the sender, date and group-name rules, and the
// pipelined fetch against scripted servers: the wire order, the scratchpad
// byte for byte with its summary line patched in place, unavailable
// articles and groups, a stray reply, a split line end, 21 requests in
// flight, and a connection dropped in the middle of an article.
#include "news/nntpgmsg.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"

namespace {

using newstest::Exists;
using newstest::NewsTest;
using newstest::ReadFile;
using sktest::ScriptedPeer;

TEST(ArticleSender, NamesAndAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A N Other <ano@example.test>", "A_N_Other"},
      {"\"A N Other\" <ano@example.test>", "\"A_N_Other\""},
      {"A N Other<ano@example.test>", "A_N_Other"},
      {"someone (A N Other)", "A_N_Other"},
      {"someone@example.test (A \"N\" Other)", "A_"},
      {"someone@example.test", "someone@example.test"},
      {"<ano@example.test>", "ano@example.test"},
      {"<ano@example.test, more>", "ano@example.test"},
      {"a@b,c@d", "a@b"},  // no blank, so no name; no "<", so up to the first blank or comma
      {"x@y ", "x@y"},
      {"A N Other <ano@example.test>\n", "A_N_Other"},
      {"line\r\nbreak <x>", "line"},
      {"", ""},
      {std::string(300, 'n') + " <a@b>", std::string(255, 'n')},
  };
  for (const auto& [value, sender] : cases) EXPECT_EQ(nntp::ArticleSender(value), sender) << value;
}

time_t Local(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(ArticleDate, LocalTimeFromTheFieldsAndZeroOnAnyFailure) {
  const std::vector<std::pair<std::string, time_t>> cases = {
      {"Wed, 7 Aug 1996 14:05:09 +0100", Local(1996, 7, 7, 14, 5, 9)},
      {"7 aug 96 14:05:09 GMT", Local(1996, 7, 7, 14, 5, 9)},
      {"Sat, 31 DEC 05 23:59:59", Local(2005, 11, 31, 23, 59, 59)},
      {"1 Jan 69 0:0:0", Local(2069, 0, 1, 0, 0, 0)},
      {"1 Jan 70 0:0:0", Local(1970, 0, 1, 0, 0, 0)},
      {"Fri, 13 Oct 2006 1:2:3 -0700 (PDT)", Local(2006, 9, 13, 1, 2, 3)},
      {"0 Aug 1996 14:05:09", 0},
      {"7 Aug 1996 14:05", 0},
      {"7 Foo 1996 14:05:09", 0},
      {"Wed, 7", 0},
      {"no digits at all", 0},
      {"", 0},
  };
  for (const auto& [value, when] : cases) EXPECT_EQ(nntp::ArticleDate(value), when) << value;
}

TEST(ArticleDate, GroupNameAndDateText) {
  EXPECT_EQ(nntp::ConferenceGroupName("comp.lang.c"), "comp/lang.c");
  EXPECT_EQ(nntp::ConferenceGroupName("local"), "local");
  EXPECT_EQ(nntp::SummaryDateText(Local(1996, 7, 7, 14, 5, 9)), "Aug 07 14:05 96");
}

// An article as the server sends it (CR LF, dots doubled, "." line) and as
// it is stored (LF, dots kept).
struct Article {
  std::string wire, stored;
};
Article MakeArticle(const std::vector<std::string>& lines) {
  Article a;
  for (const std::string& l : lines) {
    a.wire += l + "\r\n";
    a.stored += l + "\n";
  }
  a.wire += ".\r\n";
  return a;
}

// The block head of an article as it is stored.
std::string Head(const std::string& group, const std::string& number, const std::string& sender, size_t length,
                 const std::string& date, const std::string& comment = "0") {
  std::string count = std::to_string(length) + " chars, " + date;
  count.resize(std::string("0000000000 chars, ").size() + date.size(), ' ');
  std::string head = "==========\n" + group + " #" + number + ", from " + sender + ", " + count + "\n";
  if (comment != "0") head += "Comment to " + comment + "\n";
  return head + "----------\n";
}

class GetMessageTest : public NewsTest {
 protected:
  std::string Pad() const { return Spool("news0001.dat"); }
  void SetUp() override {
    NewsTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(GetMessageTest, TheExampleArticleIsStoredWithItsBlockHead) {
  std::vector<std::string> lines = {"From: A N Other <ano@example.test>", "Date: Wed, 7 Aug 1996 14:05:09 +0100",
                                    "Subject: example", "", "..a doubled dot stays doubled"};
  Article a = MakeArticle(lines);
  // Body lines to make the stored article exactly 345 bytes.
  a.stored.pop_back();
  size_t fill = 345 - a.stored.size() - 2;
  lines.push_back(std::string(fill, 'b'));
  a = MakeArticle(lines);
  ASSERT_EQ(a.stored.size(), 345u);
  Article b = MakeArticle({"From: someone (Some One)", "Subject: no date", "", "body"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP comp.lang.c").Expect("ARTICLE <a@x>").Expect("ARTICLE 7");
  peer.SendLine("211 2 1 7 comp.lang.c").SendLine("220 0 <a@x> article").Send(a.wire);
  peer.SendLine("220 7 <b@x> article").Send(b.wire);
  Bye(peer);
  Configure(peer);
  client_->AddGetMessageCommand("g1", "comp.lang.c", "<a@x>", "12", "0");
  client_->AddGetMessageCommand("g2", "comp.lang.c", "7", "13", "10");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad()), Head("comp/lang.c", "12", "A_N_Other", 345, "Aug 07 14:05 96") + a.stored +
                                 Head("comp/lang.c", "13", "Some_One", b.stored.size(), "Jan 01 00:00 70", "10") +
                                 b.stored);
  EXPECT_NE(ReadFile(Pad()).find("comp/lang.c #12, from A_N_Other, 345 chars, Aug 07 14:05 96       \n"),
            std::string::npos);
  EXPECT_EQ(queue_.Text(), "net " + Pad() + " newsuser 132104\n");
  EXPECT_EQ(SuccessLog(), "g1\r\ng2\r\n");
  EXPECT_TRUE(LogHas("\nRetrieving <a@x> (nntpgmsg #")) << Log();
  EXPECT_TRUE(window_.Saw("comp.lang.c selected"));
  EXPECT_TRUE(window_.Saw("Retr 7"));
}

TEST_F(GetMessageTest, AGroupIsSelectedOnceForItsAdjacentRequests) {
  Article a = MakeArticle({"Subject: a", "", "x"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP comp.lang.c").Expect("ARTICLE 1").Expect("ARTICLE 3").Expect("GROUP alt.test").Expect("ARTICLE 2");
  peer.SendLine("211 3 1 3 comp.lang.c").SendLine("220 1").Send(a.wire).SendLine("220 3").Send(a.wire);
  peer.SendLine("211 2 1 2 alt.test").SendLine("220 2").Send(a.wire);
  Bye(peer);
  Configure(peer);
  client_->AddGetMessageCommand("g1", "comp.lang.c", "1", "1", "0");
  client_->AddGetMessageCommand("g2", "alt.test", "2", "2", "0");
  client_->AddGetMessageCommand("g3", "comp.lang.c", "3", "3", "0");
  Run(peer);
  EXPECT_EQ(peer.Transcript(), "GROUP comp.lang.c\r\nARTICLE 1\r\nARTICLE 3\r\nGROUP alt.test\r\nARTICLE 2\r\nQUIT\r\n");
  EXPECT_EQ(SuccessLog(), "g1\r\ng3\r\ng2\r\n");
}

// 430 or 423 for one article, or a group that is not there, stops nothing
// else; each such request is recorded as done.
TEST_F(GetMessageTest, UnavailableArticlesAndGroupsDoNotStopTheOthers) {
  Article a = MakeArticle({"From: a@b", "", "kept"});
  Article other = MakeArticle({"From: wrong@group", "", "from the group still selected"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.ExpectUntil("ARTICLE 5");
  peer.SendLine("211 2 1 2 g.one").SendLine("430 no such article").SendLine("423 no such number");
  peer.SendLine("220 2").Send(a.wire);
  peer.SendLine("411 no such group").SendLine("220 0 <id@x>").Send(a.wire);
  peer.SendLine("411 no such group").SendLine("220 5").Send(other.wire);
  Bye(peer);
  Configure(peer);
  // A group's later requests go right behind its first: m1, m3, m2.
  client_->AddGetMessageCommand("m1", "g.one", "<gone@x>", "1", "0");
  client_->AddGetMessageCommand("m2", "g.one", "2", "3", "0");
  client_->AddGetMessageCommand("m3", "g.one", "9", "2", "0");
  client_->AddGetMessageCommand("m4", "g.gone", "<id@x>", "4", "0");
  client_->AddGetMessageCommand("m5", "g.none", "5", "5", "0");
  Run(peer);
  // By identifier the article comes even without its group; by number it
  // would be the other group's, and is dropped.
  EXPECT_EQ(ReadFile(Pad()), Head("g/one", "3", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored +
                                 Head("g/gone", "4", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored);
  // Unavailable ones are done at once; stored ones once the scratchpad is
  // with the importer.
  EXPECT_EQ(SuccessLog(), "m1\r\nm3\r\nm5\r\nm2\r\nm4\r\n");
  EXPECT_EQ(peer.Transcript(), "GROUP g.one\r\nARTICLE <gone@x>\r\nARTICLE 9\r\nARTICLE 2\r\nGROUP g.gone\r\n"
                               "ARTICLE <id@x>\r\nGROUP g.none\r\nARTICLE 5\r\nQUIT\r\n");
  EXPECT_TRUE(LogHas("ERR Article unavailable, 430 no such article (nntpgmsg #")) << Log();
  EXPECT_TRUE(LogHas("ERR Can't get <gone@x> from g.one, article not available (nntpgmsg #")) << Log();
  EXPECT_TRUE(LogHas("ERR Can't get <id@x> from g.gone, group not available (nntpgmsg #")) << Log();
  EXPECT_TRUE(LogHas("ERR Can't get 5 from g.none, group not available (nntpgmsg #")) << Log();
  EXPECT_TRUE(window_.Saw("g.gone not available"));
}

// A line left over from an earlier command (a reply of 500 or more where
// the GROUP reply should be) is logged and the real reply read after it.
TEST_F(GetMessageTest, AStrayReplyBeforeTheGroupReplyIsPassedOver) {
  Article a = MakeArticle({"From: a@b", "", "x"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP g.one").Expect("ARTICLE 1");
  peer.SendLine("500 what?").SendLine("211 1 1 1 g.one").SendLine("220 1").Send(a.wire);
  Bye(peer);
  Configure(peer);
  client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
  Run(peer);
  EXPECT_TRUE(LogHas("ERR Cancel request failed, 500 what? (nntpgmsg #")) << Log();
  EXPECT_EQ(ReadFile(Pad()), Head("g/one", "1", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored);
}

// A header line of 1020 characters puts its CR at the end of one 1021-byte
// piece and its LF at the start of the next: one line end, and the header
// goes on.
TEST_F(GetMessageTest, ASplitLineEndIsOneLineEndAndTheHeaderGoesOn) {
  const std::string longHeader = "X-Long: " + std::string(1012, 'h');
  ASSERT_EQ(longHeader.size(), 1020u);
  Article a = MakeArticle({"Subject: long", longHeader, "From: After <after@x>", "", std::string(1020, 'b'),
                           "..", "end"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP g.one").Expect("ARTICLE 1").SendLine("211 1 1 1 g.one").SendLine("220 1").Send(a.wire);
  Bye(peer);
  Configure(peer);
  client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
  Run(peer);
  // The doubled dot of the "." body line stays doubled, as sent.
  EXPECT_EQ(ReadFile(Pad()), Head("g/one", "1", "After", a.stored.size(), "Jan 01 00:00 70") + a.stored);
}

// Up to 21 requests go out before the first reply is read; each one done
// releases one more.
TEST_F(GetMessageTest, TwentyOneRequestsAreInFlight) {
  Article a = MakeArticle({"From: a@b", "", "x"});
  ScriptedPeer peer(loop_);
  size_t before = 0, afterOne = 0;
  Greet(peer);
  peer.Expect("GROUP g.one");
  for (int i = 1; i <= 21; ++i) peer.ExpectAny();
  peer.Pause(100).Call([&] { before = peer.Lines().size(); });
  peer.SendLine("211 30 1 30 g.one").SendLine("220 article").Send(a.wire);
  peer.ExpectAny().Pause(100).Call([&] { afterOne = peer.Lines().size(); });
  for (int i = 2; i <= 30; ++i) {
    peer.SendLine("220 article").Send(a.wire);
    if (i + 21 <= 30) peer.ExpectAny();
  }
  Bye(peer);
  Configure(peer);
  for (int i = 1; i <= 30; ++i) {
    std::string tag = "m";
    client_->AddGetMessageCommand(tag.append(std::to_string(i)), "g.one", std::to_string(i), "1", "0");
  }
  Run(peer);
  EXPECT_EQ(before, 22u);    // GROUP and 21 ARTICLE lines
  EXPECT_EQ(afterOne, 23u);  // one more once the first is done
  const std::string success = SuccessLog();
  EXPECT_EQ(std::count(success.begin(), success.end(), '\n'), 30);
  // A group's later requests go right behind its first one.
  EXPECT_EQ(peer.Lines()[1], "ARTICLE 1");
  EXPECT_EQ(peer.Lines()[2], "ARTICLE 30");
  EXPECT_EQ(peer.Lines()[30], "ARTICLE 2");
}

// The articles written whole before the connection dropped reach the
// importer and count as done; the one cut off does neither.
TEST_F(GetMessageTest, ADropInTheMiddleOfAnArticleKeepsTheWholeOnes) {
  Article a = MakeArticle({"From: a@b", "", "whole"});
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP g.one").Expect("ARTICLE 1").Expect("ARTICLE 3").Expect("ARTICLE 2");
  peer.SendLine("211 3 1 3 g.one").SendLine("220 1").Send(a.wire);
  peer.SendLine("220 3").Send("From: c@d\r\n\r\nhalf of a bo").Drop();
  Configure(peer);
  client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
  client_->AddGetMessageCommand("m2", "g.one", "2", "2", "0");
  client_->AddGetMessageCommand("m3", "g.one", "3", "3", "0");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad()), Head("g/one", "1", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored);
  EXPECT_EQ(queue_.Text(), "net " + Pad() + " newsuser 132104\n");
  EXPECT_EQ(SuccessLog(), "m1\r\n");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// Nothing fetched: nothing for the importer.
TEST_F(GetMessageTest, AScratchpadWithoutArticlesIsNotHandedOver) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP g.one").Expect("ARTICLE 1").SendLine("211 0 1 0 g.one").SendLine("423 no such article");
  Bye(peer);
  Configure(peer);
  client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
  Run(peer);
  EXPECT_FALSE(Exists(Pad()));
  EXPECT_EQ(queue_.Text(), "");
  EXPECT_EQ(SuccessLog(), "m1\r\n");
}


// An article larger than `Nntp Max Article Size` is left out, whether it
// comes first, between two whole ones or last, and whether its header or its
// body is what is too large: what of it was written is cut off the
// scratchpad, it is not done, the run counts a failure, and the next
// request is read in step.
TEST_F(GetMessageTest, AnArticleOverTheLimitIsLeftOutAndTheOthersGoOn) {
  Article a = MakeArticle({"From: a@b", "", "whole"});
  std::vector<std::string> bigBody = {"From: big@x", ""};
  std::vector<std::string> bigHeader;
  for (int i = 0; i < 1500; ++i) {
    bigBody.push_back(std::string(60, 'b'));
    bigHeader.push_back("X-Filler: " + std::string(50, 'h'));
  }
  struct Case {
    const char* name;
    Article big;
  };
  for (const Case& c : {Case{"body", MakeArticle(bigBody)}, Case{"header", MakeArticle(bigHeader)}}) {
    ASSERT_GT(c.big.wire.size(), 64u * 1024);
    ASSERT_LT(c.big.wire.size(), 2u * 64 * 1024);
    ScriptedPeer peer(loop_);
    Greet(peer);
    // A group's later requests go right behind its first: 1, 4, 3, 2.
    peer.Expect("GROUP g.one").Expect("ARTICLE 1").Expect("ARTICLE 4").Expect("ARTICLE 3").Expect("ARTICLE 2");
    peer.SendLine("211 4 1 4 g.one").SendLine("220 1").Send(c.big.wire).SendLine("220 4").Send(a.wire);
    peer.SendLine("220 3").Send(c.big.wire).SendLine("220 2").Send(a.wire);
    Bye(peer);
    Configure(peer, "Nntp Max Article Size=64\r\n");
    client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
    client_->AddGetMessageCommand("m2", "g.one", "2", "2", "0");
    client_->AddGetMessageCommand("m3", "g.one", "3", "3", "0");
    client_->AddGetMessageCommand("m4", "g.one", "4", "4", "0");
    Run(peer);
    const std::string whole = Head("g/one", "4", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored +
                              Head("g/one", "2", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored;
    EXPECT_EQ(ReadFile(Pad()), whole) << c.name;
    EXPECT_EQ(SuccessLog(), "m4\r\nm2\r\n") << c.name;
    EXPECT_TRUE(LogHas("ERR Article 1 from g.one is larger than 64 KB (Nntp Max Article Size), left out (nntpgmsg #"))
        << Log();
    EXPECT_TRUE(LogHas("ERR Article 3 from g.one is larger than 64 KB")) << Log();
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"}) << c.name;
    EXPECT_TRUE(window_.Saw("3 too large")) << c.name;
    // The next case begins with the same scratchpad name.
    ::unlink(Pad().c_str());
  }
}

// A reply that does not end: read on for as much again as the limit, then
// the connection is closed. The article written whole before it reaches the
// importer; nothing of the endless one stays anywhere.
TEST_F(GetMessageTest, AnArticleThatNeverEndsClosesTheConnection) {
  Article a = MakeArticle({"From: a@b", "", "whole"});
  std::string endless;
  while (endless.size() < 400 * 1024) endless += "X-Endless: " + std::string(60, 'e') + "\r\n";
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP g.one").Expect("ARTICLE 1").Expect("ARTICLE 3").Expect("ARTICLE 2");
  peer.SendLine("211 3 1 3 g.one").SendLine("220 1").Send(a.wire).SendLine("220 3").Send(endless).Silence();
  Configure(peer, "Nntp Max Article Size=64\r\n");
  client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
  client_->AddGetMessageCommand("m2", "g.one", "2", "2", "0");
  client_->AddGetMessageCommand("m3", "g.one", "3", "3", "0");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad()), Head("g/one", "1", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored);
  EXPECT_EQ(queue_.Text(), "net " + Pad() + " newsuser 132104\n");
  EXPECT_EQ(SuccessLog(), "m1\r\n");
  EXPECT_TRUE(LogHas("ERR Article 3 did not end within 128 KB: connection closed (nntpgmsg #")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  EXPECT_TRUE(client_->IsIdle());
}


// A reply line longer than a line request comes in pieces: its rest is
// part of no reply and no article. A "." the cut left alone does not end
// an article, the rest of a GROUP reply is not taken for the ARTICLE reply,
// and the LF of a line end cut from its CR does not end an article's header.
TEST_F(GetMessageTest, TheRestOfALongReplyLineKeepsTheRepliesInStep) {
  Article a = MakeArticle({"From: a@b", "Subject: one", "", "first"});
  Article b = MakeArticle({"From: c@d", "Subject: two", "", "second"});
  struct Case {
    const char* name;
    std::string groupReply, firstReply;
    bool firstStored;
  };
  const std::vector<Case> cases = {
      {"dot after the cut", "211 2 1 2 g.one", "220 1 " + std::string(1015, 'x') + ".", true},
      {"long GROUP reply", "211 2 1 2 g.one " + std::string(1100, 'p'), "220 1", true},
      {"cut between CR and LF", "211 2 1 2 g.one", "220 1 " + std::string(1014, 'x'), true},
      {"long error reply", "211 2 1 2 g.one", "430 " + std::string(2000, 'n'), false},
      {"error reply cut between CR and LF", "211 2 1 2 g.one", "430 " + std::string(1016, 'n'), false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(loop_);
    Greet(peer);
    peer.Expect("GROUP g.one").Expect("ARTICLE 1").Expect("ARTICLE 2");
    peer.SendLine(c.groupReply).SendLine(c.firstReply);
    if (c.firstStored) peer.Send(a.wire);
    peer.SendLine("220 2").Send(b.wire);
    Bye(peer);
    Configure(peer);
    client_->AddGetMessageCommand("m1", "g.one", "1", "1", "0");
    client_->AddGetMessageCommand("m2", "g.one", "2", "2", "0");
    Run(peer);
    std::string want = Head("g/one", "2", "c@d", b.stored.size(), "Jan 01 00:00 70") + b.stored;
    if (c.firstStored) want = Head("g/one", "1", "a@b", a.stored.size(), "Jan 01 00:00 70") + a.stored + want;
    EXPECT_EQ(ReadFile(Pad()), want) << c.name;
    EXPECT_EQ(SuccessLog(), "m1\r\nm2\r\n") << c.name;
    EXPECT_TRUE(outcome_.failures.empty()) << c.name;
    // The next case begins with the same scratchpad name.
    ::unlink(Pad().c_str());
  }
}

}  // namespace

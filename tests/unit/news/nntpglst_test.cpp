// The newsgroup list: the LIST line reader over every cut of its input, and
// the command against scripted servers: the target replaced only by a whole
// list, the settings written, an error reply and a cut-off transfer leaving
// the target as it was.
#include "news/nntpglst.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"

namespace {

using newstest::Exists;
using newstest::NewsTest;
using newstest::ReadFile;
using sktest::ScriptedPeer;

// Feeds pieces to a reader; what it stores and whether the "." line ended it.
std::string Read(const std::vector<std::string>& pieces, bool* ended, size_t* endPiece = nullptr) {
  nntp::ListLineReader reader;
  std::string out;
  *ended = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool end = false;
    reader.Take(pieces[i], out, &end);
    if (end) {
      *ended = true;
      if (endPiece) *endPiece = i;
      break;
    }
  }
  return out;
}

TEST(ListLineReader, StoresLinesAsTheyCameUpToTheDotLine) {
  struct Case {
    std::vector<std::string> pieces;
    std::string stored;
    bool ended;
  };
  const std::vector<Case> cases = {
      {{"a.b 0000000002 0000000001 y\r\n", "c.d 0000000000 0000000001 m\r\n", ".\r\n"},
       "a.b 0000000002 0000000001 y\r\nc.d 0000000000 0000000001 m\r\n", true},
      {{".\r\n"}, "", true},
      // A CR that ends one piece and the LF that begins the next: the "."
      // line after them ends the list.
      {{"long.group 1 1 y\r", "\n.\r\n"}, "long.group 1 1 y\r\n", true},
      // The last piece of an over-long line may be "." CR LF: list text.
      {{"xxxx", ".\r\n", ".\r\n"}, "xxxx.\r\n", true},
      // Lines that only begin with "." are list text.
      {{".hidden 1 1 y\r\n", "..\r\n", ".\r\r\n", ".\r\n"}, ".hidden 1 1 y\r\n..\r\n.\r\r\n", true},
      {{"a 1 1 y\r\n"}, "a 1 1 y\r\n", false},
  };
  for (const Case& c : cases) {
    bool ended = false;
    EXPECT_EQ(Read(c.pieces, &ended), c.stored) << c.pieces[0];
    EXPECT_EQ(ended, c.ended) << c.pieces[0];
  }
}

// The result does not depend on where the pieces were cut.
TEST(ListLineReader, EveryCutGivesTheSameResult) {
  const std::string wire = "a.b 2 1 y\r\n.x\r\nlong\rline\r\n\r\n.\r\nafter";
  const std::string stored = "a.b 2 1 y\r\n.x\r\nlong\rline\r\n\r\n";
  for (size_t i = 0; i <= wire.size(); ++i) {
    for (size_t j = i; j <= wire.size(); ++j) {
      bool ended = false;
      std::string out = Read({wire.substr(0, i), wire.substr(i, j - i), wire.substr(j)}, &ended);
      ASSERT_TRUE(ended) << i << " " << j;
      ASSERT_EQ(out, stored) << i << " " << j;
    }
  }
}

TEST_F(NewsTest, TheListReplacesTheTargetAndTheSettingsAreWritten) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  const std::string longLine = std::string(1020, 'g') + " 0000000001 0000000001 y";
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 Newsgroups in form \"group high low status\"");
  peer.SendLine("comp.lang.c 0000000012 0000000001 y").SendLine(longLine).SendLine("alt.test 0000000000 0000000001 m");
  peer.SendLine(".");
  Bye(peer);
  Configure(peer.Port());
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_EQ(ReadFile(target),
            "comp.lang.c 0000000012 0000000001 y\r\n" + longLine + "\r\nalt.test 0000000000 0000000001 m\r\n");
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
  EXPECT_EQ(Setting("Newsgroups File"), target);
  EXPECT_TRUE(std::regex_match(Setting("Newsgroups updated"), std::regex("\\d{6} \\d{6}"))) << Setting("Newsgroups updated");
  EXPECT_EQ(SuccessLog(), "l1\r\n");
  EXPECT_TRUE(LogHas("\nUpdated newsgroups list (nntpglst #")) << Log();
  EXPECT_TRUE(window_.Saw("Updating newsgroup list, 0 bytes"));
  EXPECT_TRUE(window_.Saw("Updated newsgroup list"));
}

TEST_F(NewsTest, AnEmptyListStillReplacesTheTargetAndASecondRefreshDoesItAgain) {
  const std::string target = WriteScratch("groups.lst", "old\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").SendLine(".");
  peer.Expect("LIST").SendLine("215 list").SendLine("x.y 1 1 y").SendLine(".");
  Bye(peer);
  Configure(peer.Port());
  client_->AddGroupListCommand("l1", target);
  client_->AddGroupListCommand("l2", dir_ + "second.lst");
  Run(peer);
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(ReadFile(dir_ + "second.lst"), "x.y 1 1 y\r\n");
  EXPECT_EQ(Setting("Newsgroups File"), dir_ + "second.lst");
  EXPECT_EQ(SuccessLog(), "l1\r\nl2\r\n");
}

// An error reply to LIST ends the command at once: no list lines are
// waited for, and the next command runs.
TEST_F(NewsTest, AnErrorReplyToListLeavesTheTargetAndTheSessionGoesOn) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("503 program fault - command not performed");
  peer.Expect("LIST").SendLine("215 list").SendLine("a 1 1 y").SendLine(".");
  Bye(peer);
  Configure(peer.Port());
  client_->AddGroupListCommand("l1", target);
  client_->AddGroupListCommand("l2", dir_ + "second.lst");
  Run(peer, 5000);
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_TRUE(LogHas("ERR Can't get newsgroup list, 503 program fault - command not performed (nntpglst #")) << Log();
  EXPECT_EQ(ReadFile(dir_ + "second.lst"), "a 1 1 y\r\n");
  EXPECT_EQ(SuccessLog(), "l2\r\n");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

TEST_F(NewsTest, AListCutOffLeavesTheTargetAsItWas) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").SendLine("a 1 1 y").Drop();
  Configure(peer.Port());
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_EQ(SuccessLog(), "");
  EXPECT_EQ(Setting("Newsgroups File"), "<none>");
}

}  // namespace

// The newsgroup list: its lines through the data-line decoder that keeps
// line ends, over every cut of the input, and
// the command against scripted servers: the target replaced only by a whole
// list, the settings written, an error reply and a cut-off transfer leaving
// the target as it was.
#include "news/nntpglst.h"

#include <sys/resource.h>

#include <csignal>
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

// Feeds pieces to a decoder as the list command sets it up; what it stores
// and whether the "." line ended it.
std::string Read(std::vector<std::string> pieces, bool* ended, size_t* endPiece = nullptr) {
  lineproto::DataLineDecoder decoder(lineproto::DotRule::Keep, lineproto::LineEnd::Keep);
  std::string out;
  *ended = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool end = false;
    out.append(decoder.Decode(pieces[i].data(), pieces[i].size(), &end));
    if (end) {
      *ended = true;
      if (endPiece) *endPiece = i;
      break;
    }
  }
  return out;
}

TEST(ListLines, StoredAsTheyCameUpToTheDotLine) {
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
TEST(ListLines, EveryCutGivesTheSameResult) {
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
  Configure(peer);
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
  Configure(peer);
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
  Configure(peer);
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
  Configure(peer);
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_EQ(SuccessLog(), "");
  EXPECT_EQ(Setting("Newsgroups File"), "<none>");
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
}


TEST(CheckListLine, EntriesAndWhatIsNoEntry) {
  using F = nntp::ListLineFault;
  const std::vector<std::pair<std::string, F>> cases = {
      {"comp.lang.c 0000000012 0000000001 y", F::kNone},
      {"alt.test 0000000000 0000000001 m", F::kNone},  // empty: last = first - 1
      {"alt.empty 0 0 y", F::kNone},
      {"a.b 9999999999 1 n", F::kNone},
      {"a.b 00000000009999999999 1 n", F::kNone},  // zeros in front do not count
      {"a.b\t12\t3\t=c.d", F::kNone},
      {"a.b 12 3 y extra", F::kNone},
      {"gr\xc3\xbcn.test 2 1 y", F::kNone},
      {std::string(4000, 'g') + " 1 1 y", F::kNone},
      {std::string(4097, 'g'), F::kTooLong},
      {std::string("a.b 1\0 1 y", 10), F::kControl},
      {"a.b 1 1 y\r", F::kControl},
      {"a.b 1\n1 y", F::kControl},
      {"a.b 1 1 \x1b[2Jy", F::kControl},
      {"", F::kFields},
      {"a.b", F::kFields},
      {"a.b 12 3", F::kFields},
      {" a.b 12 3 y", F::kFields},
      {"a.b -5 -1 y", F::kNumber},
      {"a.b 5 -1 y", F::kNumber},
      {"a.b +5 1 y", F::kNumber},
      {"a.b 12345678901 1 y", F::kNumber},
      {"a.b 99999999999999999999 1 y", F::kNumber},
      {"a.b 0x10 1 y", F::kNumber},
      {"a.b 1 5 y", F::kRange},
      {"a.b 0 9999999999 y", F::kRange},
  };
  for (const auto& [line, fault] : cases)
    EXPECT_EQ(nntp::CheckListLine(line), fault) << line << " is " << nntp::ListLineFaultText(nntp::CheckListLine(line));
}

std::string Filter(const std::vector<std::string>& pieces, nntp::ListEntryFilter& filter) {
  std::string out;
  for (const std::string& p : pieces) filter.Take(p, out);
  return out;
}

// Only entries pass, byte for byte; what is left out is counted, and the
// first few are kept (a NUL shown as ^@) for the log. Where the text was
// cut does not matter.
TEST(ListEntryFilter, PassesEntriesAndCountsTheRest) {
  const std::string text = std::string("good.one 2 1 y\r\n") + "bad.neg -5 -1 y\r\n" + std::string("nul\0.x 1 1 y\r\n", 14) +
                           "good.two 0000000000 0000000001 m\r\n" + "bare\rcr 1 1 y\r\n" + std::string(9000, 'L') +
                           "\r\n" + "nofields\r\n" + "rev 1 9 y\r\n" + "\r\n" + "good.three 5 5 n\r\n";
  const std::string entries = "good.one 2 1 y\r\ngood.two 0000000000 0000000001 m\r\ngood.three 5 5 n\r\n";
  for (size_t i = 0; i <= text.size(); i += 31) {
    nntp::ListEntryFilter filter;
    ASSERT_EQ(Filter({text.substr(0, i), text.substr(i)}, filter), entries) << i;
    ASSERT_EQ(filter.LeftOutCount(), 7) << i;
    const auto& left = filter.FirstLeftOut();
    ASSERT_EQ(left.size(), nntp::ListEntryFilter::kLeftOutKept);
    EXPECT_EQ(left[0].line, "bad.neg -5 -1 y");
    EXPECT_EQ(left[0].fault, nntp::ListLineFault::kNumber);
    EXPECT_EQ(left[1].line, "nul^@.x 1 1 y");
    EXPECT_EQ(left[2].fault, nntp::ListLineFault::kControl);
    EXPECT_EQ(left[3].fault, nntp::ListLineFault::kTooLong);
    EXPECT_EQ(left[3].line, std::string(nntp::ListEntryFilter::kLeftOutShown, 'L'));
    EXPECT_EQ(left[4].fault, nntp::ListLineFault::kFields);
  }
}

// The rest of a reply line the request cut is passed over silently, also
// when the cut fell between its CR and its LF.
TEST(ListEntryFilter, TheRestOfTheReplyLineIsSkipped) {
  nntp::ListEntryFilter filter;
  filter.SkipLine(false);
  EXPECT_EQ(Filter({"a.b 1 1 y\r\n", "c.d 1 1 y\r\n"}, filter), "c.d 1 1 y\r\n");
  filter.Reset();
  filter.SkipLine(true);
  EXPECT_EQ(Filter({"\n", "c.d 1 1 y\r\n"}, filter), "c.d 1 1 y\r\n");
  EXPECT_EQ(filter.LeftOutCount(), 0);
}

// A hostile list: negative, overflowing and reversed ranges, NUL bytes, a
// line without fields, an over-long line. The good entries replace the
// list and the reader is told it is there; what was left out is logged and
// the run counts a failure.
TEST_F(NewsTest, LinesThatAreNoNewsgroupsAreLeftOutOfTheList) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list");
  peer.SendLine("good.one 0000000002 0000000001 y").SendLine("g.neg -000000001 -000000005 y");
  peer.SendLine("g.big 99999999999999999999 1 y").SendLine("g.rev 0000000001 0000000500 y");
  peer.Send(std::string("g.nul\0 1 1 y\r\n", 14)).SendLine("justaname").SendLine(std::string(100000, 'x') + " 1 1 y");
  peer.SendLine("good.two 0000000000 0000000001 m").SendLine(".");
  Bye(peer);
  Configure(peer);
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_EQ(ReadFile(target), "good.one 0000000002 0000000001 y\r\ngood.two 0000000000 0000000001 m\r\n");
  EXPECT_EQ(SuccessLog(), "l1\r\n");
  EXPECT_EQ(Setting("Newsgroups File"), target);
  EXPECT_TRUE(LogHas("ERR Newsgroup list line left out, bad article number: g.neg -000000001 -000000005 y (nntpglst #"))
      << Log();
  EXPECT_TRUE(LogHas("ERR Newsgroup list line left out, reversed range: g.rev 0000000001 0000000500 y")) << Log();
  EXPECT_TRUE(LogHas("ERR Newsgroup list line left out, control character: g.nul^@ 1 1 y")) << Log();
  EXPECT_TRUE(LogHas("ERR 6 lines of the newsgroup list were not newsgroups and were left out (nntpglst #")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A first reply line longer than a line request: its rest, even a "." that
// the cut left on its own, is no list text and does not end the list.
TEST_F(NewsTest, TheRestOfALongFirstReplyLineDoesNotEndTheList) {
  const std::string target = WriteScratch("groups.lst", "old\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 " + std::string(1017, 'x') + ".");
  peer.SendLine("a.b 1 1 y").SendLine(".");
  peer.Expect("LIST").SendLine("215 list").SendLine("c.d 1 1 y").SendLine(".");
  Bye(peer);
  Configure(peer);
  client_->AddGroupListCommand("l1", target);
  client_->AddGroupListCommand("l2", dir_ + "second.lst");
  Run(peer);
  EXPECT_EQ(ReadFile(target), "a.b 1 1 y\r\n");
  EXPECT_EQ(ReadFile(dir_ + "second.lst"), "c.d 1 1 y\r\n");
  EXPECT_TRUE(outcome_.failures.empty());
}

std::string ListOfSize(size_t bytes) {
  std::string list;
  for (int i = 0; list.size() < bytes; ++i) list += "group.number" + std::to_string(i) + " 0000000010 0000000001 y\r\n";
  return list;
}

// A list larger than `Nntp Max List Size` is left out: the target stays, no
// temporary file is left, the run counts a failure, and the session reads
// on to the end and goes on with the next command.
TEST_F(NewsTest, AListOverTheLimitIsLeftOutAndTheSessionGoesOn) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").Send(ListOfSize(100 * 1024)).SendLine(".");
  peer.Expect("LIST").SendLine("215 list").Send(ListOfSize(1000)).SendLine(".");
  Bye(peer);
  Configure(peer, "Nntp Max List Size=64\r\n");
  client_->AddGroupListCommand("l1", target);
  client_->AddGroupListCommand("l2", dir_ + "second.lst");
  Run(peer);
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
  EXPECT_EQ(ReadFile(dir_ + "second.lst"), ListOfSize(1000));
  EXPECT_EQ(SuccessLog(), "l2\r\n");
  EXPECT_TRUE(LogHas("ERR The newsgroup list is larger than 64 KB (Nntp Max List Size), left out (nntpglst #")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A list that never ends: read on for as much again as the limit, then the
// connection is closed; nothing is left on disk.
TEST_F(NewsTest, AListThatNeverEndsClosesTheConnection) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").Send(ListOfSize(400 * 1024)).Silence();
  Configure(peer, "Nntp Max List Size=64\r\n");
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_TRUE(client_->IsIdle());
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
  EXPECT_TRUE(LogHas("ERR The newsgroup list did not end within 128 KB: connection closed (nntpglst #")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// Abort in the middle of the list: no temporary file stays behind.
TEST_F(NewsTest, AnAbortDuringTheListRemovesTheTemporaryFile) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  bool hadTemp = false;
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").Send(ListOfSize(20000)).Pause(200);
  peer.Call([&] {
    hadTemp = Exists(dir_ + "allgroup.tmp");
    client_->Close();
  });
  peer.Silence();
  Configure(peer);
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_TRUE(hadTemp);
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
  EXPECT_EQ(ReadFile(target), "old list\r\n");
}

// The settings that tell the reader where the new list is cannot be
// written: the run counts a failure.
class FailingListSettings : public ISettings {
 public:
  explicit FailingListSettings(ISettings& real) : real_(real) {}
  std::string GetServiceString(const std::string& key, const std::string& def) const override {
    return real_.GetServiceString(key, def);
  }
  int GetServiceInt(const std::string& key, int def) const override { return real_.GetServiceInt(key, def); }
  bool GetServiceBool(const std::string& key, bool def) const override { return real_.GetServiceBool(key, def); }
  bool WriteServiceString(const std::string& key, const std::string& value) override {
    return key.rfind("Newsgroups", 0) != 0 && real_.WriteServiceString(key, value);
  }
  const std::string& ServiceName() const override { return real_.ServiceName(); }
  const std::string& ServiceDir() const override { return real_.ServiceDir(); }
  const std::string& MessageBase() const override { return real_.MessageBase(); }
  const std::string& SocketLogging() const override { return real_.SocketLogging(); }
  const std::vector<std::string>& Pop3Accounts() const override { return real_.Pop3Accounts(); }
  const std::vector<std::string>& Pop3Passwords() const override { return real_.Pop3Passwords(); }
  const std::vector<std::string>& Pop3Users() const override { return real_.Pop3Users(); }

 private:
  ISettings& real_;
};

TEST_F(NewsTest, SettingsThatCannotBeWrittenCountAsAFailure) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").SendLine("a.b 1 1 y").SendLine(".");
  Bye(peer);
  Configure(peer);
  FailingListSettings settings(*app_);
  ClientServices services = Services();
  services.settings = &settings;
  client_ = std::make_unique<CNntpClient>(services, &results_);
  client_->SetConnectionSource([&peer] { return peer.ConnectionInMemory(); });
  client_->AddGroupListCommand("l1", target);
  Run(peer);
  EXPECT_EQ(ReadFile(target), "a.b 1 1 y\r\n");
  EXPECT_TRUE(LogHas("ERR Can't write Newsgroups File and Newsgroups updated for " + target)) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  // Before the settings it points to.
  client_.reset();
}

// A list file that cannot be written whole (here: past the file size
// limit) leaves the target as it was, and the run counts a failure.
TEST_F(NewsTest, AListFileThatCannotBeWrittenCountsAsAFailure) {
  const std::string target = WriteScratch("groups.lst", "old list\r\n");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").Send(ListOfSize(300 * 1024)).SendLine(".");
  Bye(peer);
  Configure(peer);
  client_->AddGroupListCommand("l1", target);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 128 * 1024;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Run(peer);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(ReadFile(target), "old list\r\n");
  EXPECT_FALSE(Exists(dir_ + "allgroup.tmp"));
  EXPECT_EQ(SuccessLog(), "");
  EXPECT_TRUE(LogHas("ERR Error writing to " + dir_ + "allgroup.tmp")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

}  // namespace

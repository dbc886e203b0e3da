// The NNTP session against scripted servers on loopback: connecting and
// retrying, the greeting, the pipelined login and MODE READER, the end of
// the queue, a dropped connection and the news scratchpad it closes, and
// the GROUP reply parser.
#include "news/nntpclnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"

namespace {

using newstest::Exists;
using newstest::NewsTest;
using newstest::ReadFile;
using sktest::ScriptedPeer;

// The bytes of a socket log's dump lines, all transfers together.
std::string DumpedBytes(const std::string& trace) {
  std::string bytes;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find("\r\n", pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() < 66 || line.find(" - ") != std::string::npos) continue;
    for (size_t i = 0; i + 2 <= 48; i += 3) {
      if (line[i] == ' ') break;
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
  }
  return bytes;
}

TEST(ParseGroupReply, FieldsAndRefusals) {
  struct Case {
    std::string line;
    bool ok;
    int code;
    long count, first, last;
    std::string group;
    nntp::GroupReply::Fault fault = nntp::GroupReply::kNone;
  };
  using F = nntp::GroupReply;
  const std::string name255(255, 'g'), name256(256, 'g');
  const std::vector<Case> cases = {
      {"211 1234 3000234 3002322 misc.test\r\n", true, 211, 1234, 3000234, 3002322, "misc.test"},
      {"211 0 1 0 empty.group\r\n", true, 211, 0, 1, 0, "empty.group"},
      // INN pads the numbers of LIST, not of GROUP, but zeros are numbers.
      {"211 0000000003 0000000001 0000000003 a.b", true, 211, 3, 1, 3, "a.b"},
      {"211 5 1 5 " + name255 + "\r\n", true, 211, 5, 1, 5, name255},
      // A name that would not fit the status buffer is refused.
      {"211 5 1 5 " + name256 + "\r\n", false, 211, 0, 0, 0, "", F::kBadName},
      {"411 no such group\r\n", false, 411, 0, 0, 0, "", F::kNotSelected},
      {"211 5 1 5\r\n", false, 211, 0, 0, 0, "", F::kBadName},
      {"500 what?\r\n", false, 500, 0, 0, 0, "", F::kNotSelected},
      {"no code at all\r\n", false, 0, 0, 0, 0, "", F::kNotSelected},
      {"", false, 0, 0, 0, 0, "", F::kNotSelected},
      {"211\t7  1   7 tabs.too\r\n", true, 211, 7, 1, 7, "tabs.too"},
      // Numbers are unsigned, of at most ten digits, and run upwards.
      {"211 9999999999 1 9999999999 g.max\r\n", true, 211, 9999999999L, 1, 9999999999L, "g.max"},
      {"211 0 0 0 g.zero\r\n", true, 211, 0, 0, 0, "g.zero"},
      {"211 3 00000000000000000007 9 g.zeros\r\n", true, 211, 3, 7, 9, "g.zeros"},
      {"211 5 -5 -1 g.one\r\n", false, 211, 0, 0, 0, "", F::kBadNumbers},
      {"211 -1 +2 3 signs.no", false, 211, 0, 0, 0, "", F::kBadNumbers},
      {"211 5 10 5 g.reversed\r\n", false, 211, 0, 0, 0, "", F::kBadNumbers},
      {"211 5 1 5x g.glued\r\n", false, 211, 0, 0, 0, "", F::kBadNumbers},
      {"211 five one five g.one\r\n", false, 211, 0, 0, 0, "", F::kBadNumbers},
      {"211 2 9999999999 10000000000 g.past\r\n", false, 211, 0, 0, 0, "", F::kPastTenDigits},
      {"211 5 18446744073709551610 18446744073709551615 g.twenty\r\n", false, 211, 0, 0, 0, "",
       F::kPastTenDigits},
      {"211 5 1 99999999999999999999999999999999999999 g.huge\r\n", false, 211, 0, 0, 0, "", F::kPastTenDigits},
      // Garbage outranks length.
      {"211 5 99999999999999999999 -3 g.both\r\n", false, 211, 0, 0, 0, "", F::kBadNumbers},
      // Only 211 selects a group, written as three digits.
      {"200 5 1 5 g.one\r\n", false, 200, 0, 0, 0, "", F::kNotSelected},
      {"0211 5 1 5 g.one\r\n", false, 211, 0, 0, 0, "", F::kNotSelected},
  };
  for (const Case& c : cases) {
    nntp::GroupReply r;
    EXPECT_EQ(nntp::ParseGroupReply(c.line, r), c.ok) << c.line.substr(0, 40);
    EXPECT_EQ(r.code, c.code) << c.line.substr(0, 40);
    EXPECT_EQ(r.fault, c.ok ? nntp::GroupReply::kNone : c.fault) << c.line.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(r.count, c.count);
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
      EXPECT_EQ(r.group, c.group);
    }
  }
}

// NNTP replies are one line each: the session's reader judges every piece
// on its own through the shared classifier, a "-" after the code being no
// continuation, and only a line that begins with three digits has a class.
TEST(ReplyLineReader, EveryPieceIsOneReply) {
  using K = dialogue::ReplyKind;
  struct Case {
    std::string piece;
    K kind;
    int code;
  };
  const std::vector<Case> cases = {
      {"200 news.example ready\r\n", K::Positive, 200},
      {"201 no posting\r\n", K::Positive, 201},
      {"200-ready\r\n", K::Positive, 200},
      {"381 more authentication required\r\n", K::Intermediate, 381},
      {"400 too busy\r\n", K::Negative, 400},
      {"502 authentication failed\r\n", K::Negative, 502},
      {"100 help follows\r\n", K::Other, 100},
      // The first piece of a line longer than a line request.
      {"200 " + std::string(1017, 'x'), K::Positive, 200},
      // The LF of a line end whose CR ended the piece before.
      {"\n382 go ahead\r\n", K::Intermediate, 382},
      // No code: not taken for its first digit.
      {"2 ok\r\n", K::Other, -1},
      {"20x\r\n", K::Other, -1},
      {"2000 ready\r\n", K::Other, -1},
      {"\r\n", K::Other, -1},
  };
  nntp::ReplyLineReader reader;
  for (const Case& c : cases) {
    ASSERT_EQ(reader.Feed(c.piece), dialogue::ReplyReader::Step::Done) << c.piece.substr(0, 30);
    EXPECT_EQ(reader.Result().kind, c.kind) << c.piece.substr(0, 30);
    EXPECT_EQ(reader.Result().code, c.code) << c.piece.substr(0, 30);
    EXPECT_EQ(reader.Result().line, c.piece);
    EXPECT_EQ(nntp::ReplyClass(c.piece), c.code < 0 ? 0 : c.code / 100) << c.piece.substr(0, 30);
  }
}

// Where a reply is due, only a whole status line can be one; the number of
// an article reply is read from its second field.
TEST(StatusLines, WholeCodedLinesOnly) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"221 7 <a@b> head\r\n", true},
      {"423 no such article\r\n", true},
      {"205\r\n", true},
      {"1\r\n", false},         // a line of a list of numbers
      {"12345\r\n", false},
      {"423\r\n2\r\n", false},  // not a line of its own
      {".\r\n", false},
      {"221 7 <a@b> head", false},  // cut: the rest is still to come
      {"221 7 <a@b>\r", false},
      {std::string("211 5 1 5 g.o\0ne\r\n", 18), false},
      {"abc def\r\n", false},
      {"", false},
  };
  for (const auto& [line, ok] : lines) EXPECT_EQ(nntp::IsStatusLine(line), ok) << line;
  const std::vector<std::tuple<std::string, bool, long>> numbers = {
      {"221 7 <a@b> head\r\n", true, 7},
      {"222 9999999999 <a@b>\r\n", true, 9999999999L},
      {"221 0000000012\r\n", true, 12},
      {"221 10000000000 <a@b>\r\n", false, 0},
      {"221 -7 <a@b>\r\n", false, 0},
      {"221 <a@b> 7\r\n", false, 0},
      {"221 7x <a@b>\r\n", false, 0},
      {"221\r\n", false, 0},
  };
  for (const auto& [line, ok, want] : numbers) {
    long n = -1;
    EXPECT_EQ(nntp::ReplyArticleNumber(line, n), ok) << line;
    if (ok) {
      EXPECT_EQ(n, want) << line;
    }
  }
}

TEST_F(NewsTest, AnEmptyQueueMakesNoConnectionAndStaysIdle) {
  ScriptedPeer peer(loop_);
  Configure(peer.Port());
  EXPECT_EQ(client_->Start(&window_), 1);
  EXPECT_TRUE(client_->IsIdle());
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 0);
}

// Nntp Socket 0 means the NNTP port. The test listens there itself; where
// it may not (not root, or the port is taken) there is nothing to check.
TEST_F(NewsTest, SocketZeroConnectsToPort119) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(119);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot listen on 127.0.0.1:119";
  }
  Configure(0);
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  EXPECT_EQ(client_->Start(&window_), 1);
  int conn = -1;
  loop_.RunUntil([&] {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return conn >= 0;
  }, 5000);
  EXPECT_GE(conn, 0);
  client_->Close();
  if (conn >= 0) ::close(conn);
  ::close(fd);
}

TEST_F(NewsTest, NoServerIsAnErrorAndNothingStarts) {
  Configure(119, "Nntp Server=\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  EXPECT_EQ(client_->Start(&window_), 0);
  EXPECT_TRUE(client_->IsIdle());
  EXPECT_TRUE(LogHas("ERR No nntp server definied in ini file (nntpclnt #")) << Log();
  EXPECT_EQ(window_.rows.back(), "!Err - no nntp server defined");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

TEST_F(NewsTest, ARefusedConnectionIsTriedOncePerRetryThenGivenUp) {
  Configure(ScriptedPeer::UnusedPort(), "Nntp Connect Retries=2\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle(); }, 10000));
  std::vector<std::string> connecting;
  for (const auto& row : window_.rows)
    if (row.rfind("Connecting", 0) == 0) connecting.push_back(row);
  EXPECT_EQ(connecting, (std::vector<std::string>{"Connecting to 127.0.0.1", "Connecting to 127.0.0.1, retry 1",
                                                  "Connecting to 127.0.0.1, retry 2"}));
  EXPECT_EQ(window_.rows.back(), "!Err - can't connect to server");
  EXPECT_TRUE(LogHas("Connect failed.")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A greeting other than 200 or 201 is shown as it is, QUIT follows, and the
// session connects again while retries remain; once a greeting has been
// accepted, a close is never retried.
TEST_F(NewsTest, AGreetingOf400QuitsAndReconnects) {
  ScriptedPeer peer(loop_);
  peer.SendLine("400 too busy, come back later").Expect("QUIT").SendLine("205 bye").Drop();
  peer.NextConnection();
  peer.SendLine("201 news.test ready (no posting)").Expect("LIST").SendLine("215 list follows").SendLine(".");
  Bye(peer);
  Configure(peer.Port(), "Nntp Connect Retries=3\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_TRUE(window_.Saw("400 too busy, come back later"));
  EXPECT_TRUE(window_.Saw("Connecting to 127.0.0.1, retry 1"));
  EXPECT_TRUE(LogHas("ERR 400 too busy, come back later (nntpclnt #")) << Log();
  EXPECT_EQ(window_.rows.back(), "All actions complete");
  EXPECT_EQ(ReadFile(dir_ + "groups.lst"), "");
  EXPECT_TRUE(outcome_.failures.empty());
}

TEST_F(NewsTest, ARefusedGreetingWithoutRetriesEndsTheSession) {
  ScriptedPeer peer(loop_);
  peer.SendLine("502 you may not read here").Expect("QUIT").SendLine("205 bye").Drop();
  Configure(peer);
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(window_.rows.back(), "502 you may not read here");
  EXPECT_FALSE(Exists(dir_ + "groups.lst"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// Login lines, MODE READER and the first command are all on the wire before
// the first reply is read.
TEST_F(NewsTest, LoginAndModeReaderArePipelinedAheadOfTheFirstCommand) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("AUTHINFO USER reader").Expect("AUTHINFO PASS open sesame").Expect("MODE READER").Expect("LIST");
  peer.SendLine("381 more authentication required").SendLine("281 authentication accepted");
  peer.SendLine("200 reader mode").SendLine("215 list follows").SendLine("a.b 0000000002 0000000001 y").SendLine(".");
  Bye(peer);
  Configure(peer,
            "Nntp Authinfo=YES\r\nNntp Authinfo User=reader\r\nNntp Authinfo Pass=open sesame\r\n"
            "Send ModeReader=YES\r\nSocket Logging=NNTPGROUPS\r\nSocket Log File=" +
                dir_ + "socket.log\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  EXPECT_EQ(ReadFile(dir_ + "groups.lst"), "a.b 0000000002 0000000001 y\r\n");
  EXPECT_FALSE(LogHas("AUTHINFO")) << Log();
  EXPECT_TRUE(outcome_.failures.empty());
}

// The login goes out before any command has switched the socket log on;
// with the log on, the password shows masked (the socket log masks all
// that follows the command word).
TEST_F(NewsTest, ThePasswordIsMaskedInTheSocketLog) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("AUTHINFO USER reader").Expect("AUTHINFO PASS pw word").Expect("LIST");
  peer.SendLine("381 more").SendLine("281 ok").SendLine("215 list").SendLine(".");
  Bye(peer);
  Configure(peer, "Nntp Authinfo=YES\r\nNntp Authinfo User=reader\r\nNntp Authinfo Pass=pw word\r\n"
                         "Socket Logging=NNTPGROUPS\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  client_->SetLogging(true);
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  CloseSocketLog();
  std::string trace = DumpedBytes(ReadFile(dir_ + "socket.log"));
  EXPECT_NE(trace.find("AUTHINFO USER reader\r\nAUTHINFO ********\r\nLIST\r\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("pw word"), std::string::npos) << trace;
}

// With the socket log on, the transcript reads as steps: each change of
// the step a line is read for is noted by name.
TEST_F(NewsTest, TheSocketLogNamesTheStepsLinesAreReadFor) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("AUTHINFO USER reader").Expect("AUTHINFO PASS pw").Expect("MODE READER").Expect("LIST");
  peer.SendLine("381 more").SendLine("281 ok").SendLine("200 reader").SendLine("215 list").SendLine("a.b 2 1 y");
  peer.SendLine(".");
  Bye(peer);
  Configure(peer, "Nntp Authinfo=YES\r\nNntp Authinfo User=reader\r\nNntp Authinfo Pass=pw\r\n"
                         "Send ModeReader=YES\r\nSocket Logging=NNTPGROUPS\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  client_->SetLogging(true);
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  CloseSocketLog();
  std::vector<std::string> steps;
  const std::string trace = ReadFile(dir_ + "socket.log");
  for (size_t at = trace.find(" - State("); at != std::string::npos; at = trace.find(" - State(", at + 1)) {
    size_t from = trace.find(") ", at) + 2;
    steps.push_back(trace.substr(from, trace.find("\r\n", from) - from));
  }
  const std::vector<std::string> expected = {"connected -> greeting",         "greeting -> authinfo user",
                                             "authinfo user -> authinfo pass", "authinfo pass -> mode reader",
                                             "mode reader -> list",            "list -> list line",
                                             "list line -> quit"};
  EXPECT_EQ(steps, expected) << trace;
}

TEST_F(NewsTest, ARefusedPasswordIsLoggedAndTheSessionQuits) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("AUTHINFO USER reader").Expect("AUTHINFO PASS wrong").Expect("LIST");
  peer.SendLine("381 more authentication required").SendLine("502 authentication failed");
  // The LIST reply queued before QUIT is still read; nothing is sent after
  // QUIT.
  peer.SendLine("480 authentication required");
  Bye(peer);
  Configure(peer, "Nntp Authinfo=YES\r\nNntp Authinfo User=reader\r\nNntp Authinfo Pass=wrong\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  client_->AddGroupListCommand("u", dir_ + "other.lst");
  Run(peer);
  EXPECT_TRUE(LogHas("ERR AUTHINFO PASS failed, 502 authentication failed (nntpclnt #")) << Log();
  EXPECT_EQ(peer.Lines().back(), "QUIT");
  EXPECT_FALSE(Exists(dir_ + "groups.lst"));
  EXPECT_FALSE(Exists(dir_ + "other.lst"));
  EXPECT_FALSE(window_.Saw("All actions complete"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A greeting longer than a line request: its rest is passed over, so the
// pipelined replies behind it still answer their own requests.
TEST_F(NewsTest, ALongGreetingIsReadWholeAndTheRepliesStayInStep) {
  ScriptedPeer peer(loop_);
  peer.SendLine("200 " + std::string(2500, 'w') + " ready");
  peer.Expect("AUTHINFO USER reader").Expect("AUTHINFO PASS wrong").Expect("LIST");
  peer.SendLine("381 more authentication required").SendLine("502 authentication failed");
  peer.SendLine("480 authentication required");
  Bye(peer);
  Configure(peer, "Nntp Authinfo=YES\r\nNntp Authinfo User=reader\r\nNntp Authinfo Pass=wrong\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  EXPECT_TRUE(LogHas("ERR AUTHINFO PASS failed, 502 authentication failed (nntpclnt #")) << Log();
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A greeting that never ends, and a cut reply with others awaited behind
// it: the connection ends, with a line and a failure, and nothing more is
// sent.
TEST_F(NewsTest, SessionRepliesWithoutALineEndEndTheConnection) {
  {
    ScriptedPeer peer(loop_);
    peer.Send("200 " + std::string(200 * 1024, 'w')).Silence();
    Configure(peer);
    client_->AddGroupListCommand("t", dir_ + "groups.lst");
    Run(peer);
    EXPECT_TRUE(LogHas("ERR The nntp server's reply line did not end within 64 KB: connection closed")) << Log();
    EXPECT_EQ(peer.Transcript(), "");
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  }
  {
    ScriptedPeer peer(loop_);
    Greet(peer);
    peer.Expect("MODE READER").Expect("LIST");
    peer.Send("200 " + std::string(1500, 'm') + "\r\n215 list follows\r\n.\r\n").Silence();
    Configure(peer, "Send ModeReader=YES\r\n");
    client_->AddGroupListCommand("t", dir_ + "groups.lst");
    Run(peer);
    EXPECT_TRUE(LogHas("ERR The nntp server's reply is longer than a line request, connection closed: 200 mmm")) << Log();
    EXPECT_EQ(peer.Transcript(), "MODE READER\r\nLIST\r\n");
    EXPECT_FALSE(Exists(dir_ + "groups.lst"));
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  }
}

// After the greeting a dropped connection is not retried; the news
// scratchpad keeps what was committed and goes to the importer.
TEST_F(NewsTest, ADropAfterTheGreetingClosesTheNewsScratchpadWithoutRetry) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").Call([&] {
    ASSERT_TRUE(client_->OpenNewsScratchpad());
    ASSERT_TRUE(client_->WriteNewsScratchpad("#! rnews 5\nabcde", 16));
    ASSERT_TRUE(client_->CommitNewsScratchpad());
    ASSERT_TRUE(client_->WriteNewsScratchpad("#! rnews 9\nhalf", 15));
  });
  peer.SendLine("215 list follows").SendLine("a.b 2 1 y").Drop();
  Configure(peer, "Nntp Connect Retries=2\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 1);
  const std::string pad = client_->NewsScratchpadName();
  EXPECT_EQ(ReadFile(pad), "#! rnews 5\nabcde");
  EXPECT_EQ(queue_.Text(), "net " + pad + " newsuser 64\n");
  // The list was cut off: the target was never made.
  EXPECT_FALSE(Exists(dir_ + "groups.lst"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

TEST_F(NewsTest, TheLastCommandEndsWithQuitAndNoRetry) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").SendLine("215 list").SendLine(".");
  Bye(peer);
  Configure(peer, "Nntp Connect Retries=5\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  Run(peer);
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(window_.rows.back(), "All actions complete");
  EXPECT_EQ(peer.Transcript(), "LIST\r\nQUIT\r\n");
}

TEST_F(NewsTest, AnAbortClosesAtOnceWithoutErrorOrRetry) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("LIST").Silence();
  Configure(peer, "Nntp Connect Retries=5\r\n");
  client_->AddGroupListCommand("t", dir_ + "groups.lst");
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return peer.Done(); }, 5000));
  client_->Close();
  EXPECT_TRUE(client_->IsIdle());
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_FALSE(LogHas("Error during receive")) << Log();
  EXPECT_TRUE(outcome_.failures.empty());
}

}  // namespace

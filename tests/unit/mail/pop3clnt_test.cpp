// The POP3 collector against scripted peers inside the test's own event
// loop, over an in-memory pair (over loopback TCP where the network is what
// is tested: connects, time-outs, TLS): the exact commands it sends, the
// scratchpads it writes (byte for byte), the remembered-message file, the
// event log and the rows it shows, for the main paths and the named
// failures.
#include "mail/pop3clnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/statuswnd.h"
#include "mail/pmlfile.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/recording_window.h"
#include "support/scripted_peer.h"
#include "support/testpki.h"

namespace {

using sktest::Exists;
using sktest::ReadFile;
using sktest::ScriptedPeer;

// The Pop3 row, as the panel would show it.
class RecordingWindow : public sktest::RecordingWindow {
 public:
  RecordingWindow() : sktest::RecordingWindow(StatusRow::Pop3) {}
};

// One message as the server sends it after "+OK" and as it is stored.
struct Msg {
  std::string wire;    // dot-stuffed, CR LF, with the final ".\r\n"
  std::string stored;  // LF line ends, dots kept
};
Msg MakeMsg(const std::string& body) {
  Msg m;
  std::string line;
  std::istringstream in(body);
  while (std::getline(in, line)) {
    std::string w = (!line.empty() && line[0] == '.') ? "." + line : line;
    m.wire += w + "\r\n";
    m.stored += w + "\n";
  }
  m.wire += ".\r\n";
  return m;
}

std::string Record(int memo, const std::string& stored) {
  char head[64];
  std::snprintf(head, sizeof head, "Memo #%d (%zu)", memo, stored.size());
  std::string h = head;
  // The placeholder's width: "Memo #n (" + 13 characters + LF.
  size_t width = std::string("Memo #").size() + std::to_string(memo).size() + 2 + 13;
  h.resize(width, ' ');
  return h + "\n" + stored;
}

class Pop3ClientTest : public ::testing::Test {
 protected:
  Pop3ClientTest() : clock_(std::make_unique<platform::ManualClock>()) {}
  void SetUp() override {
    SetStackAllowance(16384);
    char tmpl[] = "/tmp/sk_pop3_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
    fakes_.log = sktest::FakeEventLog();
  }
  void TearDown() override {
    client_.reset();
    CloseSocketLog();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // users: local user -> POP account (password "pw-" + account).
  void Configure(uint16_t port, const std::string& extra,
                 const std::vector<std::pair<std::string, std::string>>& users = {{"alice", "alice"}}) {
    client_.reset();
    NewServices();
    fakes_.settings.Read("Pop3 Server=127.0.0.1\r\nPop Socket=" + std::to_string(port) + "\r\n" + extra +
                   // The scripts below are a server without CAPA unless a
                   // test says otherwise (first key wins).
                   "Pop3 Pipelining=NO\r\n");
    for (const auto& [user, account] : users) fakes_.settings.AddPop3User(user, account, "pw-" + account);
    client_ = std::make_unique<CPop3Client>(Services());
  }
  // The same, for a scripted server: over an in-memory pair (the port set
  // is one where nothing listens, so nothing goes over the network), or
  // over loopback TCP for what is about the network itself: TLS, time-outs,
  // real-time waits.
  void Configure(ScriptedPeer& peer, const std::string& extra,
                 const std::vector<std::pair<std::string, std::string>>& users = {{"alice", "alice"}}) {
    if (overTcp_) {
      Configure(peer.Port(), extra, users);
      return;
    }
    Configure(ScriptedPeer::UnusedPort(), extra, users);
    client_->SetConnectionSource([&peer] { return peer.ConnectionInMemory(); });
  }
  // Fresh services for a configuration: no settings yet, the scratchpads in
  // the spool folder, a new log (as the application's file was), nothing
  // queued, nothing failed.
  void NewServices() { fakes_.Reset(dir_); }

  ClientServices Services() { return fakes_.Services(); }

  // What was queued for import, as "file user type" lines.
  std::string QueuedText() { return fakes_.importQueue.Text(); }

  // Starts a run and turns the loop until the collector is idle and the
  // peer has played its script.
  void Run(ScriptedPeer& peer) {
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive() && peer.Done(); }, 10000))
        << "active " << client_->IsActive() << ", peer: " << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
  }

  std::string Pad(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "spool/pop3%04d.dat", n);
    return dir_ + name;
  }
  std::string Log() { return fakes_.log.Text(); }
  bool LogHas(const std::string& line) { return Log().find(line) != std::string::npos; }

  static void Login(ScriptedPeer& p, const std::string& account = "alice") {
    p.SendLine("+OK ready").Expect("USER " + account).SendLine("+OK").Expect("PASS pw-" + account).SendLine(
        "+OK Logged in.");
  }

  // The program's clock for the whole test, made before the loop and the
  // sockets and gone after them: the peers' pauses and silences and the
  // socket time-outs pass without waiting for them in real time.
  std::unique_ptr<platform::ManualClock> clock_;
  bool overTcp_ = false;
  platform::EventLoop loop_;
  std::string dir_;
  sktest::FakeServices fakes_;
  std::unique_ptr<CPop3Client> client_;
  RecordingWindow window_;
};

TEST_F(Pop3ClientTest, DeletesWhatItStoredAndQueuesTheScratchpad) {
  ScriptedPeer peer(loop_);
  Msg m1 = MakeMsg("Subject: one\n\nhello\n.hidden dot\n..two dots\n");
  Msg m2 = MakeMsg("Subject: two\n\n" + std::string(300, 'x') + "\nend\n");
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 999");
  peer.Expect("RETR 1").SendLine("+OK 10 octets").Send(m1.wire).Expect("DELE 1").SendLine("+OK");
  peer.Expect("RETR 2").SendLine("+OK").Send(m2.wire).Expect("DELE 2").SendLine("+OK");
  peer.Expect("QUIT").SendLine("+OK bye").Drop();
  Configure(peer, "");
  Run(peer);

  EXPECT_EQ(peer.Transcript(),
            "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored) + Record(2, m2.stored));
  struct stat st {};
  ASSERT_EQ(::stat(Pad(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(dir_ + "net/alice.pml"));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.1, account alice (pop3clnt #"));
  EXPECT_TRUE(LogHas("\nConnected (pop3clnt #"));
  EXPECT_TRUE(LogHas("\n2 messages collected (pop3clnt #"));
  for (const char* row : {"Connecting to 127.0.0.1, account alice", "Connected", "+OK ready", "Logging in",
                          "+OK Logged in.", "Checking for waiting messages", "+OK 2 999",
                          "Retrieving msg 2 of 2, 0 bytes", "Removing msg 2", "2 messages collected"}) {
    EXPECT_TRUE(window_.Saw(row)) << row;
  }
  EXPECT_FALSE(client_->IsActive());
}

TEST_F(Pop3ClientTest, EmptyMailboxQuitsWithoutScratchpad) {
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_FALSE(Exists(Pad(1)));
  EXPECT_EQ(QueuedText(), "");
  EXPECT_TRUE(LogHas("\nNo messages waiting (pop3clnt #"));
  EXPECT_EQ(window_.rows.back(), "No messages waiting");
}

// Long lines arrive in pieces of 253 bytes; a 252-character line puts its
// CR at the end of one piece and its LF at the start of the next.
TEST_F(Pop3ClientTest, LongLinesAndSplitLineEndsStoredOnce) {
  ScriptedPeer peer(loop_);
  std::string l252(252, 'a'), l253(253, 'b'), l254dot(253, 'c');
  l254dot += '.';
  std::string wire = l252 + "\r\n" + l253 + "\r\n" + l254dot + "\r\n" + "x\ry\r\n" + "caf\xe9\r\n" + l252 + "\r\n.\r\n";
  std::string stored = l252 + "\n" + l253 + "\n" + l254dot + "\n" + "x\ny\n" + "caf\xe9\n" + l252 + "\n";
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 1 1").Expect("RETR 1").SendLine("+OK").Send(wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  peer.SetChunking(7);  // and whatever the pieces, the same result
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, stored));
  EXPECT_TRUE(LogHas("\n1 message collected (pop3clnt #"));
}

// A NUL byte inside a message line is message text like any other: the
// line is stored whole, and the terminating line after it still ends the
// message (it must not be taken for the middle of a line and waited past).
TEST_F(Pop3ClientTest, NulBytesInsideLinesAreKept) {
  const std::string nul(1, '\0');
  std::string wire = "Subject: nul\r\n\r\nbefore" + nul + "after\r\n" + nul + "\r\n" + std::string(250, 'n') + nul +
                     "tail\r\nlast" + nul + "line\r\n.\r\n";
  std::string stored = "Subject: nul\n\nbefore" + nul + "after\n" + nul + "\n" + std::string(250, 'n') + nul +
                       "tail\nlast" + nul + "line\n";
  Msg next = MakeMsg("Subject: next\n\nx\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(next.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, stored) + Record(2, next.stored));
  EXPECT_TRUE(LogHas("\n2 messages collected (pop3clnt #")) << Log();
}

// A message larger than the scratchpad's write buffer has left the buffer
// before its length is known: the header is patched in the file.
TEST_F(Pop3ClientTest, MessageLargerThanTheWriteBuffer) {
  std::string body;
  for (int i = 0; body.size() < 3 * CPop3Scratchpad::kBufferLimit; ++i) body += "line " + std::to_string(i) + "\n";
  Msg big = MakeMsg("Subject: big\n\n" + body), small = MakeMsg("Subject: small\n\nx\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 1").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored) + Record(2, big.stored));
}

TEST_F(Pop3ClientTest, NamedFailures) {
  Msg m1 = MakeMsg("Subject: kept\n\nfirst\n");
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string transcript;
    std::string logLine;  // expected in the event log
    std::string row;      // last POP3 row
    std::string pad;      // scratchpad 1 (empty: none)
  };
  std::vector<Case> cases = {
      {"greeting -ERR", [](ScriptedPeer& p) { p.SendLine("-ERR busy").Drop(); }, "", "ERR -ERR busy (pop3clnt #",
       "-ERR busy", ""},
      {"USER -ERR",
       [](ScriptedPeer& p) { p.SendLine("+OK").Expect("USER alice").SendLine("-ERR who").Drop(); },
       "USER alice\r\n", "ERR Unknown user alice (pop3clnt #", "-ERR who", ""},
      {"PASS -ERR",
       [](ScriptedPeer& p) {
         p.SendLine("+OK").Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice");
         p.SendLine("-ERR [AUTH] Authentication failed.").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\n", "ERR Bad password for user alice (pop3clnt #",
       "-ERR [AUTH] Authentication failed.", ""},
      {"STAT -ERR",
       [](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("-ERR locked").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\n", "", "-ERR locked", ""},
      {"RETR -ERR after one message: the first is still queued",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         p.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("-ERR gone").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n", "", "-ERR gone",
       Record(1, m1.stored)},
      {"DELE -ERR: the message stored is still queued",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         p.Expect("DELE 1").SendLine("-ERR read-only mailbox").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n", "", "-ERR read-only mailbox",
       Record(1, m1.stored)},
      {"dropped in the middle of a message: the part is cut off",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         p.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send("Subject: cut\r\n\r\nhalf a li").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n",
       "ERR Message 2 incomplete, left out of ", "Retrieving msg 2 of 2, 14 bytes", Record(1, m1.stored)},
      {"dropped in the only message: no scratchpad left",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 1 9").Expect("RETR 1").SendLine("+OK").Send("Subject: cut\r\n").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\n", "ERR Message 1 incomplete", "Retrieving msg 1 of 1, 14 bytes", ""},
      {"dropped before the greeting", [](ScriptedPeer& p) { p.Drop(); }, "", "\nConnected (pop3clnt #", "Connected",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    window_.rows.clear();
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer, "");
    Run(peer);
    EXPECT_EQ(peer.Transcript(), c.transcript);
    EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(LogHas(c.logLine)) << Log();
    }
    ASSERT_FALSE(window_.rows.empty());
    EXPECT_EQ(window_.rows.back(), c.row);
    if (c.pad.empty()) {
      EXPECT_FALSE(Exists(Pad(1)));
      EXPECT_EQ(QueuedText(), "");
    } else {
      EXPECT_EQ(ReadFile(Pad(1)), c.pad);
      EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
    }
    EXPECT_FALSE(LogHas("Error during receive")) << Log();
  }
}

TEST_F(Pop3ClientTest, RefusedAndSilentServers) {
  {
    Configure(ScriptedPeer::UnusedPort(), "");
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 5000));
    EXPECT_TRUE(LogHas("ERR Connect failed.WS_ERR(10061)")) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - can't connect to server");
  }
  TearDown();
  SetUp();
  {
    ScriptedPeer peer(loop_);
    peer.SendLine("+OK").Expect("USER alice").Silence();
    Configure(peer, "");
    fakes_.settings.socketTimeout = 1;
    Run(peer);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 5000));
    EXPECT_TRUE(LogHas("ERR Error during receive.WS_ERR(10060)")) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - error during read");
  }
  TearDown();
  SetUp();
  {
    // No server: nothing is served, the collector stays idle.
    NewServices();
    fakes_.settings.AddPop3User("alice", "alice", "");
    client_ = std::make_unique<CPop3Client>(Services());
    EXPECT_FALSE(client_->Start(&window_));
    EXPECT_FALSE(client_->IsActive());
    EXPECT_TRUE(LogHas("ERR No pop3 server defined in ini file (pop3clnt #"));
    EXPECT_EQ(window_.rows.back(), "!Err - no server defined");
  }
}

// Lines that are neither +OK nor -ERR are passed over (and after RETR
// logged); a server that never answers QUIT times out without an error
// report, and the next account is served all the same.
TEST_F(Pop3ClientTest, NoiseLinesAndASilentQuit) {
  overTcp_ = true;  // the silent QUIT is a socket time-out
  Msg m = MakeMsg("Subject: noisy\n\nbody\n");
  ScriptedPeer peer(loop_);
  peer.SendLine("* welcome").SendLine("+OK ready").Expect("USER alice").SendLine("+OK");
  peer.Expect("PASS pw-alice").SendLine("+OK").Expect("STAT").SendLine("+OK 1 9");
  peer.Expect("RETR 1").SendLine("what?").SendLine("+OK").Send(m.wire).Expect("DELE 1").SendLine("+OK");
  peer.Expect("QUIT").Silence().NextConnection();
  Login(peer, "bob");
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  fakes_.settings.socketTimeout = 1;
  Run(peer);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(window_.Saw("* welcome"));
  EXPECT_TRUE(LogHas("ERR Missing +OK or -ERR for RETR (pop3clnt #")) << Log();
  EXPECT_FALSE(LogHas("Error during receive")) << Log();
  EXPECT_FALSE(LogHas("message collected")) << Log();  // no QUIT reply, no report
  EXPECT_TRUE(LogHas("\nNo messages waiting (pop3clnt #")) << Log();
}

TEST_F(Pop3ClientTest, TwoAccountsMemoNumbersRunOnAndSecondStart) {
  ScriptedPeer peer(loop_);
  Msg a = MakeMsg("Subject: a\n\nfor alice\n"), b1 = MakeMsg("Subject: b1\n\n"), b2 = MakeMsg("Subject: b2\n\nx\n");
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 1 5").Expect("RETR 1").SendLine("+OK").Send(a.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  Login(peer, "bob");
  peer.Expect("STAT").SendLine("+OK 2 5").Expect("RETR 1").SendLine("+OK").Send(b1.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(b2.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  // The second run of the session: fresh scratchpads, numbers go on.
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 1 5").Expect("RETR 1").SendLine("+OK").Send(a.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  Login(peer, "bob");
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 10000));
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive() && peer.Done(); }, 10000)) << peer.Failure();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, a.stored));
  EXPECT_EQ(ReadFile(Pad(2)), Record(2, b1.stored) + Record(3, b2.stored));
  EXPECT_EQ(ReadFile(Pad(3)), Record(4, a.stored));
  EXPECT_FALSE(Exists(Pad(4)));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\nnet " + Pad(2) + " bob 8\nnet " + Pad(3) + " alice 8\n");
}

TEST_F(Pop3ClientTest, LeaveOnServerRemembersAndAgesOut) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  Msg m = MakeMsg("Subject: new\n\nbody\n");
  // Three messages: one seen ten days ago, one seen an hour ago, one new.
  WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"1 old\r\n", now - 10 * 86400}, {"2 recent\r\n", now - 3600},
                                                 {"9 gone\r\n", now - 5}});
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 30");
  peer.Expect("UIDL 1").SendLine("+OK 1 old").Expect("DELE 1").SendLine("+OK");
  peer.Expect("UIDL 2").SendLine("+OK 2 recent");
  peer.Expect("UIDL 3").SendLine("+OK 3 new").Expect("RETR 3").SendLine("+OK").Send(m.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Delete Mail=NO\r\nDelete Old Mail=3\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
  PmlMap ids;
  ASSERT_TRUE(ReadPmlFile(dir_ + "net/alice.pml", ids));
  ASSERT_EQ(ids.size(), 3u);  // the vanished one is forgotten
  EXPECT_EQ(ids["1 old\r\n"], now - 10 * 86400);
  EXPECT_EQ(ids["2 recent\r\n"], now - 3600);
  EXPECT_GE(ids["3 new\r\n"], now);
}

TEST_F(Pop3ClientTest, UidlRefusedFetchesEverythingRemembersNothing) {
  Msg m1 = MakeMsg("a\n"), m2 = MakeMsg("b\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 30");
  peer.Expect("UIDL 1").SendLine("-ERR no").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
  peer.Expect("UIDL 2").SendLine("-ERR no").Expect("RETR 2").SendLine("+OK").Send(m2.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Delete Mail=NO\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored) + Record(2, m2.stored));
  EXPECT_EQ(ReadFile(dir_ + "net/alice.pml"), std::string(4, '\0'));
}

TEST_F(Pop3ClientTest, ConnectionLostBeforeQuitKeepsTheOldRememberedFile) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  PmlMap before{{"1 a\r\n", now - 100}};
  WritePmlFile(dir_ + "net/alice.pml", before);
  std::string old = ReadFile(dir_ + "net/alice.pml");
  Msg m = MakeMsg("x\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 3").Expect("UIDL 1").SendLine("+OK 1 a");
  peer.Expect("UIDL 2").SendLine("+OK 2 b").Expect("RETR 2").SendLine("+OK").Send(m.wire).Expect("QUIT").Drop();
  Configure(peer, "Delete Mail=NO\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(dir_ + "net/alice.pml"), old);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
}

TEST_F(Pop3ClientTest, ScratchpadThatCannotBeCreatedEndsTheAccount) {
  {
    // A symbolic link where the scratchpad would go is never followed: the
    // name counts as taken and the next one is used.
    Msg m = MakeMsg("Subject: x\n\nbody\n");
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 3").Expect("RETR 1").SendLine("+OK").Send(m.wire);
    peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, "");
    ASSERT_EQ(::symlink((dir_ + "elsewhere").c_str(), Pad(1).c_str()), 0);
    Run(peer);
    EXPECT_FALSE(Exists(dir_ + "elsewhere"));
    EXPECT_EQ(ReadFile(Pad(2)), Record(1, m.stored));
    EXPECT_EQ(QueuedText(), "net " + Pad(2) + " alice 8\n");
  }
  TearDown();
  SetUp();
  {
    // No spool folder: nothing can be stored, nothing is fetched.
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 3").Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, "");
    ASSERT_EQ(::rmdir((dir_ + "spool").c_str()), 0);
    Run(peer);
    EXPECT_TRUE(LogHas("ERR Can't create scratchpad file " + Pad(1))) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - can't write scratchpad file");
    EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
  }
}

TEST_F(Pop3ClientTest, ScratchpadThatCannotBeWrittenEndsTheAccount) {
  std::string body;
  for (int i = 0; body.size() < 3 * CPop3Scratchpad::kBufferLimit; ++i) body += "line " + std::to_string(i) + "\n";
  Msg small = MakeMsg("Subject: small\n\nx\n"), big = MakeMsg("Subject: big\n\n" + body);
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 9").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small_limit = saved;
  small_limit.rlim_cur = 32 * 1024;  // the event log stays far below it
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  Run(peer);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("ERR Error writing to import file " + Pad(1))) << Log();
  EXPECT_TRUE(LogHas("ERR Message 2 incomplete, left out of " + Pad(1))) << Log();
  EXPECT_TRUE(LogHas("\n1 message collected (pop3clnt #")) << Log();
  EXPECT_EQ(window_.rows.back(), "!Err - can't write scratchpad file");
  // Message 2 is still on the server, but the run did not collect it.
  EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
}

// Whatever a server sends, what the collector keeps for one reply stays
// bounded: lines that answer nothing, a capability list without end, a
// message count no run could take.
TEST_F(Pop3ClientTest, EndlessPeerInputIsBounded) {
  std::string noise;
  for (int i = 0; i < 101; ++i) noise += "* noise " + std::to_string(i) + "\r\n";
  std::string capa;
  for (int i = 0; i < 1001; ++i) capa += "X-CAP-" + std::to_string(i) + "\r\n";
  std::string fewNoise;
  for (int i = 0; i < 100; ++i) fewNoise += "* noise\r\n";
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    const char* extra;
    std::string log;
    std::string transcript;
  } cases[] = {
      {"a hundred noise lines are passed over",
       [&](ScriptedPeer& p) {
         p.Send(fewNoise).SendLine("+OK ready").Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice");
         p.SendLine("+OK").Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
       },
       "", "\nNo messages waiting (pop3clnt #", "USER alice\r\nPASS pw-alice\r\nSTAT\r\nQUIT\r\n"},
      {"the hundred and first ends the connection",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").Send(noise).Silence();
       },
       "", "ERR The pop3 server sent more than 100 lines that are no reply, connection ended (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\n"},
      {"a capability list past its bound",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("CAPA").SendLine("+OK").Send(capa).SendLine(".").Silence();
       },
       "Pop3 Pipelining=YES\r\n",
       "ERR The pop3 server's capability list passed 1000 lines, connection ended (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nCAPA\r\n"},
      {"a message count past what one run takes",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 4000000000 1").Expect("RETR 1").SendLine("-ERR gone").Drop();
       },
       "", "ERR The pop3 server says 2147483647 messages wait: the first 100000 are collected in this run (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer, c.extra);
    Run(peer);
    EXPECT_TRUE(LogHas(c.log)) << Log();
    EXPECT_EQ(peer.Transcript(), c.transcript);
    client_.reset();
  }
}

TEST_F(Pop3ClientTest, CloseByTheControllerStopsTheRun) {
  ScriptedPeer peer(loop_);
  Msg m1 = MakeMsg("one\n");
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 2 3").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send("partial\r\n").Silence();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return peer.Done(); }, 5000)) << peer.Failure();
  loop_.RunUntil([] { return false; }, 200);
  client_->Close();
  EXPECT_FALSE(client_->IsActive());
  loop_.RunUntil([] { return false; }, 200);
  EXPECT_EQ(peer.Connections(), 1);  // bob's account is not started
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored));
  EXPECT_FALSE(LogHas("Error during receive")) << Log();
}

TEST_F(Pop3ClientTest, PasswordMaskedInTheSocketLog) {
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Socket Logging=smtptx,pop3\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  Run(peer);
  CloseSocketLog();
  std::string log = ReadFile(dir_ + "socket.log");
  EXPECT_NE(log.find("USER alice"), std::string::npos) << log;
  EXPECT_NE(log.find("PASS ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-alice"), std::string::npos) << log;
}

}  // namespace

// Nothing is committed before it is on the to-do list: when the list does
// not take the scratchpad, the connection ends without QUIT (the server
// keeps every message), the remembered-message file stays as it was, the
// scratchpad and its mark go, and the run reports a failed action. When the
// list takes it, the mark was made before the first byte and is cleared by
// the queue itself (never abandoned).
TEST_F(Pop3ClientTest, QueueBeforeCommit) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  Msg m = MakeMsg("Subject: one\n\nbody\n");
  struct Case {
    const char* name;
    std::string settings;
    bool refuse;
  };
  for (const Case& c : {Case{"delete, refused", "", true}, Case{"leave, refused", "Delete Mail=NO\r\n", true},
                        Case{"delete, taken", "", false}, Case{"leave, taken", "Delete Mail=NO\r\n", false}}) {
    SCOPED_TRACE(c.name);
    bool leave = !c.settings.empty();
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 30");
    if (leave) peer.Expect("UIDL 1").SendLine("+OK 1 first");
    peer.Expect("RETR 1").SendLine("+OK").Send(m.wire);
    if (!leave) peer.Expect("DELE 1").SendLine("+OK");
    if (c.refuse)
      peer.Silence();
    else
      peer.Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, c.settings);
    if (leave) WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"7 older\r\n", now - 5}});
    fakes_.importQueue.refuse = c.refuse;
    Run(peer);
    if (c.refuse) {
      // The silent peer sees the connection end: without QUIT.
      ASSERT_TRUE(loop_.RunUntil([&] { return peer.PeerClosed(); }, 5000));
    }
    ASSERT_EQ(fakes_.importQueue.marked.size(), 1u);
    EXPECT_EQ(fakes_.importQueue.marked[0], Pad(1));
    PmlMap ids;
    if (leave) {
      ASSERT_TRUE(ReadPmlFile(dir_ + "net/alice.pml", ids));
    }
    if (c.refuse) {
      EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos) << peer.Transcript();
      EXPECT_FALSE(Exists(Pad(1)));
      EXPECT_EQ(fakes_.importQueue.abandoned, std::vector<std::string>{Pad(1)});
      EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
      if (leave) {
        EXPECT_EQ(ids, (PmlMap{{"7 older\r\n", now - 5}}));
      }
    } else {
      EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
      EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
      EXPECT_TRUE(fakes_.importQueue.abandoned.empty());
      EXPECT_TRUE(fakes_.outcome.failures.empty());
      if (leave) {
        EXPECT_EQ(ids.count("1 first\r\n"), 1u);
      }
    }
    TearDown();
    SetUp();
  }
}

// A message that grows past Pop3 Max Message Size ends the account: what
// came before it is queued and committed, the big one is read to its end
// without being stored and stays on the server.
TEST_F(Pop3ClientTest, MessageOverTheSizeLimitEndsTheAccount) {
  Msg small = MakeMsg("Subject: small\n\nx\n");
  Msg big = MakeMsg("Subject: big\n\n" + std::string(3000, 'y') + "\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 9").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Pop3 Max Message Size=2\r\n");
  Run(peer);
  EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("ERR Message 2 is larger than 2 KB (Pop3 Max Message Size), collection of alice ended")) << Log();
  EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
}

// ---------------------------------------------------------------------------
// Pipelining: with a server that lists PIPELINING, the commands of the
// transaction go out ahead of their replies, and everything else stays as in
// the one-at-a-time dialogue.

namespace {

// A server's side of the dialogue after the login, the same for both runs;
// `pipelined` says whether it answers CAPA with PIPELINING.
using Script = std::function<void(ScriptedPeer&)>;

struct RunResult {
  std::string transcript;  // without the CAPA line
  std::string pad;
  std::string queued;
  std::string pml;
  std::vector<std::string> rows;
  std::vector<std::string> failures;
};

}  // namespace

class Pop3PipelineTest : public Pop3ClientTest {
 protected:
  // One run against a scripted server. capa: "" (no CAPA sent: pipelining
  // off), "-ERR", or the capability lines.
  RunResult RunOnce(const Script& script, const std::string& settings, const std::string& capa, size_t chunk) {
    ScriptedPeer peer(loop_);
    Login(peer);
    if (!capa.empty()) {
      peer.Expect("CAPA");
      if (capa == "-ERR")
        peer.SendLine("-ERR unknown command");
      else
        peer.Send("+OK Capability list follows\r\n" + capa + ".\r\n");
    }
    script(peer);
    if (chunk) peer.SetChunking(chunk);
    Configure(peer, settings + (capa.empty() ? "" : "Pop3 Pipelining=YES\r\n"));
    window_.rows.clear();
    Run(peer);
    // The server's script may end before the client's commands sent ahead
    // have all arrived: wait until the client has closed.
    EXPECT_TRUE(loop_.RunUntil([&] { return !peer.ConnectionOpen(); }, 5000));
    RunResult r;
    r.transcript = peer.Transcript();
    size_t capaAt = r.transcript.find("CAPA\r\n");
    if (capaAt != std::string::npos) r.transcript.erase(capaAt, 6);
    r.pad = ReadFile(Pad(1));
    r.queued = QueuedText();
    for (size_t at; (at = r.queued.find(dir_)) != std::string::npos;) r.queued.replace(at, dir_.size(), "DIR/");
    r.pml = ReadFile(dir_ + "net/alice.pml");
    r.rows = window_.rows;
    r.failures = fakes_.outcome.failures;
    TearDown();
    SetUp();
    return r;
  }
  static constexpr const char* kPipelining = "USER\r\nUIDL\r\nPIPELINING\r\nTOP\r\n";
};

// The same mailbox, delivered whole, byte by byte, and several replies to
// a read: the pipelined run sends the same commands in the same order and
// writes the same scratchpad, rows and remembered-message file.
TEST_F(Pop3PipelineTest, SameDialogueAsOneAtATime) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<Msg> msgs;
  for (int i = 1; i <= 6; ++i)
    msgs.push_back(MakeMsg("Subject: " + std::to_string(i) + "\n\n" + std::string(i * 90, 'a' + i) + "\n..\n"));
  Script deleting = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 6 999");
    for (int i = 1; i <= 6; ++i) {
      p.Expect("RETR " + std::to_string(i)).SendLine("+OK").Send(msgs[i - 1].wire);
      p.Expect("DELE " + std::to_string(i)).SendLine("+OK");
    }
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  // Left on the server: 1 old enough to go, 2 remembered, 3 without an
  // identifier, 4 and 5 new.
  Script leaving = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 5 999");
    p.Expect("UIDL 1").SendLine("+OK 1 old").Expect("DELE 1").SendLine("+OK");
    p.Expect("UIDL 2").SendLine("+OK 2 seen");
    p.Expect("UIDL 3").SendLine("-ERR no id").Expect("RETR 3").SendLine("+OK").Send(msgs[2].wire);
    p.Expect("UIDL 4").SendLine("+OK 4 new").Expect("RETR 4").SendLine("+OK").Send(msgs[3].wire);
    p.Expect("UIDL 5").SendLine("+OK 5 newer").Expect("RETR 5").SendLine("+OK").Send(msgs[4].wire);
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  const std::string leave = "Delete Mail=NO\r\nDelete Old Mail=3\r\n";
  struct Case {
    const char* name;
    Script script;
    std::string settings;
    size_t chunk;
  };
  for (const Case& c : {Case{"deleting", deleting, "", 0}, Case{"deleting, byte by byte", deleting, "", 1},
                        Case{"leaving", leaving, leave, 0}, Case{"leaving, byte by byte", leaving, leave, 1}}) {
    SCOPED_TRACE(c.name);
    auto remembered = [&] {
      if (!c.settings.empty())
        WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"1 old\r\n", now - 9 * 86400}, {"2 seen\r\n", now - 60}});
    };
    remembered();
    RunResult plain = RunOnce(c.script, c.settings, "", c.chunk);
    remembered();
    RunResult withoutCapa = RunOnce(c.script, c.settings, "-ERR", c.chunk);
    remembered();
    RunResult piped = RunOnce(c.script, c.settings, kPipelining, c.chunk);
    ASSERT_NE(plain.pad, "");
    EXPECT_EQ(withoutCapa.transcript, plain.transcript);
    EXPECT_EQ(piped.transcript, plain.transcript);
    EXPECT_EQ(piped.pad, plain.pad);
    EXPECT_EQ(piped.queued, plain.queued);
    EXPECT_EQ(piped.rows, plain.rows);
    EXPECT_EQ(piped.failures, plain.failures);
    // First-seen times are those of each run; the keys are the same.
    EXPECT_EQ(plain.pml.size(), piped.pml.size());
  }
}

// Failures in the middle of a window end the account as without
// pipelining: what was stored is kept and queued; the commands sent ahead
// are the only difference on the wire, and nothing is committed (no QUIT)
// after an error reply or a drop.
TEST_F(Pop3PipelineTest, FailuresInsideAWindow) {
  std::vector<Msg> msgs;
  for (int i = 1; i <= 5; ++i) msgs.push_back(MakeMsg("Subject: " + std::to_string(i) + "\n\nbody\n"));
  auto upTo = [&](ScriptedPeer& p, int n) {
    p.Expect("STAT").SendLine("+OK 5 999");
    for (int i = 1; i < n; ++i) {
      p.Expect("RETR " + std::to_string(i)).SendLine("+OK").Send(msgs[i - 1].wire);
      p.Expect("DELE " + std::to_string(i)).SendLine("+OK");
    }
  };
  Script errorOnThird = [&](ScriptedPeer& p) {
    upTo(p, 3);
    p.Expect("RETR 3").SendLine("-ERR message 3 is gone").Silence();
  };
  Script dropInsideThird = [&](ScriptedPeer& p) {
    upTo(p, 3);
    p.Expect("RETR 3").SendLine("+OK").Send("Subject: 3\r\n\r\nhalf").Drop();
  };
  for (const auto& [name, script] : {std::pair<const char*, Script>{"-ERR to the third RETR", errorOnThird},
                                     std::pair<const char*, Script>{"drop inside the third", dropInsideThird}}) {
    SCOPED_TRACE(name);
    RunResult plain = RunOnce(script, "", "", 0);
    RunResult piped = RunOnce(script, "", kPipelining, 0);
    EXPECT_EQ(plain.transcript, "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\n");
    // Ahead: the rest of the window, never QUIT.
    EXPECT_EQ(piped.transcript.substr(0, plain.transcript.size()), plain.transcript);
    EXPECT_EQ(piped.transcript.find("QUIT"), std::string::npos) << piped.transcript;
    EXPECT_EQ(piped.pad, plain.pad);
    EXPECT_EQ(piped.pad, Record(1, msgs[0].stored) + Record(2, msgs[1].stored));
    EXPECT_EQ(piped.queued, plain.queued);
    EXPECT_EQ(piped.rows, plain.rows);
  }
}

// An account given up in the middle of a window (here: a message over the
// size limit) with the message's DELE already sent: its deletion is undone
// before QUIT, and the deletions of the messages stored are made again, so
// QUIT commits exactly those.
TEST_F(Pop3PipelineTest, GivingUpUndoesDeletionsSentAhead) {
  Msg small = MakeMsg("Subject: small\n\nx\n");
  Msg big = MakeMsg("Subject: big\n\n" + std::string(3000, 'y') + "\n");
  Script script = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 3 999");
    p.Expect("RETR 1").SendLine("+OK").Send(small.wire).Expect("DELE 1").SendLine("+OK");
    p.Expect("RETR 2").SendLine("+OK").Send(big.wire).Expect("DELE 2").SendLine("+OK");
    p.Expect("RETR 3").SendLine("+OK").Send(small.wire).Expect("DELE 3").SendLine("+OK");
    p.Expect("RSET").SendLine("+OK").Expect("DELE 1").SendLine("+OK");
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  RunResult piped = RunOnce(script, "Pop3 Max Message Size=2\r\n", kPipelining, 0);
  EXPECT_EQ(piped.transcript,
            "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\n"
            "RSET\r\nDELE 1\r\nQUIT\r\n");
  EXPECT_EQ(piped.pad, Record(1, small.stored));
  EXPECT_EQ(piped.failures, std::vector<std::string>{"POP3"});
}

// Before the server has answered RETR 1, the client has already sent what
// follows it, up to the window; without PIPELINING in the capabilities it
// waits for each reply. (Over the in-memory pair every byte moves in work
// the loop defers, and the manual clock stands still while such work is
// left: the server's pause ends only once the client has sent all it
// would.)
TEST_F(Pop3PipelineTest, CommandsGoAheadOfTheirReplies) {
  Msg m = MakeMsg("Subject: x\n\nbody\n");
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "PIPELINING offered" : "not offered");
    std::string seenBeforeReply;
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("CAPA").Send(std::string("+OK\r\n") + (offered ? "PIPELINING\r\n" : "UIDL\r\n") + ".\r\n");
    peer.Expect("STAT").SendLine("+OK 400 999").Expect("RETR 1");
    // Until everything sent ahead has arrived.
    peer.Pause(300).Call([&] { seenBeforeReply = peer.Transcript(); });
    peer.SendLine("-ERR stop here").Silence();
    Configure(peer, "Pop3 Pipelining=YES\r\n");
    Run(peer);
    size_t from = seenBeforeReply.find("RETR 1\r\n");
    ASSERT_NE(from, std::string::npos);
    std::string ahead = seenBeforeReply.substr(from + 8);
    if (offered) {
      // The window: RETR 1 and what follows it, DELE 1 RETR 2 DELE 2 ...,
      // up to 128 commands or 2048 bytes of them, whichever comes first.
      std::string want;
      size_t commands = 1;
      for (int i = 1; commands < 128; ++i) {
        std::string dele = "DELE " + std::to_string(i) + "\r\n", retr = "RETR " + std::to_string(i + 1) + "\r\n";
        if (want.size() + dele.size() > 2048 - 8) break;
        want += dele;
        if (++commands == 128 || want.size() + retr.size() > 2048 - 8) break;
        want += retr;
        ++commands;
      }
      EXPECT_EQ(ahead, want);
    } else {
      EXPECT_EQ(ahead, "");
    }
    TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------------------
// TLS: implicit from the first byte, or after STLS.

namespace {

using sktest::Pki;

// A POP3 server's greeting over TLS: TLS from the first byte, or the
// greeting in the clear and TLS after the reply to STLS.
void TlsGreeting(ScriptedPeer& p, bool implicit, const std::string& chain = "",
                 const std::string& stlsReply = "+OK Begin TLS") {
  if (implicit) p.StartTls(chain);
  p.SendLine("+OK TLS test server ready");
  if (!implicit) p.Expect("STLS").SendLine(stlsReply).StartTls(chain);
}

class Pop3TlsTest : public Pop3ClientTest {
 protected:
  Pop3TlsTest() { overTcp_ = true; }
  void SetUp() override {
    Pop3ClientTest::SetUp();
    ASSERT_FALSE(Pki().dir.empty());
  }
  std::string TlsSettings(const std::string& mode) {
    return "Pop3 TLS=" + mode + "\r\nTLS CA File=" + Pki().caFile + "\r\n";
  }
};

TEST_F(Pop3TlsTest, CollectsOverTlsAfterStlsOrFromTheFirstByte) {
  Msg m = MakeMsg("Subject: secret\n\n.dotted line\nbody\n");
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "STLS");
    TearDown();
    SetUp();
    ScriptedPeer server(loop_);
    TlsGreeting(server, implicit, "", "+OK Begin TLS negotiation now.");
    server.Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice").SendLine("+OK Logged in.");
    server.Expect("STAT").SendLine("+OK 1 40").Expect("RETR 1").SendLine("+OK 40 octets").Send(m.wire);
    server.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK Logging out.");
    Configure(server, TlsSettings(implicit ? "implicit" : "STARTTLS") + "Socket Logging=POP3\r\n");
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    Run(server);
    EXPECT_TRUE(server.Secured());
    CloseSocketLog();
    EXPECT_EQ(server.Transcript(), std::string(implicit ? "" : "STLS\r\n") +
                                       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
    EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
    EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
    EXPECT_TRUE(fakes_.outcome.failures.empty());
    EXPECT_TRUE(LogHas("TLS: TLSv1.3, ")) << Log();
    EXPECT_TRUE(LogHas("O=Skylark tests")) << Log();
    std::string log = ReadFile(dir_ + "socket.log");
    EXPECT_NE(log.find(" - TLS("), std::string::npos);
    EXPECT_NE(log.find("PASS ********"), std::string::npos);
    EXPECT_EQ(log.find("pw-alice"), std::string::npos);
    EXPECT_NE(log.find("RETR 1"), std::string::npos);
  }
}

// Each account has a connection of its own, and each connection its own
// TLS: nothing of the first one's is left under the second.
TEST_F(Pop3TlsTest, EveryAccountGetsAFreshTlsConnection) {
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "STLS");
    TearDown();
    SetUp();
    ScriptedPeer server(loop_);
    for (const std::string user : {"alice", "bob"}) {
      if (user != "alice") server.NextConnection();
      TlsGreeting(server, implicit);
      server.Expect("USER " + user).SendLine("+OK").Expect("PASS pw-" + user).SendLine("+OK");
      server.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
    }
    Configure(server, TlsSettings(implicit ? "IMPLICIT" : "STARTTLS"), {{"alice", "alice"}, {"bob", "bob"}});
    Run(server);
    EXPECT_EQ(server.Connections(), 2);
    std::string one = implicit ? "" : "STLS\r\n";
    EXPECT_EQ(server.Transcript(), one + "USER alice\r\nPASS pw-alice\r\nSTAT\r\nQUIT\r\n" + one +
                                       "USER bob\r\nPASS pw-bob\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(fakes_.outcome.failures.empty()) << Log();
  }
}

TEST_F(Pop3TlsTest, NamedTlsFailures) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(ScriptedPeer&)> plain;  // a plain script, or
    std::string chain;                         // TLS with this chain
    std::string extra;                         // further settings
    std::string logLine;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"STLS refused", "STARTTLS",
       [](ScriptedPeer& p) { p.SendLine("+OK ready").Expect("STLS").SendLine("-ERR Unknown command.").Drop(); }, "",
       "", "does not do STLS, which Pop3 TLS=STARTTLS requires: -ERR Unknown command.", "!Err - server refused STLS"},
      {"a command behind the STLS reply", "STARTTLS",
       [](ScriptedPeer& p) {
         p.SendLine("+OK ready").Expect("STLS").Send("+OK Begin TLS\r\n+OK injected\r\n").Pause(300).Drop();
       },
       "", "", "14 bytes the pop3 server sent after its STLS reply were discarded", "!Err - TLS: handshake failed"},
      {"implicit TLS to a plain server", "IMPLICIT", [](ScriptedPeer& p) { p.SendLine("+OK ready").Pause(2000).Drop(); },
       "", "", "TLS with pop3 server 127.0.0.1 failed: TLS handshake failed: ", "!Err - TLS: handshake failed"},
      {"expired certificate", "IMPLICIT", nullptr, Pki().expiredChain, "",
       "failed: certificate has expired (depth 0, CN=pop.test,O=Skylark tests)", "!Err - TLS: certificate expired"},
      {"unknown issuer", "STARTTLS", nullptr, Pki().chain, "TLS CA File=" + Pki().otherCaFile + "\r\n",
       "failed: unable to get local issuer certificate", "!Err - TLS: unknown issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    window_.rows.clear();
    ScriptedPeer peer(loop_);
    if (c.plain)
      c.plain(peer);
    else
      TlsGreeting(peer, c.mode == "IMPLICIT", c.chain);
    // The first key found wins: the case's own CA file comes first.
    Configure(peer, c.extra + TlsSettings(c.mode));
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 10000)) << Log();
    EXPECT_TRUE(LogHas(c.logLine)) << Log();
    ASSERT_FALSE(window_.rows.empty());
    EXPECT_EQ(window_.rows.back(), c.row);
    EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
    // Never a fall back to plain text: the account stays unsaid.
    std::string sent = peer.Transcript();
    EXPECT_EQ(sent.find("USER"), std::string::npos);
    EXPECT_FALSE(Exists(Pad(1)));
    if (c.plain && c.mode == "STARTTLS" && sent.size() > 6) {
      // What followed STLS was our handshake, nothing in the clear.
      EXPECT_EQ(sent.substr(0, 7), std::string("STLS\r\n\x16", 7));
    }
  }
}

TEST_F(Pop3TlsTest, AnUnknownModeIsRefusedNotTakenAsPlain) {
  ScriptedPeer peer(loop_);
  Configure(peer, "Pop3 TLS=YES\r\n");
  EXPECT_FALSE(client_->Start(&window_));
  EXPECT_FALSE(client_->IsActive());
  EXPECT_TRUE(LogHas("Pop3 TLS=YES is not NONE, STARTTLS or IMPLICIT")) << Log();
  EXPECT_EQ(window_.rows.back(), "!Err - bad Pop3 TLS setting");
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 0);
}

// The settings by themselves: the words, the check and the CA file, and the
// port when none is given.
TEST(TlsSettings, ModesCheckCaFileAndPorts) {
  struct Case {
    std::map<std::string, std::string> values;
    bool valid;
    TlsMode mode;
    bool verify;
    std::string caFile;
  };
  const std::vector<Case> cases = {
      {{}, true, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "NONE"}}, true, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "starttls"}}, true, TlsMode::kStartTls, true, ""},
      {{{"Pop3 TLS", " Implicit "}, {"TLS Verify", "NO"}}, true, TlsMode::kImplicit, false, ""},
      {{{"Smtp TLS", "IMPLICIT"}, {"TLS CA File", "/etc/ca.pem"}}, true, TlsMode::kNone, true, "/etc/ca.pem"},
      {{{"Pop3 TLS", "YES"}}, false, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "STLS"}}, false, TlsMode::kNone, true, ""},
  };
  for (const Case& c : cases) {
    sktest::FakeSettings s;
    s.values.insert(c.values.begin(), c.values.end());
    TlsSetting t = ReadTlsSetting(s, "Pop3");
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.begin()->second);
    EXPECT_EQ(t.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(t.options.mode, c.mode);
    } else {
      EXPECT_EQ(t.badValue, c.values.at("Pop3 TLS"));
    }
    EXPECT_EQ(t.options.verify, c.verify);
    EXPECT_EQ(t.options.caFile, c.caFile);
  }
  // Absent (read as 0) or out of range: the port for the mode.
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kImplicit, 110, 995), 995);
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kStartTls, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kNone, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(-5, TlsMode::kNone, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(70000, TlsMode::kImplicit, 119, 563), 563);
  EXPECT_EQ(TlsConnectPort(10995, TlsMode::kImplicit, 110, 995), 10995);
  EXPECT_EQ(TlsConnectPort(110, TlsMode::kImplicit, 110, 995), 110);
}

}  // namespace

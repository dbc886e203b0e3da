// The SMTP sender against scripted peers on loopback, inside the test's own
// event loop: the exact bytes it sends (commands, header block, message
// file, end of data), its replies to exact byte-level cases a real server
// will not produce (multi-line and over-long replies, a silent server, a
// connection dropped in the data), the routes and their fallbacks over a
// record cache filled by the test, local copies, and what reaches the
// success log, the delivery list and the event log.
#include "mail/smtpclnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Internet.h"
#include "base/statuswnd.h"
#include "mail/mailhdr.h"
#include "mail/smtpproto.h"
#include "net/socketlog.h"
#include "net/dnsmx.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/scripted_peer.h"
#include "support/testpki.h"

namespace {

using sktest::ReadFile;
using sktest::Exists;

using sktest::ScriptedPeer;

std::string Host() {
  char host[64];
  CInternetApp::GetLocalHostName(host, sizeof host);
  return host;
}

// What the sender hands back to the application, recorded.
class FakeResults : public CSmtpClient::Results {
 public:
  std::string UserName() override { return "joe"; }
  void WriteSuccess(const std::string& file, const std::string& tag) override {
    successes.push_back(tag + " " + file);
  }
  bool AddDelivery(const std::string& path, const std::string& address) override {
    deliveries.push_back(address + " " + path);
    return true;
  }
  std::vector<std::string> successes;
  std::vector<std::string> deliveries;
};

using FakeOutcome = sktest::FakeOutcome;

// The sender's row, and its copy timer run the way the controller runs it.
class CopyTimerWindow : public CStatusWindow {
 public:
  explicit CopyTimerWindow(platform::EventLoop& loop) : loop_(loop) {}
  ~CopyTimerWindow() override { loop_.KillTimers(this); }
  void SetRowText(StatusRow row, const std::string& text) override {
    if (row == StatusRow::SmtpTx) rows.push_back(text);
  }
  void SetRowMessage(StatusRow row, unsigned id) override {
    if (row == StatusRow::SmtpTx) rows.push_back(App().MessageText(id));
  }
  void StartSenderTimer() override {
    ++timerStarts;
    loop_.SetTimer(this, 3, 10, [this] {
      loop_.KillTimer(this, 3);
      ++slices;
      client->LocalCopySlice();
      if (client->CopyInProgress()) StartSenderTimer();
    });
  }
  void StopSenderTimer() override { loop_.KillTimer(this, 3); }
  bool Saw(const std::string& text) const {
    for (const auto& r : rows)
      if (r == text) return true;
    return false;
  }
  CSmtpClient* client = nullptr;
  std::vector<std::string> rows;
  int timerStarts = 0;
  int slices = 0;

 private:
  platform::EventLoop& loop_;
};

// The Date line of a transcript, checked for its form and replaced by a
// fixed text so that the rest compares byte for byte.
std::string FixDate(const std::string& transcript) {
  static const std::regex date("Date: (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                               "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000(\r?\n)");
  return std::regex_replace(transcript, date, "Date: DATE$1");
}

class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
    DnsCacheClear();
    SetDnsRetryInterval(200);
    char tmpl[] = "/tmp/sk_smtp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
  }
  void TearDown() override {
    if (HasFailure() && app_) std::fprintf(stderr, "--- event log\n%s", Log().c_str());
    client_.reset();
    app_.reset();
    DnsCacheClear();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Settings for the sender; the gateway is 127.0.0.1 unless extra says,
  // and the dialogue is the one-at-a-time one (HELO, no command sent
  // ahead) unless extra sets `Smtp Pipelining`.
  void Configure(uint16_t port, const std::string& extra = "") {
    client_.reset();
    app_.reset();
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_
                                         << "\r\n[service net]\r\nSpool Path=" << dir_
                                         << "spool/\r\nNext Temp File=0\r\nNext Message Id=7\r\n"
                                         << "Email Address=joe.bloggs@lab.test\r\nSmtp Client Socket=" << port
                                         << "\r\n"
                                         << extra
                                         << (extra.find("Smtp Pipelining=") == std::string::npos
                                                 ? "\r\nSmtp Pipelining=NO\r\n"
                                                 : "");
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    app_->ReadSocketTimeout();
    // A new log for each configuration, as the application's file was.
    log_ = sktest::FakeEventLog();
    ClientServices s = app_->Services();
    s.log = &log_;
    s.outcome = &outcome_;
    client_ = std::make_unique<CSmtpClient>(s, &results_);
    window_.client = client_.get();
  }

  // A message file in wire form; returns its path.
  std::string PutFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + name, std::ios::binary) << text;
    return dir_ + name;
  }

  COutgoingMail* Queue(const std::string& tag, const std::string& to, const std::string& subject,
                       const std::string& file, const std::vector<std::string>& cc = {}) {
    COutgoingMail* m = client_->QueueMessage(tag, to, 0, subject, file);
    for (const auto& c : cc) m->AddRecipient(c);
    return m;
  }

  // Starts the sender and turns the loop until it is idle and every peer
  // has played its script.
  void Run(std::vector<ScriptedPeer*> peers, int timeoutMs = 10000) {
    client_->Start(&window_);
    auto done = [&] {
      if (!client_->IsIdle()) return false;
      for (ScriptedPeer* p : peers)
        if (!p->Done() && p->Failure().empty()) return false;
      return true;
    };
    ASSERT_TRUE(loop_.RunUntil(done, timeoutMs)) << "idle " << client_->IsIdle();
    for (ScriptedPeer* p : peers) EXPECT_EQ(p->Failure(), "");
  }

  // The header block the sender writes for message m (Date fixed).
  std::string Block(const COutgoingMail& m) {
    MailHeaderValues v{"DATE", m.Id(), Host(), m.FirstRecipient(), m.CopyRecipients(), m.Subject()};
    return MailHeaderBlock(v, "\r\n");
  }

  std::string Log() { return log_.Text(); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The server's side of one message after its greeting and HELO: MAIL,
  // the RCPTs given, DATA, the data, and the reply to the end of data.
  static void Transaction(ScriptedPeer& p, const std::vector<std::string>& rcpts,
                          const std::string& endReply = "250 2.0.0 Ok: queued") {
    p.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 2.1.0 Ok");
    for (const auto& r : rcpts) p.Expect("RCPT TO:<" + r + ">").SendLine("250 2.1.5 Ok");
    p.Expect("DATA").SendLine("354 End data with <CR><LF>.<CR><LF>").ExpectUntil(".").SendLine(endReply);
  }
  static void Greet(ScriptedPeer& p) { p.SendLine("220 mx.test ESMTP").Expect("HELO " + Host()).SendLine("250 mx.test"); }
  static void Bye(ScriptedPeer& p) { p.Expect("QUIT").SendLine("221 2.0.0 Bye").Drop(); }

  std::string Sent(const COutgoingMail& m, const std::string& file, const std::vector<std::string>& rcpts) {
    std::string out = "MAIL FROM:<joe.bloggs@lab.test>\r\n";
    for (const auto& r : rcpts) out += "RCPT TO:<" + r + ">\r\n";
    return out + "DATA\r\n" + Block(m) + ReadFile(file) + "\r\n.\r\n";
  }

  platform::EventLoop loop_;
  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
  std::unique_ptr<CSmtpClient> client_;
  CopyTimerWindow window_{loop_};
  FakeResults results_;
  FakeOutcome outcome_;
  sktest::FakeEventLog log_;
};

// ---------------------------------------------------------------------------
// Through the gateway

TEST_F(SmtpClientTest, GatewayOneTransactionForAllRecipientsBytesExact) {
  ScriptedPeer peer(loop_);
  // A greeting of three lines is answered with one HELO.
  peer.SendLine("220-mx.test ESMTP").SendLine("220-no UCE").SendLine("220 ready");
  peer.Expect("HELO " + Host()).SendLine("250-mx.test").SendLine("250 8BITMIME");
  Transaction(peer, {"r1@a.test", "r2@b.test", "r3@c.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp Send Route=gateway\r\n");
  std::string body = "From: Joe <joe.bloggs@lab.test>\r\n\r\nfirst line\r\n..a doubled period\r\nlast";
  std::string file = PutFile("m1.txt", body);
  COutgoingMail* m = Queue("tag1", "r1@a.test", "Hello", file, {"r2@b.test", "r3@c.test"});
  Run({&peer});

  EXPECT_EQ(FixDate(peer.Transcript()),
            "HELO " + Host() + "\r\n" + Sent(*m, file, {"r1@a.test", "r2@b.test", "r3@c.test"}) + "QUIT\r\n");
  // The file goes out as it is: no period doubled, no line end added
  // before the terminating CR LF "." CR LF.
  EXPECT_NE(peer.Transcript().find("\r\n..a doubled period\r\nlast\r\n.\r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("Message-Id: <QN.00000007."), std::string::npos);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"tag1 " + file});
  EXPECT_TRUE(outcome_.failures.empty());
  EXPECT_EQ(peer.Connections(), 1);
  for (const char* line : {"Connecting to 127.0.0.1 (smtpclnt #", "\nConnected (smtpclnt #",
                           "\nRCPT TO:<r2@b.test> (smtpclnt #", "Sending " /* path follows */,
                           "\nMessage accepted (smtpclnt #", "\nMessage delivered to all recipients OK (smtpclnt #",
                           "\nCalling quit (smtpclnt #"})
    EXPECT_TRUE(LogHas(line)) << line;
  for (const char* row : {"Connecting to 127.0.0.1", "Connected", "Signing on", "Message to r1@a.test",
                          "Message to r3@c.test", "Sending message, 0 bytes", "Message accepted"})
    EXPECT_TRUE(window_.Saw(row)) << row;
  EXPECT_TRUE(client_->IsIdle());
}

TEST_F(SmtpClientTest, TwoMessagesOnOneConnectionTwoSuccessLines) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test"});
  Transaction(peer, {"b@y.test", "c@y.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  // A file that ends in CR LF is followed by an empty line before the ".".
  std::string f1 = PutFile("m1.txt", "Subject-less\r\n\r\nends with a line end\r\n");
  // In wire form already: the line of one period is doubled in the file.
  std::string f2 = PutFile("m2.txt", std::string(5000, 'z') + "\r\n..\r\n" + std::string(3000, 'y'));
  COutgoingMail* m1 = Queue("t1", "a@x.test", "one", f1);
  COutgoingMail* m2 = Queue("t2", "b@y.test", "", f2, {"c@y.test"});
  EXPECT_EQ(m1->IdNumber(), 7u);
  EXPECT_EQ(m2->IdNumber(), 8u);
  Run({&peer});

  EXPECT_EQ(FixDate(peer.Transcript()), "HELO " + Host() + "\r\n" + Sent(*m1, f1, {"a@x.test"}) +
                                            Sent(*m2, f2, {"b@y.test", "c@y.test"}) + "QUIT\r\n");
  EXPECT_NE(peer.Transcript().find("ends with a line end\r\n\r\n.\r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("Subject: \r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("z\r\n..\r\ny"), std::string::npos);
  EXPECT_EQ(results_.successes, (std::vector<std::string>{"t1 " + f1, "t2 " + f2}));
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(LogCount("Calling quit"), 1u);
}

TEST_F(SmtpClientTest, WithoutSmtpBufferTheSameBytes) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp Buffer=0\r\n");
  std::string f = PutFile("m.txt", std::string(7000, 'q') + "\r\nend\r\n");
  COutgoingMail* m = Queue("t", "a@x.test", "s", f);
  Run({&peer});
  EXPECT_EQ(FixDate(peer.Transcript()), "HELO " + Host() + "\r\n" + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
  EXPECT_EQ(results_.successes.size(), 1u);
}

TEST_F(SmtpClientTest, RefusedRecipientInHostModeNextCopyInANewTransaction) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 Ok");
  peer.Expect("RCPT TO:<r1@a.test>").SendLine("250 Ok");
  peer.Expect("RCPT TO:<bad@a.test>").SendLine("550 5.1.1 <bad@a.test>: no such user");
  Bye(peer);
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"r3@a.test"});
  // The next message follows on the same connection.
  Transaction(peer, {"next@a.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string f = PutFile("m.txt", "body\r\n");
  Queue("failed", "r1@a.test", "s", f, {"bad@a.test", "r3@a.test"});
  Queue("ok", "next@a.test", "s", f);
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 2);
  // The message reached not all its recipients: no success line, and the
  // file stays; the next message goes on.
  EXPECT_EQ(results_.successes, std::vector<std::string>{"ok " + f});
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"SMTP"});
  EXPECT_TRUE(LogHas("\nERR 550 5.1.1 <bad@a.test>: no such user (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("550 5.1.1 <bad@a.test>: no such user"));
}

TEST_F(SmtpClientTest, RefusalsOfEveryStepFailTheMessageAndQuit) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string logged;
    bool rowIsReply;  // the row shows the refusal (not after the data)
  };
  const std::vector<Case> cases = {
      {"greeting", [](ScriptedPeer& p) { p.SendLine("554 5.3.2 not now"); }, "554 5.3.2 not now", true},
      {"HELO",
       [](ScriptedPeer& p) { p.SendLine("220 hi").Expect("HELO " + Host()).SendLine("501 5.5.2 bad HELO"); },
       "501 5.5.2 bad HELO", true},
      {"MAIL",
       [](ScriptedPeer& p) {
         Greet(p);
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("553 5.7.1 sender refused");
       },
       "553 5.7.1 sender refused", true},
      {"DATA",
       [](ScriptedPeer& p) {
         Greet(p);
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
         p.Expect("DATA").SendLine("451 4.3.0 try later");
       },
       "451 4.3.0 try later", true},
      {"end of data", [](ScriptedPeer& p) {
         Greet(p);
         Transaction(p, {"a@x.test"}, "550 5.7.1 message content rejected");
       },
       "550 5.7.1 message content rejected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Bye(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Run({&peer});
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 1u);
    EXPECT_TRUE(LogHas("\nERR " + c.logged + " (smtpclnt #"));
    EXPECT_EQ(window_.Saw(c.logged), c.rowIsReply);
    EXPECT_TRUE(Exists(dir_ + "m.txt"));
  }
}

// ---------------------------------------------------------------------------
// Replies a real server does not write

TEST_F(SmtpClientTest, RepliesLongerThanTheRequestBuffer) {
  ScriptedPeer peer(loop_);
  // The long greeting line is cut into pieces; the piece after the cut
  // begins with three digits and a blank, and is still not a reply.
  std::string longLine = "220-" + std::string(249, 'g') + "554 not a reply " + std::string(300, 'h');
  peer.SendLine(longLine).SendLine("220 ready").Expect("HELO " + Host());
  peer.SendLine("250 " + std::string(500, 'e'));
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 " + std::string(249, 'm') + "550 still the same line");
  peer.Expect("RCPT TO:<a@x.test>").SendLine("250 ok").Expect("DATA").SendLine("354 go").ExpectUntil(".");
  peer.SendLine("250 ok");
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_EQ(LogCount("HELO"), 0u);  // nothing of the replies is logged as an error
}

TEST_F(SmtpClientTest, ASilentServerTimesOutAndTheNextMessageGoesOn) {
  platform::ManualClock clock;
  ScriptedPeer peer(loop_);
  peer.SendLine("220 hi").Expect("HELO " + Host()).Silence();
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSocket Timeout=1\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("lost", "a@x.test", "s", f);
  Queue("sent", "b@x.test", "s", f);
  Run({&peer});
  EXPECT_TRUE(LogHas("Error during receive."));
  EXPECT_TRUE(LogHas("10060"));
  EXPECT_TRUE(window_.Saw("!Err - error during read"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"sent " + f});
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

TEST_F(SmtpClientTest, ConnectionDroppedDuringTheDataFailsOnlyThatMessage) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
  peer.Expect("DATA").SendLine("354 go").ExpectUntil("Subject: big").Drop();
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string big = PutFile("big.txt", std::string(4 * 1024 * 1024, 'b'));
  std::string small = PutFile("small.txt", "small\r\n");
  Queue("big", "a@x.test", "big", big);
  Queue("small", "b@x.test", "small", small);
  Run({&peer}, 20000);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"small " + small});
  EXPECT_EQ(outcome_.failures.size(), 1u);
  EXPECT_TRUE(LogHas("Error during send.") || LogHas("Error during receive.")) << Log();
  EXPECT_EQ(peer.Connections(), 2);
}

// ---------------------------------------------------------------------------
// Files

TEST_F(SmtpClientTest, AnUnreadableFileFailsItsMessageBeforeItsEnvelope) {
  // The files of the first and the third message are gone: neither costs a
  // connection or a command, and the others still share one connection.
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Transaction(peer, {"d@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string good = PutFile("good.txt", "x\r\n");
  Queue("missing", "a@x.test", "s", dir_ + "no-such-file.txt", {"c@x.test"});
  Queue("good", "b@x.test", "s", good);
  Queue("gone", "z@x.test", "s", dir_ + "gone.txt", {"y@x.test"});
  Queue("good2", "d@x.test", "s", good);
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Transcript().find("a@x.test"), std::string::npos);
  EXPECT_EQ(peer.Transcript().find("@x.test>\r\nQUIT"), std::string::npos);
  EXPECT_TRUE(LogHas("Can't open message file " + dir_ + "no-such-file.txt (smtpclnt #"));
  EXPECT_TRUE(LogHas("Can't open message file " + dir_ + "gone.txt (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("!Err - Can't open msg file"));
  EXPECT_EQ(results_.successes, (std::vector<std::string>{"good " + good, "good2 " + good}));
  EXPECT_EQ(outcome_.failures.size(), 2u);
}

// ---------------------------------------------------------------------------
// Replies without end

TEST_F(SmtpClientTest, ARepliesBoundsEndTheConnectionAndTheNextMessageGoesOn) {
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(ScriptedPeer&)> script;
  };
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "220-and more of the greeting\r\n";
  std::string ehlo;
  for (int i = 0; i < 400; ++i) ehlo += "250-X-CAPABILITY-" + std::to_string(i) + "\r\n";
  const std::vector<Case> cases = {
      {"a greeting that goes on and on", "", [&](ScriptedPeer& p) { p.Send(lines).Silence(); }},
      {"a MAIL reply line that never ends", "",
       [](ScriptedPeer& p) {
         Greet(p);
         // 260 pieces of 253 bytes: one past the bound, and nothing left
         // unread when the sender gives up (the peer sees a plain close).
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").Send("250 " + std::string(260 * 253 - 4, 'o')).Silence();
       }},
      {"an EHLO list without end", "Smtp Auth User=joe\r\nSmtp Auth Password=pw\r\nSmtp Auth Plaintext=YES\r\n",
       [&](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).Send("250-mail.test\r\n" + ehlo).Silence();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    peer.NextConnection();
    if (c.extra.empty()) {
      Greet(peer);
      Transaction(peer, {"b@x.test"});
    } else {
      peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN");
      peer.ExpectAny().SendLine("235 ok");
      Transaction(peer, {"b@x.test"});
    }
    Bye(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n" + c.extra);
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("lost", "a@x.test", "s", f);
    Queue("sent", "b@x.test", "s", f);
    Run({&peer});
    EXPECT_TRUE(LogHas("127.0.0.1 sent a reply of more than 256 lines or 65536 bytes: the connection is ended"));
    EXPECT_TRUE(window_.Saw("!Err - reply too long"));
    EXPECT_EQ(results_.successes, std::vector<std::string>{"sent " + f});
    EXPECT_EQ(outcome_.failures.size(), 1u);
    EXPECT_EQ(peer.Connections(), 2);
  }
}

// ---------------------------------------------------------------------------
// Local copies

TEST_F(SmtpClientTest, TheSelfCopyIsFiledLocallyAndTheFirstRecipientStillSent) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  // The first recipient is the user himself: sent all the same. His copy
  // recipient entry is filed locally instead of sent.
  Transaction(peer, {"joe@lab.test", "ann@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string body = "From: joe\r\n\r\nline one\r\n\r\nbare\rCR\r\n";
  std::string f = PutFile("m.txt", body);
  COutgoingMail* m = Queue("t", "joe@lab.test", "to myself", f, {"joe@lab.test", "ann@x.test"});
  Run({&peer});
  EXPECT_EQ(FixDate(peer.Transcript()),
            "HELO " + Host() + "\r\n" + Sent(*m, f, {"joe@lab.test", "ann@x.test"}) + "QUIT\r\n");
  ASSERT_EQ(results_.deliveries.size(), 1u);
  std::string copy = results_.deliveries[0].substr(results_.deliveries[0].find(' ') + 1);
  EXPECT_EQ(results_.deliveries[0], "joe@lab.test " + copy);
  EXPECT_TRUE(std::regex_match(copy, std::regex(dir_ + "spool/smtp[0-9]{4}\\.dat"))) << copy;
  // The header block with line feeds, then the file without its CRs.
  std::string want = Block(*m);
  std::string lf;
  for (char ch : want + body)
    if (ch != '\r') lf += ch;
  EXPECT_EQ(FixDate(ReadFile(copy)), FixDate(lf));
  EXPECT_NE(ReadFile(copy).find("Date: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(LogHas("Copying " + f + " to joe.bloggs@lab.test (smtpclnt #"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
  EXPECT_GE(window_.timerStarts, 1);
}

TEST_F(SmtpClientTest, SendToSelfSendsTheCopyLikeAnyOther) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test", "joe@lab.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSend To Self=YES\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"), {"joe@lab.test"});
  Run({&peer});
  EXPECT_TRUE(results_.deliveries.empty());
  EXPECT_EQ(results_.successes.size(), 1u);
}

// ---------------------------------------------------------------------------
// Mail exchangers, from a record cache the test fills

void CacheMx(const std::string& domain, const std::string& exchange, uint16_t pref, const char* ip) {
  DnsRecord mx;
  mx.type = kDnsTypeMX;
  mx.owner = domain;
  mx.preference = pref;
  mx.target = exchange;
  DnsCacheAdd(mx);
  if (ip) {
    DnsRecord a;
    a.type = kDnsTypeA;
    a.owner = exchange;
    ParseDottedAddress(ip, &a.address);
    DnsCacheAdd(a);
  }
}

std::string UnusedNameServer() { return "127.0.0.1:" + std::to_string(ScriptedPeer::UnusedPort()); }

// The scripted servers of these tests are mail exchangers on loopback.
const std::string kLoopbackExchangers = "Smtp Allow Loopback Exchangers=YES\r\n";

TEST_F(SmtpClientTest, MxModeOneConnectionPerRecipientAndTheSelfCopyBetween) {
  ScriptedPeer peer(loop_);
  for (const char* r : {"a@one.test", "b@one.test", "c@two.test"}) {
    if (peer.Connections() || r[0] != 'a') peer.NextConnection();
    Greet(peer);
    Transaction(peer, {r});
    Bye(peer);
  }
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // A dead first exchanger (nothing listens on 127.0.0.2) is passed over.
  CacheMx("one.test", "dead.one.test", 5, "127.0.0.2");
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("t", "a@one.test", "s", f, {"b@one.test", "joe@lab.test", "c@two.test"});
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 3);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});  // one line, after the last
  EXPECT_EQ(results_.deliveries.size(), 1u);
  EXPECT_EQ(LogCount("Connecting to dead.one.test"), 2u);
  EXPECT_EQ(LogCount("Connecting to mx.one.test"), 2u);
  EXPECT_EQ(LogCount("Connecting to mx.two.test"), 1u);
  EXPECT_FALSE(LogHas("Can't connect"));
}

TEST_F(SmtpClientTest, OwnAddressesOnlyAreTriedNotIgnored) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@host.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // An address record for the name itself, as an earlier answer left it.
  DnsRecord a;
  a.type = kDnsTypeA;
  a.owner = "host.test";
  ParseDottedAddress("127.0.0.1", &a.address);
  DnsCacheAdd(a);
  Queue("t", "a@host.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Connecting to host.test (smtpclnt #"));
}

TEST_F(SmtpClientTest, ExchangersWithoutAddressesNeverMeanTheDomainItself) {
  // localhost is in /etc/hosts: were the sender to fall back to the
  // domain's own address, the peer would see a connection.
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx("localhost", "ghost.exchange.test", 10, nullptr);
  Queue("t", "a@localhost", "s", PutFile("m.txt", "x\r\n"));
  Run({});
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_FALSE(LogHas("trying direct"));
  EXPECT_TRUE(LogHas("Can't connect to smtp server."));
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

TEST_F(SmtpClientTest, AnAddressWithoutDomainGoesToTheLocalHostsExchangers) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"postmaster"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx(Host(), "mx.local.test", 10, "127.0.0.1");
  Queue("t", "postmaster", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
}

TEST_F(SmtpClientTest, MissingFilesInMxModeCostNoLookupOrConnection) {
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  // (The tag is appended to: GCC 12's Release build warns, wrongly, about
  // overlap in "t" + std::string.)
  for (int i = 0; i < 50; ++i)
    Queue(std::string("t").append(std::to_string(i)), "a@one.test", "s", dir_ + "nothing.txt", {"b@one.test"});
  Run({});
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(LogCount("Can't open message file"), 50u);
  EXPECT_FALSE(LogHas("Connecting to"));
  EXPECT_EQ(outcome_.failures.size(), 50u);
}

// Addresses no other domain's mail host can have: the exchanger is refused
// with a line that says why, and nothing connects there (the scripted
// server on 127.0.0.1 would take the mail, as the local listener would).
TEST_F(SmtpClientTest, ExchangersAtAddressesOfNoMailHostAreRefused) {
  struct Case {
    const char* address;
    bool allowLoopback;
    const char* kind;
  } cases[] = {
      {"0.0.0.0", true, "this-host"},        {"0.0.0.0", false, "this-host"},
      {"127.0.0.1", false, "loopback"},      {"127.9.8.7", false, "loopback"},
      {"169.254.7.7", true, "link-local"},   {"224.0.0.251", true, "multicast"},
      {"255.255.255.255", true, "broadcast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.allowLoopback ? " allowing loopback" : ""));
    ScriptedPeer peer(loop_);
    Greet(peer);
    Transaction(peer, {"a@far.test"});
    Bye(peer);
    Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                               (c.allowLoopback ? kLoopbackExchangers : std::string()));
    outcome_ = FakeOutcome();
    results_ = FakeResults();
    window_.rows.clear();
    DnsCacheClear();
    CacheMx("far.test", "mx.far.test", 10, c.address);
    Queue("t", "a@far.test", "s", PutFile("m.txt", "x\r\n"));
    Run({});
    loop_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_TRUE(LogHas(std::string("\nERR Mail exchanger mx.far.test for far.test is at ") + c.address + ", a " +
                       c.kind + " address: no mail is sent there (smtpclnt #"));
    EXPECT_FALSE(LogHas("Connecting to mx.far.test"));
    EXPECT_TRUE(window_.Saw("!Err - exchanger address refused"));
    EXPECT_TRUE(LogHas("Can't connect to smtp server."));
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 1u);
  }
}

TEST_F(SmtpClientTest, ARefusedExchangerIsPassedOverForTheNext) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  CacheMx("one.test", "zero.one.test", 5, "0.0.0.0");
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Mail exchanger zero.one.test for one.test is at 0.0.0.0, a this-host address"));
  EXPECT_TRUE(LogHas("Connecting to mx.one.test (smtpclnt #"));
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(SmtpClientTest, AtMostTenAddressesAreTriedForOneRecipient) {
  // Thirty dead exchangers (nothing listens on 127.0.1.x at the port), as
  // an answer naming hundreds would leave: ten are tried, then the
  // recipient fails and the next message goes on.
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@two.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  for (int i = 1; i <= 30; ++i) {
    std::string ip = "127.0.1." + std::to_string(i);
    CacheMx("many.test", "mx" + std::to_string(i) + ".many.test", uint16_t(i), ip.c_str());
  }
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("many", "a@many.test", "s", f);
  Queue("two", "b@two.test", "s", f);
  Run({&peer});
  EXPECT_EQ(LogCount("Connecting to mx"), 11u);  // ten of many.test, one of two.test
  EXPECT_TRUE(LogHas("Connecting to mx10.many.test (smtpclnt #"));
  EXPECT_FALSE(LogHas("Connecting to mx11.many.test"));
  EXPECT_TRUE(LogHas("10 addresses of the mail exchangers for many.test tried: no more are"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"two " + f});
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

// A name server that knows no mail exchanger: each query is answered for
// its own question with no records (NODATA).
class NoDataNameServer {
 public:
  explicit NoDataNameServer(platform::EventLoop& loop) : loop_(loop) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    loop_.WatchFd(fd_, POLLIN, [this](short) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) return;
      buf[2] = 0x81;  // a response; the question and its count stay, no records
      buf[3] = 0x80;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
  ~NoDataNameServer() {
    loop_.UnwatchFd(fd_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::EventLoop& loop_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A domain without exchangers takes mail at its own address: checked the
// same way before anything connects there.
TEST_F(SmtpClientTest, TheDomainsOwnAddressIsCheckedLikeAnExchangers) {
  struct Case {
    const char* domain;
    bool allowLoopback;
    const char* refused;  // the address and kind in the log line, or none: delivered
  } cases[] = {
      {"localhost", false, "127.0.0.1, a loopback"},
      {"0.0.0.0", true, "0.0.0.0, a this-host"},
      {"localhost", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + (c.allowLoopback ? " allowing loopback" : ""));
    NoDataNameServer ns(loop_);
    ScriptedPeer peer(loop_);
    std::string rcpt = std::string("a@") + c.domain;
    Greet(peer);
    Transaction(peer, {rcpt});
    Bye(peer);
    Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + ns.Address() + "\r\n" +
                               (c.allowLoopback ? kLoopbackExchangers : std::string()));
    outcome_ = FakeOutcome();
    results_ = FakeResults();
    DnsCacheClear();
    Queue("t", rcpt, "s", PutFile("m.txt", "x\r\n"));
    Run(c.refused ? std::vector<ScriptedPeer*>{} : std::vector<ScriptedPeer*>{&peer});
    EXPECT_TRUE(LogHas(std::string("No MX records for ") + c.domain + ", trying direct"));
    if (c.refused) {
      loop_.RunUntil([] { return false; }, 50);
      EXPECT_EQ(peer.Connections(), 0);
      EXPECT_TRUE(LogHas(std::string("Mail exchanger ") + c.domain + " for " + c.domain + " is at " + c.refused +
                         " address: no mail is sent there"));
      EXPECT_EQ(outcome_.failures.size(), 1u);
    } else {
      EXPECT_EQ(results_.successes.size(), 1u);
      EXPECT_EQ(peer.Connections(), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Fallbacks

TEST_F(SmtpClientTest, GatewayFirstRefusedFallsBackToTheExchangers) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  // Nothing listens on 127.0.0.3 at the peer's port: refused.
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.3\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_FALSE(LogHas("Connection failed, trying alternative route."));
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.3 (smtpclnt #"));
  EXPECT_TRUE(LogHas("Connecting to mx.one.test (smtpclnt #"));
}

TEST_F(SmtpClientTest, DirectFirstFailedLookupFallsBackToTheGateway) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@nowhere.test", "b@nowhere.test"});
  Bye(peer);
  // The name server does not answer (nothing listens there).
  Configure(peer.Port(), "Smtp Send Route=DIRECTFIRST\r\nSmtp Mail Gateway=127.0.0.1\r\nName Server Address=" +
                             UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  Queue("t", "a@nowhere.test", "s", PutFile("m.txt", "x\r\n"), {"b@nowhere.test"});
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Connection failed, trying alternative route."));
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.1 (smtpclnt #"));
}

TEST_F(SmtpClientTest, NoRouteLeftFailsTheMessageAndTheNextGoesOn) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@two.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx("one.test", "dead.one.test", 10, "127.0.0.2");
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("dead", "a@one.test", "s", f);
  Queue("live", "b@two.test", "s", f);
  Run({&peer});
  EXPECT_TRUE(LogHas("Can't connect to smtp server."));
  EXPECT_TRUE(LogHas("10061"));
  EXPECT_TRUE(window_.Saw("Connection failed"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"live " + f});
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(SmtpClientTest, RoutesWithoutWhatTheyNeedFailEveryMessageOnce) {
  struct Case {
    std::string settings;
    std::string logged, row;
  };
  const std::vector<Case> cases = {
      {"Smtp Send Route=GATEWAY\r\n", "MAILGATE_ONLY requested but Smtp Mail Gateway not defined",
       "!Err - no gateway specified"},
      {"Smtp Send Route=DIRECT\r\n", "DIRECT_ONLY requested but Name Server Address not defined",
       "!Err - no nameserver specified"},
      {"Smtp Send Route=DIRECT\r\nName Server Address=ns.lab.test\r\n", "Bad Name Server Address setting ns.lab.test",
       "!Err - no nameserver specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(ScriptedPeer::UnusedPort(), c.settings);
    outcome_ = FakeOutcome();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("a", "a@x.test", "s", f);
    Queue("b", "b@x.test", "s", f);
    EXPECT_EQ(client_->Start(&window_), 0);
    EXPECT_TRUE(client_->IsIdle());
    EXPECT_TRUE(LogHas(c.logged));
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
  }
}

TEST_F(SmtpClientTest, NothingQueuedNothingDone) {
  Configure(ScriptedPeer::UnusedPort(), "Smtp Send Route=sideways\r\n");
  EXPECT_EQ(client_->Start(&window_), 1);
  EXPECT_TRUE(client_->IsIdle());
  EXPECT_TRUE(LogHas("Bad Smtp Send Route setting, assuming GATEWAYFIRST"));
}

TEST_F(SmtpClientTest, TheControllersCloseStopsEverything) {
  ScriptedPeer peer(loop_);
  bool reached = false;
  peer.SendLine("220 hi").Expect("HELO " + Host()).Call([&] { reached = true; }).Silence();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("a", "a@x.test", "s", f);
  Queue("b", "b@x.test", "s", f);
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return reached; }, 5000));
  EXPECT_FALSE(client_->IsIdle());
  client_->Close();
  EXPECT_TRUE(client_->IsIdle());
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_TRUE(results_.successes.empty());
  EXPECT_TRUE(Exists(f));
}

// ---------------------------------------------------------------------------
// Login

// The bytes the sender wrote as the socket log shows them: the printable
// column of every Send transfer, each cut to the count of its heading
// (CR LF shows as "..").
std::string LoggedSends(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  std::string line;
  size_t want = 0;
  bool send = false;
  std::string transfer;
  auto flush = [&] {
    if (send) out += transfer.substr(0, want);
    transfer.clear();
    send = false;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(" - Send(");
    if (at == std::string::npos) at = line.find(" - Recv(");
    if (at != std::string::npos) {
      flush();
      send = line.compare(at, 8, " - Send(") == 0;
      want = std::stoul(line.substr(line.find(',', at) + 1));
    } else if (line.size() == 66) {
      transfer += line.substr(50);
    }
  }
  flush();
  return out;
}

// "s3cret pw!" in the stored "$" form: the password is decoded as every
// stored password is.
const char* const kStoredPassword = "$Al5E:L ADK";
const char* const kPassword = "s3cret pw!";

TEST_F(SmtpClientTest, LoginWithPlainOrLoginBytesExactAndMaskedInTheSocketLog) {
  struct Case {
    const char* what;
    std::string offered;                     // the AUTH line of the EHLO reply
    std::vector<std::string> dialogue;       // client line, server reply, ...
    std::string logged;                      // those lines in the socket log
  };
  const std::string plain = SmtpBase64(std::string("\0joe\0", 5) + kPassword);
  const std::vector<Case> cases = {
      {"PLAIN preferred, with its initial response",
       "250-AUTH LOGIN PLAIN",
       {"AUTH PLAIN " + plain, "235 2.7.0 Authentication successful"},
       "AUTH PLAIN ********.."},
      {"LOGIN when only that is offered",
       "250-AUTH=LOGIN",
       {"AUTH LOGIN", "334 VXNlcm5hbWU6", SmtpBase64("joe"), "334 UGFzc3dvcmQ6", SmtpBase64(kPassword),
        "235 2.7.0 Authentication successful"},
       "AUTH LOGIN..********..********.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    peer.SendLine("250-mail.test").SendLine("250-PIPELINING").SendLine(c.offered).SendLine("250 8BITMIME");
    for (size_t i = 0; i + 1 < c.dialogue.size(); i += 2) peer.Expect(c.dialogue[i]).SendLine(c.dialogue[i + 1]);
    Transaction(peer, {"a@x.test"});
    Bye(peer);
    Configure(peer.Port(), std::string("Smtp Mail Gateway=127.0.0.1\r\nSocket Logging=SMTPTX\r\n") +
                               "Smtp Auth User=joe\r\nSmtp Auth Password=" + kStoredPassword +
                               "\r\nSmtp Auth Plaintext=YES\r\n");
    results_ = FakeResults();
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    std::string f = PutFile("m.txt", "x\r\n");
    COutgoingMail* m = Queue("t", "a@x.test", "s", f);
    Run({&peer});
    CloseSocketLog();

    std::string expected = "EHLO " + Host() + "\r\n";
    for (size_t i = 0; i < c.dialogue.size(); i += 2) expected += c.dialogue[i] + "\r\n";
    EXPECT_EQ(FixDate(peer.Transcript()), expected + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
    EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
    EXPECT_TRUE(LogHas("\nLogged in as joe (smtpclnt #"));

    std::string log = ReadFile(dir_ + "socket.log");
    std::string sends = LoggedSends(log);
    EXPECT_NE(sends.find("EHLO " + Host() + ".." + c.logged + "MAIL FROM:<joe.bloggs@lab.test>.."),
              std::string::npos)
        << sends;
    // Neither the password, nor any credential in its encoded form, nor
    // their length.
    for (const std::string& secret : {std::string(kPassword), plain, SmtpBase64(kPassword), SmtpBase64("joe")})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The server's replies are still logged.
    EXPECT_NE(log.find("Recv("), std::string::npos);
  }
}

TEST_F(SmtpClientTest, RefusedLoginFailsTheConnectionAndTheRestOfTheRun) {
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN");
  peer.ExpectAny().SendLine("535 5.7.8 Error: authentication failed: bad password");
  Bye(peer);
  Configure(peer.Port(), std::string("Smtp Mail Gateway=127.0.0.1\r\nSmtp Auth User=joe\r\n") +
                             "Smtp Auth Password=wrong\r\nSmtp Auth Plaintext=YES\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("one", "a@x.test", "s", f, {"b@x.test"});
  Queue("two", "c@x.test", "s", f);
  Run({&peer});
  // One try: the copy recipient and the next message are not tried with
  // the same refused login.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Lines().size(), 3u);  // EHLO, AUTH, QUIT: nothing of the mail
  EXPECT_TRUE(results_.successes.empty());
  EXPECT_EQ(outcome_.failures.size(), 2u);
  EXPECT_TRUE(LogHas("\nERR 535 5.7.8 Error: authentication failed: bad password (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("535 5.7.8 Error: authentication failed: bad password"));
  EXPECT_TRUE(LogHas("Login to 127.0.0.1 refused: the mail left is not sent in this run"));
  EXPECT_TRUE(Exists(f));
}

TEST_F(SmtpClientTest, LoginNotPossibleEndsTheConnectionBeforeAnyCredential) {
  struct Case {
    const char* what;
    std::string extra;   // settings beyond the gateway and the user
    std::function<void(ScriptedPeer&)> script;
    int connections;
    std::string logged;
    std::string row;
  };
  const std::vector<Case> cases = {
      // No TLS and no leave to log in without: nothing is sent at all.
      {"plain text not allowed", "Smtp Auth Password=pw\r\n", [](ScriptedPeer& p) { p.Silence(); }, 0,
       "Smtp Auth User is set but Smtp TLS is NONE: the password is not sent in plain text unless Smtp Auth "
       "Plaintext is YES",
       "!Err - login needs TLS"},
      {"\"NO\" is no leave either", "Smtp Auth Password=pw\r\nSmtp Auth Plaintext=NO\r\n",
       [](ScriptedPeer& p) { p.Silence(); }, 0, "Smtp TLS is NONE", "!Err - login needs TLS"},
      {"no mechanism the sender speaks", "Smtp Auth Password=pw\r\nSmtp Auth Plaintext=YES\r\n",
       [](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 AUTH CRAM-MD5 GSSAPI");
         Bye(p);
         // Nothing was refused: the next message tries again.
         p.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 AUTH CRAM-MD5 GSSAPI");
         Bye(p);
       },
       2, "127.0.0.1 offers no AUTH PLAIN or LOGIN", "!Err - no login offered"},
      {"no AUTH at all", "Smtp Auth Plaintext=YES\r\n",
       [](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 SIZE 1000");
         Bye(p);
         p.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250 mail.test");
         Bye(p);
       },
       2, "127.0.0.1 offers no AUTH PLAIN or LOGIN", "!Err - no login offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp Auth User=joe\r\n" + c.extra);
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Queue("u", "b@x.test", "s", PutFile("m.txt", "x\r\n"));
    // A peer that is never connected to never plays its script.
    Run(c.connections ? std::vector<ScriptedPeer*>{&peer} : std::vector<ScriptedPeer*>{});
    loop_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(peer.Connections(), c.connections);
    for (const std::string& line : peer.Lines()) EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
    EXPECT_TRUE(LogHas(c.logged));
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
  }
}

TEST_F(SmtpClientTest, MailExchangersAreNeverGivenTheLogin) {
  // Straight to the exchanger: a plain greeting, no AUTH, and no refusal
  // for want of TLS either (the login is the gateway's).
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers + "Smtp Auth User=joe\r\nSmtp Auth Password=pw\r\n");
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_FALSE(LogHas("Smtp Auth"));
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(SmtpClientTest, StartTlsRequiredButNotOfferedOrRefusedEndsTheConnectionInPlainText) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string transcript;  // after the EHLO line
    std::string logged;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"not offered",
       [](ScriptedPeer& p) { p.SendLine("250-mail.test").SendLine("250-AUTH PLAIN").SendLine("250 8BITMIME"); },
       "QUIT\r\n", "\nERR 127.0.0.1 does not offer STARTTLS (smtpclnt #", "!Err - no STARTTLS offered"},
      {"offered only as a parameter of another keyword",
       [](ScriptedPeer& p) { p.SendLine("250-mail.test").SendLine("250 X-NOT STARTTLS"); }, "QUIT\r\n",
       "\nERR 127.0.0.1 does not offer STARTTLS (smtpclnt #", "!Err - no STARTTLS offered"},
      {"refused with 454",
       [](ScriptedPeer& p) {
         p.SendLine("250-mail.test").SendLine("250 STARTTLS");
         p.Expect("STARTTLS").SendLine("454 4.7.0 TLS not available due to local problem");
       },
       "STARTTLS\r\nQUIT\r\n",
       "\nERR 127.0.0.1 does not do STARTTLS, which Smtp TLS=STARTTLS requires: 454 4.7.0 TLS not available due "
       "to local problem (smtpclnt #",
       "!Err - server refused STARTTLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    c.script(peer);
    Bye(peer);
    // The next message meets the same server again, and the same refusal.
    peer.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    c.script(peer);
    Bye(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=starttls\r\n");
    outcome_ = FakeOutcome();
    window_.rows.clear();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("t", "a@x.test", "s", f);
    Queue("u", "b@x.test", "s", f);
    Run({&peer});
    std::string once = "EHLO " + Host() + "\r\n" + c.transcript;
    EXPECT_EQ(peer.Transcript(), once + once);
    EXPECT_EQ(LogCount(c.logged), 2u);
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_TRUE(Exists(f));
  }
}

TEST_F(SmtpClientTest, BytesAfterTheStartTlsReplyAreDiscardedAndTheNextConnectionIsPlainAgain) {
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 STARTTLS");
  // The reply and a forged one in the same packet: were the forged one
  // read after the switch, it would pass for the server's word over TLS.
  peer.Expect("STARTTLS").Send("220 2.0.0 Ready to start TLS\r\n250 AUTH PLAIN\r\n");
  // Not a TLS server: what comes next is the client's handshake, and the
  // connection ends under it.
  peer.Pause(1000).Drop();
  // The next message's connection begins in plain text, as any does.
  peer.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
  peer.SendLine("250-mail.test").SendLine("250 STARTTLS").Expect("STARTTLS").SendLine("454 4.7.0 not now");
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=STARTTLS\r\nSocket Logging=SMTPTX\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("t", "a@x.test", "s", f);
  Queue("u", "b@x.test", "s", f);
  Run({&peer});
  CloseSocketLog();

  EXPECT_TRUE(LogHas("\nERR 16 bytes 127.0.0.1 sent after its STARTTLS reply were discarded (smtpclnt #"));
  EXPECT_TRUE(LogHas("\nERR TLS with 127.0.0.1 failed: "));
  EXPECT_TRUE(window_.Saw("!Err - TLS: handshake failed"));
  // After STARTTLS only the handshake went out: no EHLO, no AUTH, no
  // MAIL in plain text.
  const std::string& t = peer.Transcript();
  std::string head = "EHLO " + Host() + "\r\nSTARTTLS\r\n";
  ASSERT_EQ(t.compare(0, head.size(), head), 0) << t;
  EXPECT_EQ(t.substr(head.size(), 2), std::string("\x16\x03", 2));  // a TLS handshake record
  EXPECT_EQ(t.find("MAIL FROM"), std::string::npos);
  std::string second = "EHLO " + Host() + "\r\nSTARTTLS\r\nQUIT\r\n";
  EXPECT_EQ(t.substr(t.size() - second.size()), second);
  EXPECT_EQ(outcome_.failures.size(), 2u);
  // The socket log says what was dropped.
  EXPECT_NE(ReadFile(dir_ + "socket.log").find("Discarded("), std::string::npos);
}

TEST_F(SmtpClientTest, ImplicitTlsThatCannotBeMadeNamesItsReasonAndSendsNothingPlain) {
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(ScriptedPeer&)> script;
    std::string row;
  };
  const std::vector<Case> cases = {
      // A plain server greets at once; the client's first bytes are its
      // handshake, and the greeting is no TLS record.
      {"a plain server", "", [](ScriptedPeer& p) { p.SendLine("220 mail.test ESMTP").Pause(300).Drop(); },
       "!Err - TLS: handshake failed"},
      {"an authority file that cannot be read", "TLS CA File=/nonexistent/ca.pem\r\n",
       [](ScriptedPeer& p) { p.Pause(300).Drop(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=Implicit\r\n" + c.extra);
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Run({&peer});
    EXPECT_TRUE(LogHas("\nERR TLS with 127.0.0.1 failed: "));
    bool rowSeen = false;
    for (const std::string& r : window_.rows) rowSeen |= r.rfind("!Err - TLS: ", 0) == 0;
    EXPECT_TRUE(rowSeen);
    if (!c.row.empty()) {
      EXPECT_TRUE(window_.Saw(c.row));
    }
    EXPECT_EQ(outcome_.failures.size(), 1u);
    // Nothing of the dialogue in plain text.
    EXPECT_EQ(peer.Transcript().find("HELO"), std::string::npos);
    if (!peer.Transcript().empty()) {
      EXPECT_EQ(peer.Transcript()[0], '\x16');
    }
  }
}

TEST_F(SmtpClientTest, AnUnknownTlsWordSendsNothing) {
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=SSL\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
  Queue("u", "b@x.test", "s", PutFile("m.txt", "x\r\n"));
  Run({});
  loop_.RunUntil([] { return false; }, 50);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(LogCount("Bad Smtp TLS setting SSL: no mail is sent"), 1u);
  EXPECT_TRUE(window_.Saw("!Err - bad Smtp TLS setting"));
  EXPECT_EQ(outcome_.failures.size(), 2u);
}

// ---------------------------------------------------------------------------
// Over TLS: the scripted peer switches to TLS as the server.
using sktest::Pki;

TEST_F(SmtpClientTest, StartTlsThenEhloAgainAndLoginOverTlsBytesExact) {
  ASSERT_FALSE(Pki().dir.empty());
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
  // Before TLS the server offers no login; the sender must not decide on
  // what it said then.
  peer.SendLine("250-mail.test").SendLine("250-AUTH LOGIN").SendLine("250 STARTTLS");
  peer.Expect("STARTTLS").SendLine("220 2.0.0 Ready to start TLS").StartTls();
  peer.Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN LOGIN");
  const std::string plain = SmtpAuthPlainCommand("joe", kPassword);
  peer.Expect(plain).SendLine("235 2.7.0 Authentication successful");
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
  peer.Expect("DATA").SendLine("354 go").ExpectUntil(".").SendLine("250 queued");
  peer.Expect("QUIT").SendLine("221 bye").Drop();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=STARTTLS\r\nTLS CA File=" + Pki().caFile +
                             "\r\nSmtp Auth User=joe\r\nSmtp Auth Password=" + kStoredPassword + "\r\n");
  std::string f = PutFile("m.txt", "over TLS\r\n");
  COutgoingMail* m = Queue("t", "a@x.test", "s", f);
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle() && peer.Done(); }, 10000)) << peer.Failure();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(peer.Secured());
  EXPECT_EQ(FixDate(peer.Transcript()), "EHLO " + Host() + "\r\nSTARTTLS\r\nEHLO " + Host() + "\r\n" + plain +
                                            "\r\n" + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
  EXPECT_TRUE(LogHas("\nTLS with 127.0.0.1: TLSv1."));
  EXPECT_TRUE(LogHas("\nLogged in as joe (smtpclnt #"));
}

TEST_F(SmtpClientTest, CertificateRefusalsNameTheirReasonAndShowItShort) {
  ASSERT_FALSE(Pki().dir.empty());
  struct Case {
    const char* what;
    std::string settings;
    std::string chain;
    std::string host;    // the name checked
    std::string reason;  // in the log
    std::string row;
  };
  const std::vector<Case> cases = {
      {"an authority not trusted", "Smtp Mail Gateway=127.0.0.1\r\nTLS CA File=" + Pki().otherCaFile + "\r\n",
       Pki().chain, "127.0.0.1", "unable to get local issuer certificate (depth 0, CN=pop.test",
       "!Err - TLS: unknown issuer"},
      {"expired", "Smtp Mail Gateway=127.0.0.1\r\nTLS CA File=" + Pki().caFile + "\r\n", Pki().expiredChain,
       "127.0.0.1", "certificate has expired (depth 0, CN=pop.test", "!Err - TLS: certificate expired"},
      // A mail exchanger reached at 127.0.0.1 (which the certificate
      // names) must still carry the exchanger's own name.
      {"the exchanger's name",
       "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers +
           "TLS CA File=" + Pki().caFile +
           "\r\n",
       Pki().chain, "mx.one.test", "hostname mismatch (depth 0, CN=pop.test", "!Err - TLS: name mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    // The client gives up inside the handshake.
    peer.StartTls(c.chain).Expect("nothing comes");
    Configure(peer.Port(), "Smtp TLS=IMPLICIT\r\n" + c.settings);
    CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle(); }, 10000));
    EXPECT_TRUE(LogHas("\nERR TLS with " + c.host + " failed: " + c.reason));
    EXPECT_TRUE(window_.Saw(c.row));
    // Not a byte of the dialogue reached the server.
    EXPECT_EQ(peer.Transcript(), "");
    EXPECT_EQ(outcome_.failures.size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Commands sent ahead (pipelining)
//
// A peer that expects a whole group before it answers any of it stalls a
// sender that waits for each reply: these scripts pass only when the group
// went out ahead of its replies. The bytes sent are those of the
// one-at-a-time dialogue, and so are the event log's lines, the rows and
// the success log, compared with a run of the same mail with
// `Smtp Pipelining=NO`.

// The event log's lines of the sender, without their source and line.
std::vector<std::string> SenderLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" (smtpclnt #");
    if (at != std::string::npos) out.push_back(line.substr(0, at));
  }
  return out;
}

void Ehlo(ScriptedPeer& p, bool offered) {
  p.SendLine("220 mx.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mx.test");
  if (offered) p.SendLine("250-PIPELINING");
  p.SendLine("250 8BITMIME");
}

// What one run gave, to compare with another.
struct RunResult {
  std::string transcript;
  std::vector<std::string> lines;
  std::vector<std::string> rows;
  std::vector<std::string> successes;
  size_t failures = 0;
  int connections = 0;
};

class SmtpPipeliningTest : public SmtpClientTest {
 protected:
  // Runs the queue that queue() fills against script, with the setting
  // given.
  RunResult RunWith(const std::string& setting, const std::function<void(ScriptedPeer&)>& script,
                    const std::function<void()>& queue, const std::string& extra = "") {
    ScriptedPeer peer(loop_);
    script(peer);
    Configure(peer.Port(), extra + "Smtp Mail Gateway=127.0.0.1\r\nSmtp Pipelining=" + setting + "\r\n");
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    window_.rows.clear();
    queue();
    Run({&peer});
    return {FixDate(peer.Transcript()), SenderLines(Log()), window_.rows, results_.successes,
            outcome_.failures.size(), peer.Connections()};
  }
  // The rows, less the progress of the data (at most one a second, so as
  // the clock goes).
  static std::vector<std::string> Steps(const std::vector<std::string>& rows) {
    static const std::regex progress("Sending message, [1-9][0-9]* bytes");
    std::vector<std::string> out;
    for (const std::string& r : rows)
      if (!std::regex_match(r, progress)) out.push_back(r);
    return out;
  }
  static void ExpectSame(const RunResult& got, const RunResult& oneAtATime) {
    EXPECT_EQ(got.lines, oneAtATime.lines);
    EXPECT_EQ(Steps(got.rows), Steps(oneAtATime.rows));
    EXPECT_EQ(got.successes, oneAtATime.successes);
    EXPECT_EQ(got.failures, oneAtATime.failures);
  }
  static constexpr const char* kMail = "MAIL FROM:<joe.bloggs@lab.test>";
  // The commands of one group, expected before any reply goes back.
  static void Envelope(ScriptedPeer& p, const std::vector<std::string>& rcpts) {
    p.Expect(kMail);
    for (const auto& r : rcpts) p.Expect("RCPT TO:<" + r + ">");
    p.Expect("DATA");
  }
  // A group, every command of it accepted, the text, and its 250; lead:
  // the reply to the end of the message before, which came with the group.
  static void AheadTransaction(ScriptedPeer& p, const std::vector<std::string>& rcpts, const char* lead = nullptr) {
    Envelope(p, rcpts);
    if (lead) p.SendLine(lead);
    p.SendLine("250 Ok");
    for (size_t i = 0; i < rcpts.size(); ++i) p.SendLine("250 Ok");
    p.SendLine("354 go").ExpectUntil(".").SendLine("250 queued");
  }
  // One at a time: MAIL taken, the recipient refused, QUIT.
  static void RefusedRcpt(ScriptedPeer& p, const std::string& rcpt, const std::string& refusal) {
    Greet(p);
    p.Expect(kMail).SendLine("250 Ok").Expect("RCPT TO:<" + rcpt + ">").SendLine(refusal);
    Bye(p);
    p.NextConnection();
  }
  // The last connection: one message, one at a time or sent ahead.
  static void LastMessage(ScriptedPeer& p, bool ahead, const std::string& rcpt) {
    if (ahead) {
      Ehlo(p, true);
      AheadTransaction(p, {rcpt});
    } else {
      Greet(p);
      Transaction(p, {rcpt});
    }
    Bye(p);
  }
  std::string f1_, f2_;
  COutgoingMail* m1_ = nullptr;
  COutgoingMail* m2_ = nullptr;
  // Two messages: the first to r1 with a copy to r2, the second to r3.
  void QueueTwo() {
    f1_ = PutFile("m1.txt", "From: Joe <joe.bloggs@lab.test>\r\n\r\n..first\r\n");
    f2_ = PutFile("m2.txt", std::string(6000, 's') + "\r\nlast");
    m1_ = Queue("t1", "r1@a.test", "one", f1_, {"r2@a.test"});
    m2_ = Queue("t2", "r3@a.test", "two", f2_);
  }
};

TEST_F(SmtpPipeliningTest, OnOffNotOfferedAndEhloRefusedSendTheSameBytes) {
  auto sent = [&] { return Sent(*m1_, f1_, {"r1@a.test", "r2@a.test"}) + Sent(*m2_, f2_, {"r3@a.test"}); };
  RunResult off = RunWith("NO",
                          [](ScriptedPeer& p) {
                            Greet(p);
                            Transaction(p, {"r1@a.test", "r2@a.test"});
                            Transaction(p, {"r3@a.test"});
                            Bye(p);
                          },
                          [&] { QueueTwo(); });
  EXPECT_EQ(off.transcript, "HELO " + Host() + "\r\n" + sent() + "QUIT\r\n");
  EXPECT_EQ(off.successes, (std::vector<std::string>{"t1 " + f1_, "t2 " + f2_}));

  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string greeting;  // what the sender said before its first MAIL
  };
  const std::vector<Case> cases = {
      {"offered: MAIL, RCPTs and DATA in one group; the text, its end and the next envelope in the next",
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 2.1.0 Ok").SendLine("250 2.1.5 Ok").SendLine("250 2.1.5 Ok").SendLine("354 go");
         p.ExpectUntil(".");
         Envelope(p, {"r3@a.test"});
         p.SendLine("250 2.0.0 queued").SendLine("250 2.1.0 Ok").SendLine("250 2.1.5 Ok").SendLine("354 go");
         p.ExpectUntil(".").SendLine("250 2.0.0 queued");
         Bye(p);
       },
       "EHLO " + Host() + "\r\n"},
      {"not offered: one command at a time after EHLO",
       [](ScriptedPeer& p) {
         Ehlo(p, false);
         Transaction(p, {"r1@a.test", "r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       "EHLO " + Host() + "\r\n"},
      {"EHLO refused: HELO, and one command at a time",
       [](ScriptedPeer& p) {
         p.SendLine("220 mx.test").Expect("EHLO " + Host()).SendLine("502 5.5.2 Error: command not recognized");
         p.Expect("HELO " + Host()).SendLine("250 mx.test");
         Transaction(p, {"r1@a.test", "r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       "EHLO " + Host() + "\r\nHELO " + Host() + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult on = RunWith("YES", c.script, [&] { QueueTwo(); });
    EXPECT_EQ(on.transcript, c.greeting + sent() + "QUIT\r\n");
    EXPECT_EQ(on.connections, 1);
    ExpectSame(on, off);
  }
}

TEST_F(SmtpPipeliningTest, RefusalsInAGroupKeepTheOneAtATimeRules) {
  const std::string mail = kMail;
  const std::string ehlo = "EHLO " + Host() + "\r\n";
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> off;
    std::function<void(ScriptedPeer&)> on;
    std::function<std::string()> transcript;  // of the run with pipelining
    std::vector<std::string> refusals;        // logged, once each
  };
  const std::vector<Case> cases = {
      {"the first RCPT refused: no data, and the copy goes in a new transaction, as one at a time; the 354 "
       "its DATA got ends the connection without a message",
       [&](ScriptedPeer& p) {
         RefusedRcpt(p, "r1@a.test", "550 5.1.1 <r1@a.test>: no such user");
         Greet(p);
         Transaction(p, {"r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 <r1@a.test>: no such user").SendLine("250 Ok").SendLine("354 go");
         p.Silence();
         p.NextConnection();
         Ehlo(p, true);
         Envelope(p, {"r2@a.test"});
         p.SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go").ExpectUntil(".");
         // The next message's envelope came with the end of the data.
         AheadTransaction(p, {"r3@a.test"}, "250 queued");
         Bye(p);
       },
       [&] {
         return ehlo + mail + "\r\nRCPT TO:<r1@a.test>\r\nRCPT TO:<r2@a.test>\r\nDATA\r\n" + ehlo +
                Sent(*m1_, f1_, {"r2@a.test"}) + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"550 5.1.1 <r1@a.test>: no such user"}},
      {"every recipient refused: DATA refused, nothing sent for it, QUIT",
       [&](ScriptedPeer& p) {
         RefusedRcpt(p, "r1@a.test", "550 5.1.1 r1 unknown");
         RefusedRcpt(p, "r2@a.test", "550 5.1.1 r2 unknown");
         LastMessage(p, false, "r3@a.test");
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 r1 unknown").SendLine("550 5.1.1 r2 unknown");
         p.SendLine("554 5.5.1 Error: no valid recipients");
         Bye(p);
         p.NextConnection();
         Ehlo(p, true);
         Envelope(p, {"r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 r2 unknown").SendLine("554 5.5.1 Error: no valid recipients");
         Bye(p);
         p.NextConnection();
         LastMessage(p, true, "r3@a.test");
       },
       [&] {
         return ehlo + mail + "\r\nRCPT TO:<r1@a.test>\r\nRCPT TO:<r2@a.test>\r\nDATA\r\nQUIT\r\n" + ehlo + mail +
                "\r\nRCPT TO:<r2@a.test>\r\nDATA\r\nQUIT\r\n" + ehlo + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"550 5.1.1 r1 unknown", "550 5.1.1 r2 unknown"}},
      {"552 after the data, the next envelope already sent: the next message goes in a new connection and "
       "gets its data only there",
       [&](ScriptedPeer& p) {
         Greet(p);
         Transaction(p, {"r1@a.test", "r2@a.test"}, "552 5.3.4 Message too big");
         Bye(p);
         p.NextConnection();
         LastMessage(p, false, "r3@a.test");
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go").ExpectUntil(".");
         Envelope(p, {"r3@a.test"});
         p.SendLine("552 5.3.4 Message too big").SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go");
         p.Silence();
         p.NextConnection();
         LastMessage(p, true, "r3@a.test");
       },
       [&] {
         return ehlo + Sent(*m1_, f1_, {"r1@a.test", "r2@a.test"}) + mail + "\r\nRCPT TO:<r3@a.test>\r\nDATA\r\n" +
                ehlo + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"552 5.3.4 Message too big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult off = RunWith("NO", c.off, [&] { QueueTwo(); });
    RunResult on = RunWith("YES", c.on, [&] { QueueTwo(); });
    EXPECT_EQ(on.transcript, c.transcript());
    ExpectSame(on, off);
    for (const std::string& r : c.refusals) EXPECT_EQ(std::count(on.lines.begin(), on.lines.end(), "ERR " + r), 1) << r;
    // The first message reached not all its recipients: no success line,
    // its file kept.
    EXPECT_EQ(std::count(on.successes.begin(), on.successes.end(), "t1 " + f1_), 0);
    EXPECT_TRUE(Exists(f1_));
  }
}

TEST_F(SmtpPipeliningTest, ADropAnywhereInAGroupFailsOnlyWhatWasNotAnswered) {
  // Dropped after `given` replies: 0 to 2 inside the first group (MAIL,
  // RCPT, DATA), 3 after the 354 (in the data), 4 once the text, its end
  // and the next envelope are out, 5 after the first message's 250.
  for (int given = 0; given <= 5; ++given) {
    SCOPED_TRACE("dropped after " + std::to_string(given) + " replies");
    const bool firstSent = given == 5;
    std::string f1, f2;
    RunResult on = RunWith(
        "YES",
        [&](ScriptedPeer& p) {
          Ehlo(p, true);
          Envelope(p, {"r1@a.test"});
          const char* const group[] = {"250 Ok", "250 Ok", "354 go"};
          for (int i = 0; i < given && i < 3; ++i) p.SendLine(group[i]);
          if (given >= 4) {
            p.ExpectUntil(".");
            Envelope(p, {"r3@a.test"});
          }
          if (given == 5) p.SendLine("250 queued");
          p.Drop();
          // After 5 the second message was in hand: it fails, and goes next
          // time.
          if (firstSent) return;
          p.NextConnection();
          LastMessage(p, true, "r3@a.test");
        },
        [&] {
          f1 = PutFile("m1.txt", "one\r\n");
          f2 = PutFile("m2.txt", "two\r\n");
          Queue("t1", "r1@a.test", "one", f1);
          Queue("t2", "r3@a.test", "two", f2);
        });
    EXPECT_EQ(on.successes, std::vector<std::string>{firstSent ? "t1 " + f1 : "t2 " + f2});
    EXPECT_EQ(on.failures, 1u);
    EXPECT_EQ(on.connections, firstSent ? 1 : 2);
    EXPECT_TRUE(LogHas("Error during receive.") || LogHas("Error during send."));
    // What was not answered 250 is never counted as sent.
    EXPECT_EQ(LogCount("Message delivered to all recipients OK"), 1u);
  }
}

TEST_F(SmtpPipeliningTest, MailExchangersGetTheirGroupsToo) {
  // One connection a recipient, each with its own group.
  const std::vector<std::string> rcpts = {"a@one.test", "b@two.test"};
  const std::string route = "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                            kLoopbackExchangers;
  std::string f;
  COutgoingMail* m = nullptr;
  auto queue = [&] {
    CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
    CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
    f = PutFile("m.txt", "x\r\n");
    m = Queue("t", rcpts[0], "s", f, {rcpts[1]});
  };
  auto script = [&](bool ahead) {
    return [&rcpts, ahead](ScriptedPeer& p) {
      for (size_t i = 0; i < rcpts.size(); ++i) {
        if (i) p.NextConnection();
        LastMessage(p, ahead, rcpts[i]);
      }
    };
  };
  RunResult off = RunWith("NO", script(false), queue, route);
  RunResult on = RunWith("YES", script(true), queue, route);
  const std::string ehlo = "EHLO " + Host() + "\r\n";
  EXPECT_EQ(on.transcript, ehlo + Sent(*m, f, {rcpts[0]}) + "QUIT\r\n" + ehlo + Sent(*m, f, {rcpts[1]}) + "QUIT\r\n");
  EXPECT_EQ(on.connections, 2);
  EXPECT_EQ(on.successes, std::vector<std::string>{"t " + f});
  ExpectSame(on, off);
}

TEST_F(SmtpPipeliningTest, TheSocketLogNamesTheDialoguesStates) {
  ScriptedPeer peer(loop_);
  Ehlo(peer, true);
  AheadTransaction(peer, {"r1@a.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp Pipelining=YES\r\nSocket Logging=SMTPTX\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  Queue("t", "r1@a.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  CloseSocketLog();
  std::string log = ReadFile(dir_ + "socket.log");
  size_t at = 0;
  for (const char* change : {") connected -> greeting", ") greeting -> EHLO", ") EHLO -> MAIL", ") MAIL -> RCPT",
                             ") RCPT -> DATA", ") DATA -> end of data", ") end of data -> QUIT"}) {
    at = log.find(change, at);
    ASSERT_NE(at, std::string::npos) << change << "\n" << log;
  }
  EXPECT_EQ(results_.successes.size(), 1u);
}

}  // namespace

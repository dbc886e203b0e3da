// What the SMTP sender's tests share: the sender's fixture (settings in a
// settings file, the sender built on the application's services with an
// event log in memory, the loop turned until it is idle and every scripted
// peer is done), the results and row it hands back, and the helpers of the
// mail exchanger tests.
#pragma once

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

namespace smtptest {

using sktest::Exists;
using sktest::ReadFile;
using sktest::ScriptedPeer;

// This machine's name, as the sender greets with it.
std::string Host();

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

class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
    DnsCacheClear();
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
    // Lookups of a silent name server end in well under a second.
    client_->SetQueryRetryInterval(200);
    window_.client = client_.get();
  }

  // The same, for a scripted server: over an in-memory pair (the port set
  // is one where nothing listens, so nothing goes over the network), or
  // over loopback TCP when overTcp_ says so, for what is about the network
  // itself: connects, time-outs, TLS, mail exchangers and their addresses.
  void Configure(ScriptedPeer& peer, const std::string& extra = "") {
    if (overTcp_) {
      Configure(peer.Port(), extra);
      return;
    }
    Configure(ScriptedPeer::UnusedPort(), extra);
    client_->SetConnectionSource([&peer] { return peer.ConnectionInMemory(); });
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

  // The program's clock for the whole test: time-outs, pauses of the
  // scripted peers and the name server's retries pass without waiting.
  // Scripted servers are reached over loopback TCP rather than in memory.
  bool overTcp_ = false;
  platform::ManualClock clock_;
  platform::EventLoop loop_;
  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
  std::unique_ptr<CSmtpClient> client_;
  CopyTimerWindow window_{loop_};
  FakeResults results_;
  FakeOutcome outcome_;
  sktest::FakeEventLog log_;
};

// The Date line of a transcript, checked for its form and replaced by a
// fixed text so that the rest compares byte for byte.
std::string FixDate(const std::string& transcript);

// Mail exchangers, from a record cache the test fills: an MX record of
// domain, and the exchange's address when ip is given.
void CacheMx(const std::string& domain, const std::string& exchange, uint16_t pref, const char* ip);
// A name server address that nothing answers on.
std::string UnusedNameServer();
// The scripted servers of these tests are mail exchangers on loopback.
inline const std::string kLoopbackExchangers = "Smtp Allow Loopback Exchangers=YES\r\n";

}  // namespace smtptest

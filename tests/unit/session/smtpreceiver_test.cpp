// The SMTP receiver inside whole sessions of the controller, on a manual
// clock: what scripted senders deliver reaches the local users' scratchpads
// through the delivery list when the session closes; a silent client cannot
// keep the session open; a message cut off by the end of the run leaves no
// file; and the byte sums the controller's rate is built on only grow.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/parselst.h"
#include "mail/smtpacpt.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "session/Interdlg.h"
#include "support/ports.h"
#include "support/scripted_peer.h"
#include "unit/session/session_fixture.h"

namespace {

using sktest::ScriptedPeer;

ScriptedPeer& Greeted(ScriptedPeer& p) { return p.Expect("220-QN SMTP service by Hollibar Research Ltd").ExpectAny(); }

class ReceiverSessionTest : public SessionTest {
 protected:
  void TearDown() override {
    dlg_.reset();
    SessionTest::TearDown();
  }

  // Local users alice and bob at lab.test, mail for others there to the
  // postmaster, every other domain refused; only the receiver runs.
  void ConfigureReceiver(const std::string& extra) {
    reserved_ = std::make_unique<sktest::ReservedPort>();
    port_ = reserved_->Port();
    for (const char* user : {"alice", "bob"}) {
      std::ofstream(dir_ + user + ".usr") << "";
      std::ofstream(dir_ + user + ".ini") << "[service net]\r\nEmail Address=" << user << "@lab.test\r\n";
    }
    Configure("Pop3 Enabled=NO\r\nNntp Enabled=NO\r\nSmtp Reject Unknown Mail=YES\r\nDomains=<lab.test>\r\n"
              "Smtp Server Socket=" +
              std::to_string(port_) + "\r\n" + extra);
  }

  // One whole session; the sender connects once the receiver listens.
  int Run(ScriptedPeer* sender, const std::function<void()>& during = nullptr) {
    dlg_ = std::make_unique<CInternetDlg>(loop_, nullptr);
    int guard = 0;
    loop_.SetTimer(&guard, 1, 600000, [this] { loop_.EndModal(-1); });
    loop_.SetTimer(&guard, 2, 100, [&] {
      loop_.KillTimer(&guard, 2);
      if (sender) sender->Connect(port_);
      if (during) during();
    });
    int result = dlg_->DoModal();
    loop_.KillTimers(&guard);
    return result;
  }

  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir((dir_ + "spool").c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d) ::closedir(d);
    return out;
  }

  // The scratchpad of a local user, by the registry of the delivery list.
  std::string PadOf(const std::string& user) {
    for (const auto& [name, pad] : App().ParseList().Scratchpads())
      if (pad->User() == user) return ReadFile(dir_ + "spool/" + name);
    return "<none>";
  }

  platform::ManualClock clock_;
  platform::EventLoop loop_;
  std::unique_ptr<CInternetDlg> dlg_;
  // Held for the listener until the test ends: nothing else can take it.
  std::unique_ptr<sktest::ReservedPort> reserved_;
  uint16_t port_ = 0;
};

TEST_F(ReceiverSessionTest, ReceivedMailReachesTheLocalUsersScratchpads) {
  ConfigureReceiver("Auto Terminate Time=2\r\n");
  const std::string one = "Subject: one\r\n\r\nfor alice and carol\r\n..dot\r\n";
  const std::string two = "Subject: two\r\n\r\nfor bob\r\n";
  ScriptedPeer sender(loop_, ScriptedPeer::kClient);
  Greeted(sender)
      .SendLine("HELO far.test")
      .Expect("250 Welcome far.test")
      .SendLine("MAIL FROM:<ann@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<Alice@lab.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<alice@LAB.test>")
      .Expect("551 User not local, please try <alice@LAB.test>")
      .SendLine("RCPT TO:<carol@lab.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<x@other.test>")
      .Expect("551 User not local, please try <x@other.test>")
      .SendLine("DATA")
      .Expect("354 Start mail input, end with <CR><LF>.<CR><LF>")
      .Send(one + ".\r\n")
      .Expect("250 OK")
      .SendLine("MAIL FROM:<ann@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<bob@lab.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<postmaster>")
      .Expect("250 OK")
      .SendLine("DATA")
      .Expect("354 Start mail input, end with <CR><LF>.<CR><LF>")
      .Send(two + ".\r\n")
      .Expect("250 OK")
      .SendLine("QUIT")
      .Expect("221 Goodbye far.test")
      .Silence();
  EXPECT_EQ(Run(&sender), 1);
  EXPECT_EQ(sender.Failure(), "");
  EXPECT_TRUE(sender.Done());

  const std::string oneLf = "Subject: one\n\nfor alice and carol\n..dot\n";
  const std::string twoLf = "Subject: two\n\nfor bob\n";
  // Memo numbers are the places in the delivery list; carol is nobody and
  // goes to the postmaster, who also gets the second message once.
  EXPECT_EQ(PadOf("alice"), "Memo #1 (" + std::to_string(oneLf.size()) + ")\n" + oneLf);
  EXPECT_EQ(PadOf("postmaster"), "Memo #1 (" + std::to_string(oneLf.size()) + ")\n" + oneLf + "Memo #2 (" +
                                     std::to_string(twoLf.size()) + ")\n" + twoLf);
  EXPECT_EQ(PadOf("bob"), "Memo #2 (" + std::to_string(twoLf.size()) + ")\n" + twoLf);
  // The message files are gone once filed; the scratchpads stay (with the
  // marks of scratchpads not queued: no add-on library here).
  std::vector<std::string> dat;
  for (const auto& f : SpoolFiles())
    if (f.ends_with(".dat")) dat.push_back(f);
  std::vector<std::string> pads;
  for (const auto& [name, pad] : App().ParseList().Scratchpads()) pads.push_back(name);
  std::sort(dat.begin(), dat.end());
  EXPECT_EQ(dat, pads);
  std::string log = EventLog();
  EXPECT_NE(log.find("Starting smtp reception service"), std::string::npos);
  size_t accepted = 0;
  for (size_t at = log.find("\nMessage accepted (smtpsrvr #"); at != std::string::npos;
       at = log.find("\nMessage accepted (smtpsrvr #", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, 2u);
  EXPECT_NE(log.find("Rejected RCPT TO: <x@other.test>"), std::string::npos);
}

TEST_F(ReceiverSessionTest, SilentClientCannotKeepTheSessionOpen) {
  ConfigureReceiver("Auto Terminate Time=1\r\nSocket Timeout=30\r\n");
  ScriptedPeer sender(loop_, ScriptedPeer::kClient);
  Greeted(sender).SendLine("HELO quiet.test").Expect("250 Welcome quiet.test").Silence();
  uint32_t start = platform::GetTickCount();
  EXPECT_EQ(Run(&sender), 1);
  uint32_t took = platform::GetTickCount() - start;
  // Open while the client is connected; the time-out closes it, then the
  // idle count runs.
  EXPECT_GE(took, 30000u);
  EXPECT_LT(took, 40000u);
  EXPECT_TRUE(sender.PeerClosed());
  EXPECT_NE(EventLog().find("ERR Error during receive.WS_ERR(10060)"), std::string::npos) << EventLog();
}

TEST_F(ReceiverSessionTest, AbortInTheMiddleOfDataLeavesNoFile) {
  ConfigureReceiver("Auto Terminate Time=600\r\n");
  ScriptedPeer sender(loop_, ScriptedPeer::kClient);
  bool inData = false;
  Greeted(sender)
      .SendLine("HELO far.test")
      .Expect("250 Welcome far.test")
      .SendLine("MAIL FROM:<ann@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<alice@lab.test>")
      .Expect("250 OK")
      .SendLine("DATA")
      .Expect("354 Start mail input, end with <CR><LF>.<CR><LF>")
      .Send("Subject: never finished\r\n\r\nhalf a message\r\n")
      .Call([&] { inData = true; })
      .Silence();
  int aborter = 0;
  int result = Run(&sender, [&] {
    loop_.SetTimer(&aborter, 1, 50, [&] {
      if (!inData) return;
      // The message file exists while the data comes in.
      EXPECT_EQ(SpoolFiles().size(), 1u);
      loop_.KillTimer(&aborter, 1);
      dlg_->OnCancel();
    });
  });
  loop_.KillTimers(&aborter);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(inData);
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(App().ParseList().Scratchpads().empty());
  EXPECT_EQ(EventLog().find("Message accepted"), std::string::npos);
}

// The byte sums must only ever grow, or the controller's rate for the SMTP
// Rx row (the growth of the sum per cycle, in unsigned arithmetic) turns into
// a huge figure in the cycle a finished session is deleted.
class NoHost : public ISmtpRxHost {
 public:
  bool IsAcceptedRecipient(const std::string&) override { return true; }
  bool DeliverMessage(const std::string&, const std::vector<std::string>&, long) override { return false; }
};

TEST_F(ReceiverSessionTest, ByteSumsKeepTheBytesOfDeletedSessions) {
  ConfigureReceiver("");
  NoHost host;
  CSmtpAcceptSocket receiver(App().Services(), host);
  ASSERT_TRUE(receiver.Start(nullptr));
  ASSERT_TRUE(receiver.Listening());
  auto sender = std::make_unique<ScriptedPeer>(loop_, ScriptedPeer::kClient);
  Greeted(*sender).SendLine("HELO sender").Expect("250 Welcome sender").Silence();
  sender->Connect(port_);
  ASSERT_TRUE(loop_.RunUntil([&] { return sender->Done(); }, 5000)) << sender->Failure();

  const uint32_t sent = receiver.BytesSent();
  const uint32_t received = receiver.BytesReceived();
  size_t greeting = sender->Lines()[0].size() + sender->Lines()[1].size() + 4;
  EXPECT_EQ(sent, greeting + 20);  // 250 Welcome sender CR LF
  EXPECT_EQ(received, 13u);        // HELO sender CR LF
  EXPECT_TRUE(receiver.HasOpenSession());

  // The client leaves and the controller's cycle deletes the session.
  sender.reset();
  ASSERT_TRUE(loop_.RunUntil([&] { return !receiver.HasOpenSession(); }, 5000));
  receiver.ReapSessions();
  EXPECT_EQ(receiver.SessionCount(), 0u);
  EXPECT_EQ(receiver.BytesSent(), sent);
  EXPECT_EQ(receiver.BytesReceived(), received);
  // Nothing moved since: the rate the controller computes is 0, not a
  // wrapped difference.
  EXPECT_EQ(TransferRate(receiver.BytesSent() + receiver.BytesReceived(), sent + received, 1000), 0u);
  receiver.Stop();
  EXPECT_EQ(receiver.BytesSent() + receiver.BytesReceived(), sent + received);
}

}  // namespace

// The SMTP receiver's test fixture: a delivery list that records what it
// is given, the service fakes, a reserved port and the receiver itself.
#pragma once

#include "base/rxspool.h"
#include "mail/smtpsrvr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/statuswnd.h"
#include "mail/smtpacpt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/recording_window.h"
#include "support/scripted_peer.h"

namespace smtprxtest {


using sktest::ReadFile;

using sktest::ScriptedPeer;

inline constexpr char kGreeting[] = "220-QN SMTP service by Hollibar Research Ltd";
inline constexpr char kStartInput[] = "354 Start mail input, end with <CR><LF>.<CR><LF>";

// The delivery list as the receiver sees it: it records what it is given
// (and the file's contents at that moment), and may refuse.
class FakeHost : public ISmtpRxHost {
 public:
  struct Delivered {
    std::string path, text;
    std::vector<std::string> recipients;
  };
  bool IsAcceptedRecipient(const std::string& address) override {
    asked.push_back(address);
    return address.find('@') == std::string::npos ||
           (address.size() > 13 && address.substr(address.size() - 13) == "@example.test");
  }
  bool DeliverMessage(const std::string& path, const std::vector<std::string>& recipients,
                      long dataOffset) override {
    if (refuse) return false;
    // The message text after the spool header; the header itself must say
    // the message is complete and name its recipients.
    std::string file = ReadFile(path);
    rxspool::Header header;
    EXPECT_TRUE(rxspool::ParseHeader(file, &header));
    EXPECT_EQ(header.state, rxspool::kAccepted);
    EXPECT_EQ(header.recipients, recipients);
    EXPECT_EQ(static_cast<long>(header.length), dataOffset);
    delivered.push_back({path, file.substr(static_cast<size_t>(dataOffset)), recipients});
    return true;
  }
  std::vector<Delivered> delivered;
  std::vector<std::string> asked;
  bool refuse = false;
};

// The SmtpRx row, as the panel would show it.
class RecordingWindow : public sktest::RecordingWindow {
 public:
  RecordingWindow() : sktest::RecordingWindow(StatusRow::SmtpRx) {}
};

// Wire form of a message (CR LF, dots as given) and the form it is stored in.
struct Msg {
  std::string wire;    // with the final ".\r\n"
  std::string stored;  // LF line ends, nothing else changed
};
inline Msg MakeMsg(const std::vector<std::string>& lines) {
  Msg m;
  for (const auto& l : lines) {
    m.wire += l + "\r\n";
    m.stored += l + "\n";
  }
  m.wire += ".\r\n";
  return m;
}

class SmtpServerTest : public ::testing::Test {
 protected:
  explicit SmtpServerTest(bool manualClock = false) {
    if (manualClock) clock_ = std::make_unique<platform::ManualClock>();
    loop_ = std::make_unique<platform::EventLoop>();
  }
  void SetUp() override {
    SetStackAllowance(16384);
    char tmpl[] = "/tmp/sk_smtprx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
  }
  void TearDown() override {
    rx_.reset();
    CloseSocketLog();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts a listener on a free port with these extra settings.
  void StartReceiver(const std::string& extra = "", ITempFiles* tempFiles = nullptr) {
    reserved_ = std::make_unique<sktest::ReservedPort>();
    port_ = reserved_->Port();
    // Everything new for each receiver, as for a new run of the
    // application (a new log file among it).
    fakes_.Reset(dir_);
    fakes_.settings.Read("Smtp Server Socket=" + std::to_string(port_) + "\r\n" + extra);
    fakes_.settings.socketTimeout = socketTimeout_;
    ClientServices services = Services();
    if (tempFiles) services.tempFiles = tempFiles;
    rx_ = std::make_unique<CSmtpAcceptSocket>(services, host_);
    ASSERT_TRUE(rx_->Start(&window_));
    ASSERT_TRUE(rx_->Listening());
  }

  // The greeting, as a sender expects it.
  static ScriptedPeer& Greeted(ScriptedPeer& p) { return p.Expect(kGreeting).ExpectAny(); }
  // A transaction for joe up to its DATA command, and up to the reply.
  static ScriptedPeer& SendData(ScriptedPeer& p) {
    return Greeted(p)
        .SendLine("HELO x")
        .Expect("250 Welcome x")
        .SendLine("MAIL FROM:<a@far.test>")
        .Expect("250 OK")
        .SendLine("RCPT TO:<joe@example.test>")
        .Expect("250 OK")
        .SendLine("DATA");
  }
  static ScriptedPeer& UpToData(ScriptedPeer& p) { return SendData(p).Expect(kStartInput); }

  bool Run(const std::function<bool()>& until, int ms = 10000) { return loop_->RunUntil(until, ms); }
  // Plays a sender's script: over an in-memory pair, whose end the
  // listener takes as an accepted session, or over loopback TCP where the
  // listener's own accepts and the network's timing are what is tested.
  void Play(ScriptedPeer& peer) {
    if (overTcp_) {
      peer.Connect(port_);
    } else {
      auto session = std::make_unique<CSmtpServer>();
      ASSERT_TRUE(session->SwitchTransport(peer.ConnectionInMemory()));
      rx_->AddSession(std::move(session));
    }
    ASSERT_TRUE(Run([&] { return peer.Done() || !peer.Failure().empty(); })) << "peer: " << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
  }

  // Message files in the spool.
  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir((dir_ + "spool").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }
  ClientServices Services() { return fakes_.Services(); }
  std::string Log() { return fakes_.log.Text(); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  std::unique_ptr<platform::ManualClock> clock_;
  bool overTcp_ = false;
  // The application's socket time-out, which the listener hands to each
  // session it accepts; negative: the sockets' default.
  int socketTimeout_ = -1;
  std::unique_ptr<platform::EventLoop> loop_;
  std::string dir_;
  // Held for the listener until the test ends: nothing else can take it.
  std::unique_ptr<sktest::ReservedPort> reserved_;
  uint16_t port_ = 0;
  sktest::FakeServices fakes_;
  FakeHost host_;
  RecordingWindow window_;
  std::unique_ptr<CSmtpAcceptSocket> rx_;
};


}  // namespace smtprxtest

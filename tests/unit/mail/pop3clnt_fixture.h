// The POP3 collector's test fixture: a fake of each service, a scripted
// peer over an in-memory pair (or loopback TCP), the manual clock, and
// the messages as the server sends them and as they are stored.
#pragma once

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

namespace pop3test {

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
inline Msg MakeMsg(const std::string& body) {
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

inline std::string Record(int memo, const std::string& stored) {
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


}  // namespace pop3test

// What the NNTP tests share: an installation in a scratch folder with its
// settings and success log, the session under test with a recording status
// row and import queue, and a scripted news server in the test's own event
// loop, over an in-memory pair or on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Internet.h"
#include "base/statuswnd.h"
#include "news/nntpclnt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/recording_window.h"
#include "support/scripted_peer.h"

namespace newstest {

// The NNTP row, as the panel would show it.
class RecordingWindow : public sktest::RecordingWindow {
 public:
  RecordingWindow() : sktest::RecordingWindow(StatusRow::Nntp) {}
};

using RecordingOutcome = sktest::FakeOutcome;

// The success log is the application's own (so deletions follow `Delete
// Temp Files`); the user is fixed.
class AppBackedResults : public CNntpClient::Results {
 public:
  explicit AppBackedResults(CInternetApp*& app) : app_(app) {}
  std::string UserName() override { return "newsuser"; }
  void WriteSuccess(const std::string* file, const std::string& tag) override { app_->WriteSuccess(file, tag); }

 private:
  CInternetApp*& app_;
};

using sktest::Exists;
using sktest::ReadFile;

class NewsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings for a session against 127.0.0.1:port; extra lines go to the
  // end of the service section (CR LF ended).
  void Configure(uint16_t port, const std::string& extra = "");
  // The same, for a scripted server over an in-memory pair: the port set
  // is one where nothing listens, so nothing goes over the network. For
  // the dialogue itself; what is about the network (connects, retries,
  // TLS, time-outs) takes the peer's loopback port instead.
  void Configure(sktest::ScriptedPeer& peer, const std::string& extra = "");
  // Starts the session and turns the loop until it is idle again and the
  // peer has played its script.
  void Run(sktest::ScriptedPeer& peer, int timeoutMs = 10000);
  // The greeting and the session's last steps around a script.
  static void Greet(sktest::ScriptedPeer& peer) { peer.SendLine("200 news.test ready (posting ok)"); }
  static void Bye(sktest::ScriptedPeer& peer) { peer.Expect("QUIT").SendLine("205 bye").Drop(); }

  // The application's services, with the fakes of this fixture in place
  // of its import queue, outcome and event log.
  ClientServices Services();
  std::string Log() const;
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::string SuccessLog() const { return ReadFile(dir_ + "net/success.log"); }
  std::string Setting(const std::string& key) const;
  // A file in the scratch folder.
  std::string WriteScratch(const std::string& name, const std::string& bytes) const;
  std::string Spool(const std::string& name) const { return dir_ + "spool/" + name; }

  // The program's clock for the whole test: time-outs and the scripted
  // peers' pauses pass without waiting.
  platform::ManualClock clock_;
  platform::EventLoop loop_;
  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
  CInternetApp* appPtr_ = nullptr;
  AppBackedResults results_{appPtr_};
  std::unique_ptr<CNntpClient> client_;
  RecordingWindow window_;
  sktest::FakeImportQueue queue_;
  RecordingOutcome outcome_;
  sktest::FakeEventLog log_;
};

}  // namespace newstest

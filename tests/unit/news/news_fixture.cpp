/*
 * Runs an NNTP client against a scripted peer, with its settings and spool in a scratch folder of
 * its own. Configure writes the settings, builds the application from them and then the client,
 * which gets the application's services with the queue, outcome and log replaced by recording
 * members. Run drives the event loop until both sides are finished. Configure has to come before
 * Run and Setting, which use the client and the application unchecked.
 */
#include "news_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>


namespace newstest {

void NewsTest::SetUp() {
  SetStackAllowance(16384);
  char tmpl[] = "/tmp/sk_nntp_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = std::string(tmpl) + "/";
  ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
}

void NewsTest::TearDown() {
  // The client was built from the application's services, so it goes first.
  client_.reset();
  appPtr_ = nullptr;
  app_.reset();
  CloseSocketLog();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

void NewsTest::Configure(uint16_t port, const std::string& extra) {
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the application gets the path.
  std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_
                                       << "\r\n[service net]\r\n"
                                       // First match wins: the test's own lines go first.
                                       << extra << "Spool Path=" << dir_
                                       << "spool/\r\nNext Temp File=0\r\nNntp Server=127.0.0.1\r\nNntp Socket="
                                       << port << "\r\nSocket Timeout=30\r\n";
  client_.reset();
  app_ = std::make_unique<CInternetApp>();
  appPtr_ = app_.get();
  app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
  app_->ReadSocketTimeout();
  ASSERT_TRUE(app_->CreateSuccessLog());
  // A new log for each configuration, as the application's file was.
  log_ = sktest::FakeEventLog();
  queue_ = sktest::FakeImportQueue();
  outcome_ = RecordingOutcome();
  client_ = std::make_unique<CNntpClient>(Services(), &results_);
}

void NewsTest::Configure(sktest::ScriptedPeer& peer, const std::string& extra) {
  Configure(sktest::ScriptedPeer::UnusedPort(), extra);
  // A failed assertion in the other overload returns only from there and leaves the client null.
  // The peer is captured by reference and must outlive the client's use of it.
  if (client_) client_->SetConnectionSource([&peer] { return peer.ConnectionInMemory(); });
}

ClientServices NewsTest::Services() {
  ClientServices services = app_->Services();
  services.importQueue = &queue_;
  services.outcome = &outcome_;
  services.log = &log_;
  return services;
}

void NewsTest::Run(sktest::ScriptedPeer& peer, int timeoutMs) {
  client_->Start(&window_);
  // An idle client is not enough: the peer may still have steps of its script left.
  ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle() && peer.Done(); }, timeoutMs))
      << "idle " << client_->IsIdle() << ", peer: " << peer.Failure() << "\n"
      << Log();
  EXPECT_EQ(peer.Failure(), "");
}

std::string NewsTest::Log() const { return app_ ? log_.Text() : std::string(); }

// As the settings file holds it once the run is over: counters are
// reserved ahead in blocks while it runs, and written back exact at its end.
std::string NewsTest::Setting(const std::string& key) const {
  app_->SaveCounters();
  return app_->GetServiceString(key, "<none>");
}

std::string NewsTest::WriteScratch(const std::string& name, const std::string& bytes) const {
  std::string path = dir_ + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace newstest

/*
 * Gives each session test its own temporary folder and runs the application's start-up steps on
 * the settings written there. Configure must come before EventLog and Setting, which use the
 * application it makes. TearDown drops the application before it removes the folder. The FIFO
 * watchdog waits on a second thread until Release ends it or 20 seconds pass.
 */
#include "unit/session/session_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/asystskt.h"

void SessionTest::SetUp() {
  // As start-up does: the socket queues measure their depth from here.
  SetStackAllowance(16384);
  char tmpl[] = "/tmp/sk_session_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = std::string(tmpl) + "/";
  ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
}

void SessionTest::TearDown() {
  app_.reset();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

void SessionTest::Configure(const std::string& serviceLines) {
  std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_ << "\r\n[service net]\r\nSpool Path="
                                       << dir_ << "spool/\r\n"
                                       << serviceLines;
  // The old application is gone before the new one is made, so two never share the folder.
  app_.reset();
  app_ = std::make_unique<CInternetApp>();
  app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
  app_->LoadDomains();
  app_->LoadUserFiles();
  ASSERT_TRUE(app_->OpenEventLog());
  app_->ReadSocketTimeout();
}

void SessionTest::WriteScript(const std::string& bytes) {
  std::ofstream(dir_ + "net/REPLY.EBS", std::ios::binary) << bytes;
}

std::string SessionTest::EventLog() const { return ReadFile(app_->EventLogPath()); }

// As the settings file holds it once the run is over: counters are
// reserved ahead in blocks while it runs, and written back exact at its end.
std::string SessionTest::Setting(const std::string& key) const {
  app_->SaveCounters();
  return app_->GetServiceString(key, "<absent>");
}

// The thread is the last member declared, so the mutex and flags exist before Watch uses them.
FifoWatchdog::FifoWatchdog(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { Watch(); }) {}

bool FifoWatchdog::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  return hadToRelease_;
}

void FifoWatchdog::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; })) return;
  hadToRelease_ = true;
  // Without O_NONBLOCK this open would itself wait if nobody were reading; with it the call fails
  // at once.
  int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

// A configured application in a temporary installation folder, for the
// session tests: settings file, message base, service and spool folders,
// and an open event log.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/Internet.h"
#include "support/files.h"

using sktest::ReadFile;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the settings file with these lines added to the service
  // section, and configures a fresh application from it.
  void Configure(const std::string& serviceLines);
  void WriteScript(const std::string& bytes);
  std::string EventLog() const;
  std::string Setting(const std::string& key) const;

  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
};

// Should opening a FIFO wait for a writer after all, this opens one after a
// while, so that the test fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string fifo);
  ~FifoWatchdog() { Release(); }
  // Ends the watch; true when the FIFO had to be opened for a writer.
  bool Release();

 private:
  void Watch();
  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool hadToRelease_ = false;
  std::thread thread_;
};

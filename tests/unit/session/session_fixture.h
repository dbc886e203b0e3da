// A configured application in a temporary installation folder, for the
// session tests: settings file, message base, service and spool folders,
// and an open event log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

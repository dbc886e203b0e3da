// A scratch folder for one test, removed afterwards, with small helpers to
// put and read files in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/files.h"

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/sk_app_XXXXXX";
    if (mkdtemp(tmpl)) path_ = std::string(tmpl) + "/";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

  void Put(const std::string& name, const std::string& text) const { sktest::WriteFile(path_ + name, text); }
  std::string Get(const std::string& name) const { return sktest::ReadFile(path_ + name); }
  void MakeDir(const std::string& name) const { ::mkdir((path_ + name).c_str(), 0700); }

 private:
  std::string path_;
};

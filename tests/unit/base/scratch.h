// A scratch folder for one test, removed afterwards, with small helpers to
// put and read files in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

  void Put(const std::string& name, const std::string& text) const {
    std::ofstream f(path_ + name, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream f(path_ + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void MakeDir(const std::string& name) const { ::mkdir((path_ + name).c_str(), 0700); }

 private:
  std::string path_;
};

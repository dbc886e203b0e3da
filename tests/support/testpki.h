// Certificates for TLS tests, made by tests/support/testpki.sh, the recipe
// the integration scripts use too: a test authority, a server certificate
// it signed for pop.test and 127.0.0.1, one for the same names that has
// expired, and a second authority that signed nothing the servers show.
// Header only, so that the protocol tests of every folder can use it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sktest {

struct TestPki {
  std::string dir;
  std::string caFile;       // the authority that signed the servers' certificates
  std::string otherCaFile;  // an authority that signed none of them
  std::string chain, key;   // pop.test, DNS:pop.test and IP:127.0.0.1, valid now
  std::string expiredChain, expiredKey;
};

// Makes the files in a new folder under /tmp; dir is empty when that failed.
inline TestPki MakeTestPki() {
  TestPki p;
  char tmpl[] = "/tmp/sktls-XXXXXX";
  if (!mkdtemp(tmpl)) return p;
  const std::string dir = tmpl;
  const std::string recipe = std::string(SK_SOURCE_DIR) + "/tests/support/testpki.sh";
  const std::string command =
      "bash '" + recipe + "' '" + dir + "' pop.test DNS:pop.test,IP:127.0.0.1 >'" + dir + "/recipe.out' 2>&1";
  if (std::system(command.c_str()) != 0) return p;
  p.dir = dir;
  p.caFile = dir + "/ca.pem";
  p.otherCaFile = dir + "/other-ca.pem";
  p.chain = dir + "/server.pem";
  p.key = dir + "/server.key";
  p.expiredChain = dir + "/expired.pem";
  p.expiredKey = p.key;
  return p;
}

// The test authority and certificates, made once per test program and
// removed when it ends (by the process that made them, not by a child
// that forked from it).
inline const TestPki& Pki() {
  struct Made {
    TestPki pki = MakeTestPki();
    pid_t owner = ::getpid();
    ~Made() {
      std::error_code ec;
      if (!pki.dir.empty() && ::getpid() == owner) std::filesystem::remove_all(pki.dir, ec);
    }
  };
  static const Made made;
  return made.pki;
}

}  // namespace sktest

// The POP3 scratchpad file: buffered writes, the header patch wherever the
// header lies, cutting back an unfinished record, and a write that fails
// half-way.
#include "mail/pop3pad.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace {

class Pop3PadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_pop3pad_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Bytes(const std::string& path) { return sktest::ReadFile(path); }
  std::string dir_;
};

TEST_F(Pop3PadTest, PatchAndCutBackWhereverTheBytesLie) {
  const size_t big = CPop3Scratchpad::kBufferLimit + 100;
  CPop3Scratchpad pad;
  std::string path = dir_ + "p.dat";
  ASSERT_TRUE(pad.Create(path));
  ASSERT_TRUE(pad.Write("H1 (0)   \n"));
  ASSERT_TRUE(pad.Write(std::string(big, 'x')));  // the header has left the buffer
  ASSERT_TRUE(pad.Patch(4, "99)"));
  long second = pad.Offset();
  ASSERT_TRUE(pad.Write("H2 (0)   \nunfinished\n"));
  ASSERT_TRUE(pad.Patch(second + 4, "7)"));  // still in the buffer
  ASSERT_TRUE(pad.Truncate(second));
  ASSERT_TRUE(pad.Close());
  EXPECT_EQ(Bytes(path), "H1 (99)  \n" + std::string(big, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file size limit stops a flush part of the way; once room is back, a
// flush writes the rest, and nothing twice.
TEST_F(Pop3PadTest, FailedFlushLeavesNothingToWriteTwice) {
  CPop3Scratchpad pad;
  std::string path = dir_ + "p.dat";
  ASSERT_TRUE(pad.Create(path));
  const std::string head(100, 'A'), body(CPop3Scratchpad::kBufferLimit + 10, 'b');
  ASSERT_TRUE(pad.Write(head));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 1000;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  bool wrote = pad.Write(body);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(wrote);
  EXPECT_EQ(pad.Offset(), static_cast<long>(head.size() + body.size()));
  ASSERT_TRUE(pad.Close());
  std::string got = Bytes(path);
  EXPECT_EQ(got.size(), head.size() + body.size());
  EXPECT_TRUE(got == head + body);
}

}  // namespace

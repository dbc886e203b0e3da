#include "platform/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_fileutil_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Touch(const std::string& name) { std::ofstream(dir_ + name) << "x"; }
  std::string dir_;
};

TEST_F(FileUtilTest, CreateOwnerOnlyModesAndLinks) {
  ::umask(022);
  int fd = platform::CreateOwnerOnly(dir_ + "new", O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing world-readable file is narrowed.
  Touch("old");
  ASSERT_EQ(::chmod((dir_ + "old").c_str(), 0644), 0);
  fd = platform::CreateOwnerOnly(dir_ + "old", O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::stat((dir_ + "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link is refused, and its target stays untouched.
  Touch("target");
  ASSERT_EQ(::symlink((dir_ + "target").c_str(), (dir_ + "link").c_str()), 0);
  errno = 0;
  EXPECT_EQ(platform::CreateOwnerOnly(dir_ + "link", O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(platform::FopenOwnerOnly(dir_ + "link", "w"), nullptr);
  ASSERT_EQ(::stat((dir_ + "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);

  // A FIFO is no file to write mail into: refused at once, whether or not
  // anyone reads it (nobody does here; the alarm fails a blocked open), and
  // the descriptor of a regular file blocks as usual.
  ASSERT_EQ(::mkfifo((dir_ + "fifo").c_str(), 0600), 0);
  ::alarm(20);
  EXPECT_EQ(platform::CreateOwnerOnly(dir_ + "fifo", O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(platform::CreateOwnerOnly(dir_ + "fifo", O_RDWR | O_TRUNC), -1);
  EXPECT_EQ(platform::FopenOwnerOnly(dir_ + "fifo", "w"), nullptr);
  ::alarm(0);
  fd = platform::CreateOwnerOnly(dir_ + "plain", O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);

  FILE* f = platform::FopenOwnerOnly(dir_ + "stream", "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputs("abc", f), 1);
  rewind(f);
  char buf[8] = {};
  EXPECT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "abc");
  fclose(f);
}

TEST_F(FileUtilTest, FindFileNoCase) {
  Touch("REPLY.EBS");
  Touch("Mixed.Ini");
  Touch("mixed.ini");
  struct Case {
    const char* asked;
    const char* found;
  } cases[] = {
      {"REPLY.EBS", "REPLY.EBS"},  // exact
      {"reply.ebs", "REPLY.EBS"},  // any case when the exact name is absent
      {"MIXED.INI", "Mixed.Ini"},  // several: the first in name order
      {"mixed.ini", "mixed.ini"},  // exact wins over the others
      {"absent.txt", "absent.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::FindFileNoCase(dir_, c.asked), dir_ + c.found) << c.asked;
  // Without a trailing separator the same.
  std::string noSlash = dir_.substr(0, dir_.size() - 1);
  EXPECT_EQ(platform::FindFileNoCase(noSlash, "reply.ebs"), dir_ + "REPLY.EBS");
}

TEST_F(FileUtilTest, ListFilesWithSuffix) {
  Touch("b.usr");
  Touch("A.USR");
  Touch("a.b.usr");
  Touch("c.usrx");
  Touch("usr");
  ASSERT_EQ(::mkdir((dir_ + "dir.usr").c_str(), 0700), 0);
  EXPECT_EQ(platform::ListFilesWithSuffix(dir_, ".usr"), (std::vector<std::string>{"A.USR", "a.b.usr", "b.usr"}));
  EXPECT_TRUE(platform::ListFilesWithSuffix(dir_ + "missing/", ".usr").empty());
}

TEST_F(FileUtilTest, ReadRegularFile) {
  const std::string text = "[Main]\nLanguage=DEU\n" + std::string(100000, 'x');
  std::ofstream(dir_ + "settings.ini", std::ios::binary) << text;
  ASSERT_EQ(::symlink((dir_ + "settings.ini").c_str(), (dir_ + "link.ini").c_str()), 0);
  std::ofstream(dir_ + "empty.ini");
  ASSERT_EQ(::mkdir((dir_ + "dir.ini").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ + "fifo.ini").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t maxSize;
    bool ok;
    int err;             // errno when not ok
    const char* start;   // what the text starts with when ok
  } cases[] = {
      {dir_ + "settings.ini", SIZE_MAX, true, 0, "[Main]\nLanguage=DEU\nxxx"},
      {dir_ + "link.ini", SIZE_MAX, true, 0, "[Main]"},
      {dir_ + "settings.ini", text.size(), true, 0, "[Main]"},
      {dir_ + "settings.ini", text.size() - 1, false, EINVAL, nullptr},
      {dir_ + "empty.ini", SIZE_MAX, true, 0, ""},
      {dir_ + "missing.ini", SIZE_MAX, false, ENOENT, nullptr},
      {dir_ + "dir.ini", SIZE_MAX, false, EINVAL, nullptr},
      {dir_ + "fifo.ini", SIZE_MAX, false, EINVAL, nullptr},
      {"/dev/null", SIZE_MAX, false, EINVAL, nullptr},
      // A kernel file that says it is empty and is not: read to its end.
      {"/proc/self/status", SIZE_MAX, true, 0, "Name:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "old";
    struct stat st {};
    errno = 0;
    alarm(20);  // a FIFO opened blocking would hold the test
    bool ok = platform::ReadRegularFile(c.path, out, c.maxSize, &st);
    alarm(0);
    ASSERT_EQ(ok, c.ok) << std::strerror(errno);
    if (!ok) {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(out.rfind(c.start, 0), 0u) << out.substr(0, 40);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.path.rfind(dir_, 0) == 0) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), out.size());
    }
  }
  std::string whole;
  ASSERT_TRUE(platform::ReadRegularFile(dir_ + "settings.ini", whole));
  EXPECT_EQ(whole, text);

  // The descriptor on its own: blocking as usual once it is known to be a
  // regular file; a link refused when asked.
  int fd = platform::OpenRegularFile(dir_ + "link.ini");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(platform::OpenRegularFile(dir_ + "link.ini", O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);
  fd = platform::OpenRegularFile(dir_ + "settings.ini", O_NOFOLLOW);
  EXPECT_GE(fd, 0);
  ::close(fd);
  alarm(20);
  EXPECT_EQ(platform::OpenRegularFile(dir_ + "fifo.ini"), -1);
  alarm(0);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileUtilTest, WriteAllAndReadFull) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds at once goes through it in pieces: the writer
  // goes on after each partial write, the reader after each short read.
  std::string text(1 << 20, 'w');
  text[12345] = 'x';
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    _exit(platform::WriteAll(fds[1], text.data(), text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got(text.size() + 10, '\0');
  EXPECT_EQ(platform::ReadFull(fds[0], got.data(), got.size()), static_cast<ssize_t>(text.size()));
  got.resize(text.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(platform::WriteAll(-1, "x", 1));
  EXPECT_EQ(platform::ReadFull(-1, got.data(), 1), -1);

  // At an offset, the file position stays where it was.
  std::ofstream(dir_ + "f", std::ios::binary) << "0123456789";
  int fd = ::open((dir_ + "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(platform::ReadFull(fd, buf, 4, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(platform::ReadFull(fd, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "01");
  ::close(fd);
}

TEST(FileUtil, DirectoryOf) {
  EXPECT_EQ(platform::DirectoryOf("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(platform::DirectoryOf("c.txt"), "");
  EXPECT_EQ(platform::DirectoryOf("/c"), "/");
}

}  // namespace

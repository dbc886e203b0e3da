// Named endpoints (windows found by class) and the detached process start
// that the library, the importer and skylark share.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/spawn.h"
#include "unit/sidecar/library_fixture.h"

namespace fs = std::filesystem;
using sidecar_test::ReadFile;
using sidecar_test::WriteFile;

namespace {

// Gives each test an empty folder of its own as XDG_RUNTIME_DIR, so the endpoint files are made
// below root_ and can be checked by path. The variable has to be set before the first platform
// call of a test. mkdtemp writes the finished name back into its argument, which is why that is a
// local array.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/endpoint-XXXXXX";
    root_ = mkdtemp(t);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(Endpoints, FoundByClassAndPosted) {
  EXPECT_EQ(platform::FindEndpoint("HollibarImport"), "");
  EXPECT_FALSE(platform::PostToEndpoint("HollibarImport", "WM_COMMAND 4481 0"));
  auto a = platform::Endpoint::Create("HollibarImport", "Import");
  auto b = platform::Endpoint::Create("HollibarImport");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Path(), root_ + "/hollibar/HollibarImport." + std::to_string(getpid()));
  EXPECT_NE(a->Path(), b->Path());
  EXPECT_EQ(a->Title(), "Import");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/hollibar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_NE(platform::FindEndpoint("HollibarImport"), "");
  // "Hollibar" is the beginning of the file name HollibarImport.<pid>, so a search by bare prefix
  // would wrongly find it.
  EXPECT_EQ(platform::FindEndpoint("Hollibar"), "");  // the class is matched whole
  ASSERT_TRUE(platform::PostToEndpoint("HollibarImport", "WM_COMMAND 4481 0"));
  std::string got, more;
  // Both queues are read, since either endpoint may have been picked. Exactly one of the two flags
  // must be true, and it selects the string to compare.
  bool viaA = a->Receive(got, 0), viaB = b->Receive(more, 0);
  EXPECT_NE(viaA, viaB);  // one window gets it
  EXPECT_EQ(viaA ? got : more, "WM_COMMAND 4481 0");
  EXPECT_FALSE(a->Receive(got, 50));  // nothing more

  // Copied first, because the object that knows the path is gone after the reset.
  std::string path = a->Path();
  a.reset();
  EXPECT_FALSE(fs::exists(path));
  b.reset();
  EXPECT_EQ(platform::FindEndpoint("HollibarImport"), "");
}

TEST_F(Endpoints, StaleFilesOfDeadProcessesAreRemoved) {
  // A child binds an endpoint and dies without cleaning up.
  pid_t child = fork();
  if (child == 0) {
    auto e = platform::Endpoint::Create("HollibarImport");
    bool made = e != nullptr;
    e.release();  // never cleaned up, as if killed
    // The exit code carries the result to the parent, and _exit keeps the child from running the
    // rest of the test program.
    _exit(made ? 0 : 1);
  }
  int status = 0;
  // Reaping matters as well as the status: until then the dead child remains a zombie and its pid
  // still exists.
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string stale = root_ + "/hollibar/HollibarImport." + std::to_string(child);
  ASSERT_TRUE(fs::exists(stale));
  // The search itself does the removing. The file was there one line earlier, and no other call
  // comes between.
  EXPECT_EQ(platform::FindEndpoint("HollibarImport"), "");
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(Endpoints, UnsafeNamesAndForeignFoldersAreRefused) {
  for (const char* cls : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(platform::Endpoint::Create(cls), nullptr) << cls;
    EXPECT_FALSE(platform::PostToEndpoint(cls, "x")) << cls;
  }
  // A folder others may enter is not ours to use: the fallback is taken.
  ASSERT_EQ(mkdir((root_ + "/hollibar").c_str(), 0755), 0);
  // mkdir filters its mode through the umask. With 077 the folder would come out as 0700 and be
  // acceptable, so the mode is set again explicitly.
  ASSERT_EQ(chmod((root_ + "/hollibar").c_str(), 0755), 0);
  EXPECT_NE(platform::EndpointDirectory(), root_ + "/hollibar");
}

TEST_F(Endpoints, DetachedStartInItsOwnSessionAndFolder) {
  const std::string script = root_ + "/prog.sh", out = root_ + "/out";
  // The links of descriptors 0 and 1 are read before the braces, since inside them descriptor 1 is
  // the output file. The final mv makes the file appear complete, so the polling loop can't read
  // half of it.
  WriteFile(script,
            "#!/bin/sh\n"
            "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
            "{ echo \"$#\"; pwd; ps -o sid= -p $$ | tr -d ' '; echo $$; echo $in; echo $o; } > " +
                out + ".tmp; mv " + out + ".tmp " + out + "\n");
  chmod(script.c_str(), 0700);
  pid_t pid = -1;
  ASSERT_EQ(platform::SpawnDetached(script, {}, root_, &pid), 0);
  // Waits at most 250 times 20 ms, which is 5 seconds.
  for (int i = 0; i < 250 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waitpid(pid, nullptr, 0);
  std::string lines = ReadFile(out);
  // No arguments, the given folder, then the session id and the shell's own pid. Both equal pid
  // only if the process leads a new session.
  std::string want = "0\n" + root_ + "\n" + std::to_string(pid) + "\n" + std::to_string(pid) + "\n";
  EXPECT_EQ(lines.substr(0, want.size()), want) << lines;
  EXPECT_NE(lines.find("/dev/null\n/dev/null\n"), std::string::npos) << lines;

  EXPECT_EQ(platform::SpawnDetached(root_ + "/missing", {}, root_), ENOENT);
}

}  // namespace

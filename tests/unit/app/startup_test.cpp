// Start-up as a whole, with the status window replaced by what each case
// needs: a session that runs ends with 0, every early end with 1 and one
// line on standard error saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <regex>
#include <string>

#include "app/Internet.h"
#include "unit/app/scratch.h"

namespace {

// An installation: a tiny add-on library with the one export start-up
// binds, settings, and the service directory.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Put("addon.cpp",
             "#include <cstdint>\n"
             "extern \"C\" int AddToDoList(char*, const char*, const char*, uint32_t) { return 1; }\n");
    std::string cmd = "c++ -shared -fPIC -o '" + (dir_ / "libsidecar32.so") + "' '" + (dir_ / "addon.cpp") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir_.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + dir_.path() + "\n");
    dir_.MakeDir("net");
  }
  ScratchDir dir_;
};

TEST_F(Startup, ExitStatusAndReason) {
  struct Case {
    const char* name;
    std::function<bool()> window;
    int status;
    const char* stderrLine;  // nullptr: nothing on standard error
    const char* lastLog;     // pattern of the log's last line
  } cases[] = {
      {"session ran", [] { return true; }, 0, nullptr, "^Connect completed at [0-9:]{8} \\(internet #[0-9]+\\)\r$"},
      // The window logs its own failure; start-up adds no line after it.
      {"window could not be made",
       [] {
         SK_LOG(kLogError, 0, 12107);
         return false;
       },
       1, "skylark: Can't create CInternetDlg - out of memory !!!\n",
       "^ERR Can't create CInternetDlg - out of memory !!! \\(startup_test #[0-9]+\\)\r$"},
      {"out of memory in the session", []() -> bool { throw std::bad_alloc(); }, 1, "skylark: Out of memory !!!\n",
       "^ERR Out of memory !!! \\(internet #[0-9]+\\)\r$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CInternetApp app;
    testing::internal::CaptureStderr();
    int status = app.InitInstance({"/sched"}, dir_ / "skylark", c.window);
    std::string err = testing::internal::GetCapturedStderr();
    // Read before ExitInstance, which logs the library's release.
    std::string log = dir_.Get("net/net.log");
    app.ExitInstance();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.stderrLine ? c.stderrLine : "");
    size_t start = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    std::string last = log.substr(start == std::string::npos ? 0 : start + 1);
    if (!last.empty() && last.back() == '\n') last.pop_back();
    EXPECT_TRUE(std::regex_match(last, std::regex(c.lastLog))) << last;
  }
}

}  // namespace

// Start-up as a whole, with the status window replaced by what each case
// needs: the exit status says how the run went, every early end prints one
// line on standard error saying why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "unit/app/addon_fixture.h"
#include "unit/base/scratch.h"

namespace fs = std::filesystem;

namespace {

// An installation: a stand-in add-on library, settings, and the service
// directory.
class Startup : public ::testing::Test {
 protected:
  // The net folder has to exist before a run, because the event log is written to net/net.log
  // inside it. SK_TODO_REFUSE is cleared here as well as in TearDown, so a value inherited from
  // the caller's environment cannot change what a test sees.
  void SetUp() override {
    InstallFakeAddOn(dir_.path());
    Settings("");
    dir_.MakeDir("net");
    setenv("SK_TODO_LOG", (dir_ / "todo.txt").c_str(), 1);
    unsetenv("SK_TODO_REFUSE");
  }
  // The environment belongs to the whole process, so variables left set here would still be there
  // for the next test in the same binary.
  void TearDown() override {
    unsetenv("SK_TODO_LOG");
    unsetenv("SK_TODO_REFUSE");
  }
  // Replaces the whole settings file, so a second call drops what the first one set. The text is
  // appended under [service net], the last section; keys meant for [Main] cannot be passed this
  // way, and each line needs its own newline.
  void Settings(const std::string& service) {
    dir_.Put("HOLLIBAR.INI",
             "[Main]\nMessage Path=" + dir_.path() + "\nStop Import=YES\n[service net]\n" + service);
  }
  // One run; the event log is read before ExitInstance, which logs the
  // library's release.
  struct Run {
    int status = -1;
    std::string err;
    std::string log;
  };
  // Each call makes a fresh application in this same process and hands it the window function in
  // place of the status window. Standard error is captured around InitInstance only, so err holds
  // nothing that ExitInstance prints. The scratch folder is shared by all calls within one test,
  // so files from an earlier run are still there.
  Run Start(const std::function<bool()>& window, const std::vector<std::string>& args = {"/sched"}) {
    Run r;
    CInternetApp app;
    testing::internal::CaptureStderr();
    r.status = app.InitInstance(args, dir_ / "skylark", window);
    r.err = testing::internal::GetCapturedStderr();
    r.log = dir_.Get("net/net.log");
    app.ExitInstance();
    return r;
  }
  ScratchDir dir_;
};

// Counts matches that do not overlap, as the search resumes after the end of each hit: "aa" occurs
// once in "aaa". The text sought must not be empty, because the position would then never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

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
         // The log line ends with the name of the source that logged it. The expected tag
         // startup_test, where the other cases have internet, shows that this call wrote the last
         // line and start-up put nothing after it.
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
    Run r = Start(c.window);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.stderrLine ? c.stderrLine : "");
    // The search starts at the second last character to step over the newline that ends the log.
    // For "a\r\nb\r\n", six characters long, it starts at 4, finds the newline at 2 and leaves
    // "b\r\n". The final newline is then dropped, while the carriage return stays because the
    // patterns expect it.
    size_t start = r.log.rfind('\n', r.log.size() >= 2 ? r.log.size() - 2 : 0);
    std::string last = r.log.substr(start == std::string::npos ? 0 : start + 1);
    if (!last.empty() && last.back() == '\n') last.pop_back();
    EXPECT_TRUE(std::regex_match(last, std::regex(c.lastLog))) << last;
  }
}

// The window function returns true in every case, so a status other than kExitDone can only come
// from what the session noted on App(). Standard error stays empty even then: a failed action or
// an abort is told by the status alone.
TEST_F(Startup, ExitStatusSaysWhatBecameOfTheWork) {
  struct Case {
    const char* name;
    std::function<void()> session;
    int status;
  } cases[] = {
      {"nothing went wrong", [] {}, CInternetApp::kExitDone},
      {"an account not collected", [] { App().ActionFailed("POP3"); }, CInternetApp::kExitActionFailed},
      {"a file the to-do list refused",
       [] {
         // The refusal is switched on around this one call, so that nothing queued later in the
         // run, and no later case, is refused too.
         setenv("SK_TODO_REFUSE", "1", 1);
         EXPECT_FALSE(App().QueueForImport("net", "/nowhere/pop30001.dat", "fred", 8));
         unsetenv("SK_TODO_REFUSE");
         EXPECT_EQ(App().FailureCount("Import"), 1);
       },
       CInternetApp::kExitActionFailed},
      {"aborted", [] { App().NoteAborted(); }, CInternetApp::kExitAborted},
      {"aborted after a failure: aborted wins",
       [] {
         App().ActionFailed("SMTP");
         App().ActionFailed("SMTP");
         App().NoteAborted();
         EXPECT_EQ(App().FailureCount("SMTP"), 2);
         EXPECT_TRUE(App().ActionsFailed());
       },
       CInternetApp::kExitAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = Start([&] {
      c.session();
      return true;
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

// Both sessions live in this one process, so the lock must also keep out a second holder within
// the same process. A POSIX record lock taken with fcntl belongs to the process and on its own
// would be granted again.
TEST_F(Startup, SecondSessionOfTheServiceIsTurnedAway) {
  // The first session holds the service's lock (the status window would
  // be running now) and has written its log.
  CInternetApp first;
  first.Configure("/sched", dir_ / "skylark");
  // Starts at a value that is neither 0 nor a process id, so the check below shows that a
  // successful LockService really sets it to 0.
  long holder = -1;
  ASSERT_TRUE(first.LockService(&holder));
  EXPECT_EQ(holder, 0);
  ASSERT_TRUE(first.OpenEventLog());
  first.LogText("x.cpp", 1, kLogInfo, 0, "first session at work");
  const std::string firstLog = dir_.Get("net/net.log");

  {
    CInternetApp second;
    testing::internal::CaptureStderr();
    int status = second.InitInstance({"net", "/sched"}, dir_ / "skylark", [] {
      ADD_FAILURE() << "the second session ran";
      return true;
    });
    std::string err = testing::internal::GetCapturedStderr();
    second.ExitInstance();
    EXPECT_EQ(status, CInternetApp::kExitAlreadyRunning);
    // The pid named is our own, since the first session runs in the test process.
    EXPECT_EQ(err, "skylark: another session of service net is running, pid " + std::to_string(getpid()) + "\n");
  }
  // The session turned away must neither restart nor add to the log of the one at work, so the
  // lock has to be tried before the log is opened.
  EXPECT_EQ(dir_.Get("net/net.log"), firstLog);
  EXPECT_FALSE(fs::exists(dir_ / "net/success.log"));

  // Another service is not kept out, and once the first session is over
  // the service is free again.
  {
    dir_.MakeDir("mail");
    CInternetApp other;
    other.Configure("mail", dir_ / "skylark");
    EXPECT_TRUE(other.LockService(&holder));
  }
  first.ExitInstance();
  CInternetApp later;
  later.Configure("", dir_ / "skylark");
  EXPECT_TRUE(later.LockService(&holder));
  EXPECT_EQ(dir_.Get("net/session.lock"), std::to_string(getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "net/session.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Startup, ServerTextCannotForgeTheHandedOverLog) {
  Settings("Import Logs=YES\n");
  // Line breaks followed by "!end" and "!start" imitate the importer's framing, and the escape
  // sequence would clear a terminal. All of it must come out in caret form, such as ^M^J and ^[,
  // on one log line.
  const std::string greeting = "+OK hello\r\n!end\r\n!start folders/x QN\r\nforged\x1b[2Jcleared";
  Run r = Start([&] {
    SK_LOG(kLogInfo, 0, 12500, greeting.c_str());
    return true;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The copy handed to the importer: its own first and last line, and not
  // one line in between that the importer would read as framing.
  std::string handed;
  for (const auto& e : fs::directory_iterator(dir_ / "net"))
    if (std::regex_match(e.path().filename().string(), std::regex("net[0-9]{4}\\.dat"))) handed = e.path();
  ASSERT_FALSE(handed.empty());
  // Get takes a name relative to the scratch folder, so the folder's path is cut off the front of
  // the absolute one.
  std::string text = dir_.Get(handed.substr(dir_.path().size()));
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "!start actions/information QN\r");
  EXPECT_EQ(lines.back(), "!end\r");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // With a start position of 0, rfind looks at the beginning of the line only, so a "!" further
    // along, as in "^J!end", is allowed.
    EXPECT_NE(lines[i].rfind("!", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];
  }
  EXPECT_EQ(Count(text, "Connected to +OK hello^M^J!end^M^J!start folders/x QN^M^Jforged^[[2Jcleared (startup_test #"),
            1u);
  // The to-do list must name the very file found above, and name it once.
  EXPECT_EQ(Count(dir_.Get("todo.txt"), "|" + handed + "||2176\n"), 1u);
}

TEST_F(Startup, SocketTimeoutIsCheckedForTheNetworkLayer) {
  struct Case {
    const char* setting;  // nullptr: absent
    int seconds;
    bool complaint;
  } cases[] = {{nullptr, 300, false}, {"60", 60, false}, {"0", 0, false}, {"-1", 300, true}, {"-40", 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(absent)");
    Settings(c.setting ? std::string("Socket Timeout=") + c.setting + "\n" : "");
    // No case expects -1, so a window function that was never called would show up as a mismatch.
    int seen = -1;
    Run r = Start([&] {
      seen = App().SocketTimeout();
      return true;
    });
    EXPECT_EQ(seen, c.seconds);
    // The complaint quotes the setting as written, for example "Socket Timeout -40 is negative",
    // although 300 is what the run uses. Zero is a valid setting and passes without a complaint.
    EXPECT_EQ(Count(r.log, std::string("ERR Socket Timeout ") + (c.setting ? c.setting : "") +
                               " is negative: the default of 300 seconds is used (internet #"),
              c.complaint ? 1u : 0u)
        << r.log;
  }
}

TEST_F(Startup, UnusableSettingsFileIsSaidAndTheDefaultsAreUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool complaint;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true},
      {"missing: a fresh installation", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = dir_ / "site.ini";
    fs::remove_all(ini);
    c.make(ini);
    alarm(60);  // a FIFO opened blocking would hold start-up
    // With no usable settings the message path falls back to the program's folder, which is the
    // scratch folder, so the log is still where Start reads it.
    Run r = Start([] { return true; }, {"/ini=" + ini, "/sched"});
    // A pending alarm would otherwise go off in a later test and end the whole process.
    alarm(0);
    EXPECT_EQ(r.status, 0) << r.err;
    // All three cases use the same path, so these counts also depend on each run starting the log
    // anew: the last case wants none although two earlier runs logged this very text.
    EXPECT_EQ(Count(r.log, "ERR Settings file " + ini + " is not a readable regular file: the defaults are used"),
              c.complaint ? 1u : 0u)
        << r.log;
    fs::remove_all(ini);
  }
}

TEST_F(Startup, UnusableLanguageFileIsSaid) {
  // Written directly because Language belongs in [Main], and Settings adds lines only to the
  // service section.
  dir_.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + dir_.path() + "\nStop Import=YES\nLanguage=DEU\n");
  ASSERT_EQ(::mkfifo((dir_ / "SK32DEU.lng").c_str(), 0600), 0);
  alarm(60);  // a FIFO opened blocking would hold start-up
  Run r = Start([] { return true; });
  alarm(0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.log, "ERR Language file " + (dir_ / "SK32DEU.lng") +
                             " is not a readable regular file: the built-in texts are used (internet #"),
            1u)
      << r.log;
  EXPECT_EQ(Count(r.log, "Connect completed at "), 1u);  // the built-in text
}

}  // namespace

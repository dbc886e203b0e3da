#include <gtest/gtest.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/dynlib.h"
#include "platform/sysinfo.h"
#include "platform/timetext.h"

namespace {

TEST(LanguageCode, FromLocaleNames) {
  struct Case {
    const char* locale;
    const char* code;
  } cases[] = {
      {"en_US.UTF-8", "ENU"}, {"en_GB", "ENG"},        {"de_DE.UTF-8@euro", "DEU"}, {"de_AT", "DEA"},
      {"fr_FR.ISO-8859-1", "FRA"}, {"es_ES", "ESN"},   {"sv_SE", "SVE"},            {"xx_YY", "XXY"},
      {"pt_BR.utf8", "PTB"},  {"ga_IE.UTF-8", "GAI"},  {"C", ""},                   {"POSIX", ""},
      {"C.UTF-8", ""},        {"", ""},                 {"de", ""},                  {"../../x", ""},
      {"d1_DE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::LanguageCodeFor(c.locale), c.code) << c.locale;
}

TEST(LanguageCode, EnvironmentOrder) {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(vars[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "", 1);  // set but empty: not used
  EXPECT_EQ(platform::UserLanguageCode(), "DEU");
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  EXPECT_EQ(platform::UserLanguageCode(), "ENG");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(platform::UserLanguageCode(), "FRA");
  unsetenv("LANG");
  EXPECT_EQ(platform::UserLanguageCode(), "");
  for (int i = 0; i < 3; ++i) {
    if (had[i])
      setenv(vars[i], saved[i].c_str(), 1);
    else
      unsetenv(vars[i]);
  }
}

TEST(TimeText, EnglishNamesInAnyLocale) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 1996-08-25 10:28:37 UTC, a Sunday.
  const time_t t = 840968917;
  // Try to switch the process to another language; the text must not change.
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"}) {
    setlocale(LC_ALL, loc);
    EXPECT_EQ(platform::FormatLocalTime("%a, %d-%b-%y %H:%M:%S", t), "Sun, 25-Aug-96 10:28:37") << loc;
  }
  setlocale(LC_ALL, "C");
  EXPECT_EQ(platform::FormatLocalTime("%H:%M:%S", t), "10:28:37");
  EXPECT_EQ(platform::FormatLocalTime("", t), "");
}

TEST(ProgramPath, IsThisExecutable) {
  std::string p = platform::ProgramPath("ignored");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), '/');
  EXPECT_NE(p.find("platform_sysinfo_test"), std::string::npos);
}

TEST(SocketLayer, DescribesItself) {
  std::string desc, status;
  ASSERT_TRUE(platform::StartSocketLayer(desc, status));
  EXPECT_EQ(desc.rfind("Linux sockets", 0), 0u) << desc;
  EXPECT_EQ(status, "Running");
  EXPECT_FALSE(platform::HostName().empty());
}

TEST(DynLib, LoadsByPathAndFindsExports) {
  char tmpl[] = "/tmp/sk_dynlib_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    std::ofstream src(dir + "/lib.cpp");
    src << "extern \"C\" int SkAnswer() { return 42; }\n";
  }
  std::string cmd = "c++ -shared -fPIC -o " + dir + "/libt.so " + dir + "/lib.cpp 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  void* h = platform::LoadLibrary(dir + "/libt.so");
  ASSERT_NE(h, nullptr) << platform::LastLibraryError();
  auto fn = reinterpret_cast<int (*)()>(platform::GetProcAddress(h, "SkAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(platform::GetProcAddress(h, "Missing"), nullptr);
  EXPECT_FALSE(platform::LastLibraryError().empty());
  platform::FreeLibrary(h);
  EXPECT_EQ(platform::LoadLibrary(dir + "/absent.so"), nullptr);
  EXPECT_NE(platform::LastLibraryError().find("absent.so"), std::string::npos);

  // A bare name is the file in the current directory, never a library the
  // loader's search path would find (the C library is loaded in every
  // process, so dlopen by that name alone would succeed).
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  void* local = platform::LoadLibrary("libt.so");
  void* system = platform::LoadLibrary("libc.so.6");
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_NE(local, nullptr) << platform::LastLibraryError();
  EXPECT_EQ(system, nullptr);
  platform::FreeLibrary(local);
  platform::FreeLibrary(system);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(TerminationSignals, EndTheProcessWhateverTheStarterLeftThemAs) {
  // The child starts the way a scheduler or a shell may leave it (the
  // signal ignored, or blocked, both inherited across exec), makes the
  // signals fatal and then waits in a read that nothing ever ends: only the
  // signal can end it.
  struct Case {
    int signo;
    bool ignored;
    bool blocked;
  } cases[] = {
      {SIGTERM, true, false}, {SIGTERM, false, true}, {SIGINT, true, true}, {SIGHUP, true, false},
      {SIGHUP, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    int ready[2], never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(never), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignored) signal(c.signo, SIG_IGN);
      if (c.blocked) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, c.signo);
        sigprocmask(SIG_BLOCK, &set, nullptr);
      }
      platform::MakeTerminationSignalsFatal();
      char b = 'r';
      if (write(ready[1], &b, 1) != 1) _exit(3);
      close(never[1]);  // the parent keeps its end: the read below never ends
      while (read(never[0], &b, 1) != 0) {
      }
      _exit(2);
    }
    close(ready[1]);
    close(never[0]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(kill(child, c.signo), 0);
    // A child the signal did not end is ended here, so the test fails
    // rather than waits for ever.
    int status = 0;
    pid_t done = 0;
    for (time_t deadline = time(nullptr) + 20; done == 0 && time(nullptr) < deadline;) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) sched_yield();
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the signal did not end the process";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    close(ready[0]);
    close(never[1]);
  }
}

}  // namespace

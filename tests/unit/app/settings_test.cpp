#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Internet.h"
#include "platform/profile.h"
#include "unit/base/scratch.h"

namespace {

// A configured application whose program and settings live in a scratch
// folder.
struct Configured {
  explicit Configured(const ScratchDir& dir, const std::string& ini, const std::string& commandLine = "") {
    dir.Put("HOLLIBAR.INI", ini);
    app.Configure(commandLine, dir / "skylark");
  }
  CInternetApp app;
};

TEST(Settings, DefaultsWithoutCommandLine) {
  ScratchDir dir;
  Configured c(dir, "");
  EXPECT_EQ(c.app.ServiceName(), "net");
  EXPECT_EQ(c.app.ProgramDir(), dir.path());
  EXPECT_EQ(c.app.SettingsFile(), dir / "HOLLIBAR.INI");
  EXPECT_EQ(c.app.MessageBase(), dir.path());
  EXPECT_EQ(c.app.ServiceDir(), dir / "net/");
  EXPECT_EQ(c.app.ServiceSection(), "service net");
  EXPECT_EQ(c.app.SpoolDir(), dir / "net/");
}

TEST(Settings, PathsFromSettingsAndAnyCaseIniName) {
  ScratchDir dir;
  dir.Put("hollibar.ini",
          "[Main]\nExe Path=/opt/ql/\nMessage Path=/var/ql/\n"
          "[service mail]\nSpool Path=/spool/\nSocket Logging=pop3,smtp\n");
  CInternetApp app;
  app.Configure("mail /user=Fred", dir / "skylark");
  EXPECT_EQ(app.SettingsFile(), dir / "hollibar.ini");
  EXPECT_EQ(app.ProgramDir(), "/opt/ql/");
  EXPECT_EQ(app.MessageBase(), "/var/ql/");
  EXPECT_EQ(app.ServiceDir(), "/var/ql/mail/");
  EXPECT_EQ(app.ServiceSection(), "service mail");
  EXPECT_EQ(app.SpoolDir(), "/spool/");
  EXPECT_EQ(app.SocketLogging(), "POP3,SMTP");
  EXPECT_EQ(app.UserName(), "Fred");
  EXPECT_EQ(app.CommandLine(), "mail /user=Fred");
}

TEST(Settings, MissingSettingsFileGivesDefaults) {
  ScratchDir dir;
  CInternetApp app;
  app.Configure("/ini=" + (dir / "absent.ini"), dir / "skylark");
  EXPECT_EQ(app.SettingsFile(), dir / "absent.ini");
  EXPECT_EQ(app.GetServiceString("Domains", "d"), "d");
  EXPECT_EQ(app.GetServiceInt("Auto Terminate Time", 10), 10);
  EXPECT_TRUE(app.GetServiceBool("Pop3 Enabled", true));
  EXPECT_EQ(app.MessageBase(), dir.path());
}

TEST(Settings, GetServiceBoolBySubstring) {
  struct Case {
    const char* value;  // nullptr: key absent
    bool withFalse;     // result with default false
    bool withTrue;      // result with default true
  } cases[] = {
      {nullptr, false, true}, {"YES", true, true},   {"NO", false, false},   {"yes", false, true},
      {"Yes", false, true},   {"NONE", false, false}, {"10", true, true},    {"1", true, true},
      {"0", false, false},    {"TRUE", false, true},  {"", false, true},     {"YESNO", true, true},
      {"xNOx1", false, false}, {"201", true, true},   {"\"YES\"", true, true}, {"  NO  ", false, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string ini = "[service net]\n";
    if (c.value) ini += std::string("Is Iconic=") + c.value + "\n";
    Configured cf(dir, ini);
    EXPECT_EQ(cf.app.GetServiceBool("Is Iconic", false), c.withFalse) << (c.value ? c.value : "(absent)");
    EXPECT_EQ(cf.app.GetServiceBool("is iconic", true), c.withTrue) << (c.value ? c.value : "(absent)");
  }
}

TEST(Settings, AccessorsUseServiceAndMainSections) {
  ScratchDir dir;
  Configured c(dir, "[Main]\nLanguage=XX\nNum=7\nShared=main\n[service net]\nShared=service\nN=-3\n");
  EXPECT_EQ(c.app.GetServiceString("Shared", ""), "service");
  EXPECT_EQ(c.app.GetMainString("Shared", ""), "main");
  EXPECT_EQ(c.app.GetMainInt("Num", 0), 7);
  EXPECT_EQ(c.app.GetServiceInt("N", 0), -3);
  ASSERT_TRUE(c.app.WriteServiceString("Written", "value"));
  EXPECT_EQ(platform::GetProfileString(dir / "HOLLIBAR.INI", "service net", "Written", ""), "value");
  EXPECT_EQ(platform::GetProfileString(dir / "HOLLIBAR.INI", "Main", "Written", "none"), "none");
}

TEST(TempNames, CounterWrapsAndIsWrittenBack) {
  struct Case {
    const char* stored;  // nullptr: absent
    int next;
  } cases[] = {{nullptr, 2}, {"1", 2}, {"41", 42}, {"9998", 9999}, {"9999", 0}, {"0", 1}, {"-5", 9996}, {"junk", 2}};
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string ini = "[service net]\n";
    if (c.stored) ini += std::string("Next Temp File=") + c.stored + "\n";
    Configured cf(dir, ini);
    EXPECT_EQ(cf.app.NextTempNumber(), c.next) << (c.stored ? c.stored : "(absent)");
    cf.app.SaveCounters();
    EXPECT_EQ(platform::GetProfileString(dir / "HOLLIBAR.INI", "service net", "Next Temp File", ""),
              std::to_string(c.next));
  }
}

TEST(TempNames, CounterAdvancesWhenTheSettingsCannotBeWritten) {
  // The settings file's name is so long that the temporary file beside it,
  // through which every write goes, cannot be made: reads work, writes fail.
  // It is named relative to the scratch folder, so the ini= switch takes it
  // whole.
  ScratchDir dir;
  const std::string ini = std::string(249, 'h') + ".ini";
  {
    std::ofstream f(dir / ini);
    f << "[service net]\nNext Temp File=41\n";
  }
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Back {
    char* cwd;
    ~Back() {
      EXPECT_EQ(chdir(cwd), 0);
      free(cwd);
    }
  } back{cwd};
  CInternetApp app;
  app.Configure("/ini=" + ini, dir / "skylark");
  ASSERT_EQ(app.GetServiceInt("Next Temp File", 0), 41);
  ASSERT_FALSE(app.WriteServiceString("Probe", "x"));
  EXPECT_EQ(app.NextTempNumber(), 42);
  EXPECT_EQ(app.NextTempNumber(), 43);
  std::string a, b;
  app.MakeTempFileName("pop3", a);
  app.MakeTempFileName("pop3", b);
  EXPECT_NE(a, b);
  EXPECT_EQ(b, dir / "net/pop30045.dat");
}

// How many times the log says that the counter could not be saved.
int CounterNotSavedLines(const std::string& log) {
  int n = 0;
  for (size_t at = 0; (at = log.find("ERR Can't save Next Temp File in ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(TempNames, ReadOnlySettingsFileOverTwoRuns) {
  // The settings file is marked read-only, so no run can save the counter
  // and each starts from the same number. The names the first run took are
  // passed over, its files (waiting for the importer) kept as they are, and
  // each run says once that the counter is not saved.
  ScratchDir dir;
  dir.MakeDir("net");
  const std::string settings = "[service net]\nNext Temp File=1\n";
  dir.Put("HOLLIBAR.INI", settings);
  ASSERT_EQ(::chmod((dir / "HOLLIBAR.INI").c_str(), 0444), 0);
  std::vector<std::string> names;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    CInternetApp app;
    app.Configure("", dir / "skylark");
    ASSERT_TRUE(app.OpenEventLog());
    for (int i = 0; i < 2; ++i) {
      std::string name;
      ASSERT_TRUE(app.CreateTempFile("pop3", name));
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ofstream(name, std::ios::app) << "run " << run << " file " << i;
      names.push_back(name);
    }
    EXPECT_EQ(CounterNotSavedLines(dir.Get("net/net.log")), 1) << dir.Get("net/net.log");
  }
  EXPECT_EQ(names, (std::vector<std::string>{dir / "net/pop30002.dat", dir / "net/pop30003.dat",
                                             dir / "net/pop30004.dat", dir / "net/pop30005.dat"}));
  EXPECT_EQ(dir.Get("net/pop30002.dat"), "run 1 file 0");
  EXPECT_EQ(dir.Get("net/pop30003.dat"), "run 1 file 1");
  EXPECT_EQ(dir.Get("HOLLIBAR.INI"), settings);
}

TEST(TempNames, TakenNamesArePassedOverNeverReused) {
  struct Case {
    const char* name;
    int stored;                          // Next Temp File
    std::vector<std::string> taken;      // files already in the spool folder
    std::vector<std::string> links;      // symbolic links (to a victim) in the folder
    const char* want;                    // the file made
    const char* counter;                 // Next Temp File afterwards
  } cases[] = {
      {"free name", 41, {}, {}, "pop30042.dat", "42"},
      {"counter at 9999, the next name taken", 9999, {"pop30000.dat"}, {}, "pop30001.dat", "1"},
      {"several taken in a row", 10, {"pop30011.dat", "pop30012.dat", "pop30013.dat"}, {}, "pop30014.dat", "14"},
      {"a link is taken too, and not followed", 5, {}, {"pop30006.dat"}, "pop30007.dat", "7"},
      {"other prefixes do not count", 5, {"net0006.dat"}, {}, "pop30006.dat", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.MakeDir("net");
    dir.Put("victim", "keep");
    for (const std::string& t : c.taken) dir.Put("net/" + t, "queued " + t);
    for (const std::string& l : c.links) ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ("net/" + l)).c_str()), 0);
    Configured cf(dir, "[service net]\nNext Temp File=" + std::to_string(c.stored) + "\n");
    std::string name;
    ASSERT_TRUE(cf.app.CreateTempFile("pop3", name));
    EXPECT_EQ(name, dir / "net/" + c.want);
    cf.app.SaveCounters();
    EXPECT_EQ(platform::GetProfileString(dir / "HOLLIBAR.INI", "service net", "Next Temp File", ""), c.counter);
    for (const std::string& t : c.taken) EXPECT_EQ(dir.Get("net/" + t), "queued " + t);
    EXPECT_EQ(dir.Get("victim"), "keep");
  }
}

TEST(TempNames, EveryNameTakenFailsAfterOneRound) {
  ScratchDir dir;
  dir.MakeDir("net");
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "net/x%04d.dat", i);
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  Configured cf(dir, "[service net]\nNext Temp File=17\n");
  std::string name;
  errno = 0;
  EXPECT_FALSE(cf.app.CreateTempFile("x", name));
  EXPECT_EQ(errno, EEXIST);
  // A missing folder is said at once, not tried ten thousand times.
  Configured other(dir, "[service net]\nSpool Path=" + (dir / "gone/") + "\n");
  EXPECT_FALSE(other.app.CreateTempFile("x", name));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(name, dir / "gone/x0002.dat");
}

// Counters are reserved in blocks: during a run the settings are ahead of
// what has been taken (a killed run leaves a gap, never a number twice), a
// run that ends writes the exact number back, and a number another program
// writes meanwhile is followed.
TEST(Counters, AheadDuringTheRunExactAfterItFollowOtherWriters) {
  ScratchDir dir;
  auto stored = [&](const char* key) {
    return std::stol(platform::GetProfileString(dir / "HOLLIBAR.INI", "service net", key, "-1"));
  };
  {
    Configured cf(dir, "[service net]\nNext Temp File=9990\nNext Message Id=4294967290\n");
    std::vector<int> temps;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 200; ++i) {
      temps.push_back(cf.app.NextTempNumber());
      ids.push_back(cf.app.TakeCounter("Next Message Id", 1));
      // What a kill at this moment would leave: the next run's first
      // numbers are ones not given out yet.
      int nextTemp = (static_cast<int>(stored("Next Temp File")) + 1) % 10000;
      for (int t : temps) ASSERT_NE(t, nextTemp) << i;
      uint32_t nextId = static_cast<uint32_t>(stored("Next Message Id"));
      for (uint32_t id : ids) ASSERT_NE(id, nextId) << i;
    }
    EXPECT_EQ(temps.front(), 9991);
    EXPECT_EQ(temps.back(), (9990 + 200) % 10000);  // wrapped after 9999
    EXPECT_EQ(ids.front(), 4294967290u);
    EXPECT_EQ(ids.back(), static_cast<uint32_t>(4294967290u + 199));
    EXPECT_EQ(std::set<int>(temps.begin(), temps.end()).size(), temps.size());
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  }
  // The run is over: the exact numbers.
  EXPECT_EQ(stored("Next Temp File"), 190);
  EXPECT_EQ(stored("Next Message Id"), static_cast<long>(static_cast<uint32_t>(4294967290u + 200)));

  {
    Configured cf(dir, "[service net]\nNext Temp File=100\nNext Message Id=7\n");
    EXPECT_EQ(cf.app.NextTempNumber(), 101);
    EXPECT_EQ(cf.app.TakeCounter("Next Message Id", 1), 7u);
    // Another program takes numbers and writes its own.
    ASSERT_TRUE(platform::WriteProfileString(dir / "HOLLIBAR.INI", "service net", "Next Temp File", "500"));
    ASSERT_TRUE(platform::WriteProfileString(dir / "HOLLIBAR.INI", "service net", "Next Message Id", "900"));
    EXPECT_EQ(cf.app.NextTempNumber(), 501);
    EXPECT_EQ(cf.app.TakeCounter("Next Message Id", 1), 900u);
    // And writes again after our last take: its number stands.
    ASSERT_TRUE(platform::WriteProfileString(dir / "HOLLIBAR.INI", "service net", "Next Temp File", "800"));
    cf.app.SaveCounters();
    EXPECT_EQ(stored("Next Temp File"), 800);
    EXPECT_EQ(stored("Next Message Id"), 901);
  }
}

TEST(TempNames, PrefixAndFourDigits) {
  ScratchDir dir;
  Configured c(dir, "[service net]\nNext Temp File=6\nSpool Path=/sp/\n");
  struct Case {
    const char* prefix;
    const char* name;
  } cases[] = {
      {"net", "/sp/net0007.dat"}, {"can", "/sp/can0008.dat"},   {"abcd", "/sp/abcd0009.dat"},
      {"abcde", "/sp/temp0010.dat"}, {"", "/sp/0011.dat"},
  };
  for (const Case& t : cases) {
    std::string name;
    c.app.MakeTempFileName(t.prefix, name);
    EXPECT_EQ(name, t.name);
  }
}

TEST(HostName, NeverEmptyAndCut) {
  char buf[256];
  CInternetApp::GetLocalHostName(buf, sizeof buf);
  EXPECT_GT(std::strlen(buf), 0u);
  EXPECT_EQ(std::strchr(buf, ' '), nullptr);
  char small[4];
  CInternetApp::GetLocalHostName(small, sizeof small);
  EXPECT_EQ(std::string(small), std::string(buf).substr(0, 3));
  // The protocols get the same name through their settings.
  CInternetApp app;
  EXPECT_EQ(static_cast<const ISettings&>(app).LocalHostName(), buf);
}

// Language files: SK32<code>.lng in the program directory, first with the
// full code, then with its third letter replaced by "_".
class Language : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Language, FallbackAndConversionCheck) {
  const std::string de =
      "# German\n"
      "12202 Verbindung beendet um %s\n"
      "12106 Unbekannter Befehl %d\n"         // other conversion: not used
      "12217 Datei %s eingereiht\n"           // one conversion too few: not used
      "12415 Leerlauf %ld s\n"
      "99999 Nur hier %s\n"                   // no built-in text: not used
      "12500 Verbunden mit %s %n\n";          // %n: not used
  struct Case {
    const char* name;
    const char* language;  // Main/Language, nullptr: absent
    const char* env;       // LANG, nullptr: unset
    std::vector<std::pair<std::string, std::string>> files;
    const char* want12202;  // with argument "10:00"
  } cases[] = {
      {"exact code", "DEU", nullptr, {{"SK32DEU.lng", de}}, "Verbindung beendet um 10:00"},
      {"only the _ name", "DEU", nullptr, {{"SK32DE_.lng", de}}, "Verbindung beendet um 10:00"},
      {"exact before _", "DEU", nullptr, {{"SK32DEU.lng", "12202 Exakt %s\n"}, {"SK32DE_.lng", de}}, "Exakt 10:00"},
      {"any case file name", "deu", nullptr, {{"sk32deu.LNG", de}}, "Verbindung beendet um 10:00"},
      {"longer code cut to three", "DEUTSCH", nullptr, {{"SK32DEU.lng", de}}, "Verbindung beendet um 10:00"},
      {"from the locale", nullptr, "de_AT.UTF-8", {{"SK32DE_.lng", de}}, "Verbindung beendet um 10:00"},
      {"missing file", "FRA", nullptr, {{"SK32DEU.lng", de}}, "Connect completed at 10:00"},
      {"C locale", nullptr, "C", {{"SK32DEU.lng", de}}, "Connect completed at 10:00"},
      {"no locale", nullptr, nullptr, {{"SK32DEU.lng", de}}, "Connect completed at 10:00"},
      {"path in the code", "../", nullptr, {{"SK32DEU.lng", de}}, "Connect completed at 10:00"},
      {"garbage file", "DEU", nullptr, {{"SK32DEU.lng", std::string("\0\xff\n12202\n 12202 x\n", 17)}},
       "Connect completed at 10:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [name, text] : c.files) dir.Put(name, text);
    std::string ini = "[Main]\n";
    if (c.language) ini += std::string("Language=") + c.language + "\n";
    if (c.env)
      setenv("LANG", c.env, 1);
    else
      unsetenv("LANG");
    Configured cf(dir, ini);
    EXPECT_EQ(cf.app.MessageText(12202, "10:00"), c.want12202);
    // Texts whose conversions differ from the built-in ones are never used.
    EXPECT_EQ(cf.app.MessageText(12106, "Foo"), "Unknown script command Foo");
    EXPECT_EQ(cf.app.MessageText(12217, "f", "u"), "Queued f for import, user u");
    EXPECT_EQ(cf.app.MessageText(12500, "h"), "Connected to h");
    EXPECT_EQ(cf.app.MessageText(99999, "x"), "");
  }
}

TEST_F(Language, UnreadableFileFallsBack) {
  ScratchDir dir;
  dir.MakeDir("SK32DEU.lng");  // a directory where the file should be
  dir.Put("SK32DE_.lng", "12415 Leerlauf %ld s\n");
  Configured cf(dir, "[Main]\nLanguage=DEU\n");
  EXPECT_EQ(cf.app.MessageText(12415, 5L), "Leerlauf 5 s");
}

TEST_F(Language, FifoIsNoLanguageFileAndDoesNotBlock) {
  ScratchDir dir;
  // Nobody writes to the FIFO: opening it blocking would hold start-up for
  // ever, so the alarm ends the test as failed instead.
  ASSERT_EQ(::mkfifo((dir / "SK32DEU.lng").c_str(), 0600), 0);
  dir.Put("SK32DE_.lng", "12415 Leerlauf %ld s\n");
  alarm(20);
  Configured cf(dir, "[Main]\nLanguage=DEU\n");
  alarm(0);
  EXPECT_EQ(cf.app.MessageText(12415, 5L), "Leerlauf 5 s");
}

}  // namespace

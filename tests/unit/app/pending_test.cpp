// Scratchpads pending import: the mark that lives from a scratchpad's
// creation to its place on the to-do list, and the recovery at start-up of
// what a killed run left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/Internet.h"
#include "app/memorecord.h"
#include "unit/app/addon_fixture.h"
#include "unit/app/scratch.h"

namespace fs = std::filesystem;

namespace {

std::string MarkText(const std::string& type, const std::string& service, const std::string& user) {
  std::string t = type;
  t += '\0';
  t += service;
  t += '\0';
  t += user;
  t += '\0';
  return t;
}

class Pending : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeAddOn(dir_.path());
    dir_.MakeDir("net");
    dir_.MakeDir("spool");
    dir_.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + dir_.path() + "\nStop Import=YES\n[service net]\nSpool Path=" +
                                 (dir_ / "spool/") + "\n");
    setenv("SK_TODO_LOG", (dir_ / "todo.txt").c_str(), 1);
    unsetenv("SK_TODO_REFUSE");
    app_.Configure("net", dir_ / "skylark");
    ASSERT_TRUE(app_.OpenEventLog());
    ASSERT_TRUE(app_.LoadAddOnLibrary());
  }
  void TearDown() override {
    app_.ReleaseAddOnLibrary();
    unsetenv("SK_TODO_LOG");
    unsetenv("SK_TODO_REFUSE");
  }
  std::string Log() const { return dir_.Get("net/net.log"); }
  std::string ToDo() const { return dir_.Get("todo.txt"); }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir_ / name)); }

  ScratchDir dir_;
  CInternetApp app_;
};

TEST_F(Pending, TheMarkLivesFromBeginUntilTheFileIsQueued) {
  std::string pad;
  ASSERT_TRUE(app_.CreateTempFile("pop3", pad));
  ASSERT_TRUE(app_.BeginScratchpad(pad, "fred", 8));
  const std::string mark = pad + ".pending";
  EXPECT_EQ(dir_.Get(mark.substr(dir_.path().size())), MarkText("8", "net", "fred"));
  struct stat st {};
  ASSERT_EQ(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The to-do list refuses it: the caller hears so (and must commit
  // nothing), the mark stays for the next start-up, the run has failed.
  setenv("SK_TODO_REFUSE", "1", 1);
  EXPECT_FALSE(app_.QueueForImport("net", pad, "fred", 8));
  unsetenv("SK_TODO_REFUSE");
  EXPECT_NE(Log().find("ERR Error queuing " + pad + " (import #"), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(app_.FailureCount("Import"), 1);

  // Taken: the mark goes.
  EXPECT_TRUE(app_.QueueForImport("net", pad, "fred", 8));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(ToDo(), "net|" + pad + "|fred|8\n");

  // Given up before it was queued: the mark goes with it.
  std::string other;
  ASSERT_TRUE(app_.CreateTempFile("pop3", other));
  ASSERT_TRUE(app_.BeginScratchpad(other, "ann", 8));
  app_.AbandonScratchpad(other);
  EXPECT_FALSE(fs::exists(other + ".pending"));

  // No mark, no collecting: the caller is told and the log says why.
  EXPECT_FALSE(app_.BeginScratchpad(dir_ / "gone/pop30009.dat", "fred", 8));
  EXPECT_NE(Log().find("ERR Can't write " + (dir_ / "gone/pop30009.dat.pending")), std::string::npos);
}

TEST_F(Pending, StartUpQueuesWhatKilledRunsLeft) {
  const std::string rec1 = memo::FormatHeader(1, 6) + "hello\n";
  const std::string rec2 = memo::FormatHeader(2, 4) + "bye\n";
  const std::string cutOff = memo::FormatPlaceholder(3) + "From: someone\nSubj";
  struct Case {
    const char* name;
    const char* pad;            // scratchpad name in the spool folder
    std::string padText;
    bool hasPad;
    std::string mark;           // mark text; empty: no mark
    std::string padAfter;       // expected scratchpad text afterwards
    bool padKept;
    bool markKept;
    bool queued;
  } cases[] = {
      {"complete", "pop30001.dat", rec1 + rec2, true, MarkText("8", "net", "fred"), rec1 + rec2, true, false, true},
      {"message cut off at the end", "pop30002.dat", rec1 + cutOff, true, MarkText("8", "net", "ann"), rec1, true,
       false, true},
      {"nothing complete", "pop30003.dat", cutOff, true, MarkText("8", "net", "fred"), "", false, false, false},
      {"empty", "smtp0004.dat", "", true, MarkText("8", "net", "bob"), "", false, false, false},
      {"mark without its scratchpad", "pop30005.dat", "", false, MarkText("8", "net", "fred"), "", false, false,
       false},
      {"another service's", "pop30006.dat", rec1 + cutOff, true, MarkText("8", "mail", "fred"), rec1 + cutOff, true,
       true, false},
      // (its text, cut after the service, is put below)
      {"a mark that is no mark", "pop30007.dat", rec1, true, "8", rec1, true, false, false},
      {"not a mail scratchpad", "news0008.dat", "batch", true, MarkText("2176", "net", "fred"), "batch", true, true,
       false},
      {"queued earlier, waiting for the importer: no mark", "pop30009.dat", rec1 + cutOff, true, "", rec1 + cutOff,
       true, false, false},
  };
  for (const Case& c : cases) {
    if (c.hasPad) dir_.Put(std::string("spool/") + c.pad, c.padText);
    if (!c.mark.empty()) dir_.Put(std::string("spool/") + c.pad + ".pending", c.mark);
  }
  dir_.Put("spool/pop30007.dat.pending", std::string("8\0net", 5));

  app_.RecoverScratchpads();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pad = std::string("spool/") + c.pad;
    EXPECT_EQ(Exists(pad), c.padKept);
    if (c.padKept) {
      EXPECT_EQ(dir_.Get(pad), c.padAfter);
    }
    EXPECT_EQ(Exists(pad + ".pending"), c.markKept);
    std::string entry = "|";
    entry.append(dir_ / pad).append("|");
    EXPECT_EQ(ToDo().find(entry) != std::string::npos, c.queued) << ToDo();
  }
  EXPECT_EQ(ToDo(), "net|" + (dir_ / "spool/pop30001.dat") + "|fred|8\nnet|" + (dir_ / "spool/pop30002.dat") +
                        "|ann|8\n");
  const std::string log = Log();
  EXPECT_NE(log.find("Recovered " + (dir_ / "spool/pop30002.dat") + " of an interrupted run: " +
                     std::to_string(rec1.size()) + " bytes of complete messages, " +
                     std::to_string(cutOff.size()) + " cut off (pending #"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Removed " + (dir_ / "spool/pop30003.dat") + " of an interrupted run"), std::string::npos);
  EXPECT_NE(log.find("ERR Can't read " + (dir_ / "spool/pop30007.dat.pending") + ", removed"), std::string::npos);
  EXPECT_NE(log.find("ERR Can't recover " + (dir_ / "spool/news0008.dat")), std::string::npos);

  // Nothing is queued twice.
  const std::string queued = ToDo();
  app_.RecoverScratchpads();
  EXPECT_EQ(ToDo(), queued);
}

TEST_F(Pending, ARefusedRecoveryIsTriedAgainNextTime) {
  const std::string rec = memo::FormatHeader(1, 2) + "x\n";
  dir_.Put("spool/pop30001.dat", rec);
  dir_.Put("spool/pop30001.dat.pending", MarkText("8", "net", "fred"));
  setenv("SK_TODO_REFUSE", "1", 1);
  app_.RecoverScratchpads();
  unsetenv("SK_TODO_REFUSE");
  EXPECT_TRUE(Exists("spool/pop30001.dat.pending"));
  EXPECT_TRUE(app_.ActionsFailed());
  EXPECT_EQ(ToDo(), "");
  app_.RecoverScratchpads();
  EXPECT_FALSE(Exists("spool/pop30001.dat.pending"));
  EXPECT_EQ(ToDo(), "net|" + (dir_ / "spool/pop30001.dat") + "|fred|8\n");
  EXPECT_EQ(dir_.Get("spool/pop30001.dat"), rec);
}

TEST(PendingAtStartUp, RecoveredBeforeTheSessionRuns) {
  ScratchDir dir;
  InstallFakeAddOn(dir.path());
  dir.MakeDir("net");
  dir.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + dir.path() + "\nStop Import=YES\n");
  setenv("SK_TODO_LOG", (dir / "todo.txt").c_str(), 1);
  unsetenv("SK_TODO_REFUSE");
  const std::string rec = memo::FormatHeader(1, 2) + "x\n";
  dir.Put("net/pop30001.dat", rec + memo::FormatPlaceholder(2) + "cut");
  dir.Put("net/pop30001.dat.pending", MarkText("8", "net", "fred"));
  std::string seen;
  {
    CInternetApp app;
    int status = app.InitInstance({"/sched"}, dir / "skylark", [&] {
      seen = dir.Get("todo.txt");
      return true;
    });
    app.ExitInstance();
    EXPECT_EQ(status, 0);
  }
  unsetenv("SK_TODO_LOG");
  EXPECT_EQ(seen, "net|" + (dir / "net/pop30001.dat") + "|fred|8\n");
  EXPECT_EQ(dir.Get("net/pop30001.dat"), rec);
}

}  // namespace

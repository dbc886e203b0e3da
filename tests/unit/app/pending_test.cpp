// Scratchpads pending import: the mark that lives from a scratchpad's
// creation to its place on the to-do list, and the recovery at start-up of
// what a killed run left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "base/memorecord.h"
#include "app/parselst.h"
#include "base/rxspool.h"
#include "sidecar/internal.h"
#include "unit/app/addon_fixture.h"
#include "unit/base/scratch.h"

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
      {"a mark cut short before anything was written", "pop30010.dat", "", true, "8", "", false, false, false},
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
  EXPECT_NE(log.find("ERR Can't read " + (dir_ / "spool/pop30010.dat.pending") + ", removed"), std::string::npos);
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

TEST_F(Pending, AScratchpadListedJustBeforeTheKillIsNotQueuedAgain) {
  // Killed between the to-do list taking it and the mark going: the list
  // names it, and the library turns a second entry down.
  const std::string rec = memo::FormatHeader(1, 2) + "x\n";
  dir_.Put("spool/pop30001.dat", rec);
  dir_.Put("spool/pop30001.dat.pending", MarkText("8", "net", "fred"));
  const std::string pad = dir_ / "spool/pop30001.dat";
  {
    sidecar::ToDoFile list;
    ASSERT_TRUE(list.Load(dir_ / sidecar::kToDoFileName, true));
    uint8_t record[sidecar::kRecordSize];
    ASSERT_TRUE(sidecar::MakeRecord(record, pad, "NET", "fred", 8));
    ASSERT_TRUE(list.Records().Append(record));
    ASSERT_TRUE(list.WriteBack());
  }
  setenv("SK_TODO_REFUSE", "1", 1);
  app_.RecoverScratchpads();
  unsetenv("SK_TODO_REFUSE");
  EXPECT_FALSE(Exists("spool/pop30001.dat.pending"));
  EXPECT_FALSE(app_.ActionsFailed());
  EXPECT_NE(Log().find(pad + " is on the importer's list already"), std::string::npos) << Log();
  EXPECT_EQ(dir_.Get("spool/pop30001.dat"), rec);

  // Another file on the list does not stand for this one.
  dir_.Put("spool/pop30002.dat", rec);
  dir_.Put("spool/pop30002.dat.pending", MarkText("8", "net", "fred"));
  setenv("SK_TODO_REFUSE", "1", 1);
  app_.RecoverScratchpads();
  unsetenv("SK_TODO_REFUSE");
  EXPECT_TRUE(Exists("spool/pop30002.dat.pending"));
  EXPECT_TRUE(app_.ActionsFailed());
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

// Filing received messages into scratchpads, and what a start-up after a
// killed or failed run makes of what it left.
class Filing : public Pending {
 protected:
  void SetUp() override {
    Pending::SetUp();
    for (const char* u : {"alice", "bob"}) {
      dir_.Put(std::string(u) + ".usr", "");
      dir_.Put(std::string(u) + ".ini", std::string("[service net]\r\nEmail Address=") + u + "@lab.test\r\n");
    }
    app_.LoadDomains();
    app_.LoadUserFiles();
  }

  // A received message in the spool, as the receiver leaves it once it
  // has acknowledged it.
  std::string Received(const std::string& name, const std::vector<std::string>& to, const std::string& text) {
    std::string file = rxspool::FormatHeader("net", to) + text;
    file[rxspool::kStateOffset] = rxspool::kAccepted;
    dir_.Put("spool/" + name, file);
    return dir_ / ("spool/" + name);
  }

  static void RunList(CInternetApp& app) {
    CParseList& list = app.ParseList();
    list.Start();
    for (int i = 0; i < 10000 && !list.Slice(); ++i) {
    }
    ASSERT_TRUE(list.Finished() || list.Count() == 0);
  }

  // The scratchpads queued so far, by user (each user's queued files, in
  // the order queued, one after the other).
  std::map<std::string, std::string> QueuedPads() const {
    std::map<std::string, std::string> out;
    std::istringstream in(ToDo());
    std::string line;
    while (std::getline(in, line)) {
      size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
      std::string path = line.substr(a + 1, b - a - 1);
      out[line.substr(b + 1, c - b - 1)] += dir_.Get(path.substr(dir_.path().size()));
    }
    return out;
  }

  // Starts a second application on the same folders: the next run. It
  // stays until the test is over (the application is the one in use from
  // its start on).
  CInternetApp& NextStartUp() {
    next_ = std::make_unique<CInternetApp>();
    CInternetApp& next = *next_;
    next.Configure("net", dir_ / "skylark");
    EXPECT_TRUE(next.OpenEventLog());
    EXPECT_TRUE(next.LoadAddOnLibrary());
    next.LoadDomains();
    next.LoadUserFiles();
    next.RecoverScratchpads();
    next.RecoverReceivedMessages();
    return next;
  }

  std::unique_ptr<CInternetApp> next_;
};

std::string Text(char c, size_t n) { return "Subject: " + std::string(1, c) + "\n\n" + std::string(n, c) + "\n"; }

// The disk fills while the list files: the scratchpad goes to the importer
// cut back to its last whole record, only the messages whose records are
// all whole lose their files, the run fails, and the next start-up files
// the rest for every recipient, with no message twice.
TEST_F(Filing, AFullDiskCutsTheScratchpadBackAndKeepsWhatIsNotWhole) {
  const std::string m1 = Text('a', 1500), m2 = Text('b', 1500), m3 = Text('c', 1500);
  const std::string s1 = Received("smtp0001.dat", {"alice@lab.test"}, m1);
  const std::string s2 = Received("smtp0002.dat", {"alice@lab.test"}, m2);
  const std::string s3 = Received("smtp0003.dat", {"alice@lab.test", "bob@lab.test"}, m3);
  app_.RecoverReceivedMessages();
  ASSERT_EQ(app_.ParseList().Count(), 3u);

  // A file size limit makes writes fail as a full disk does: the third
  // record reaches past it (the logs stay far below).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4000;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RunList(app_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  const std::string whole = memo::FormatHeader(1, m1.size()) + m1 + memo::FormatHeader(2, m2.size()) + m2;
  EXPECT_EQ(QueuedPads(), (std::map<std::string, std::string>{{"alice", whole}})) << Log();
  EXPECT_FALSE(fs::exists(s1));
  EXPECT_FALSE(fs::exists(s2));
  EXPECT_TRUE(fs::exists(s3));
  EXPECT_TRUE(app_.ActionsFailed());
  EXPECT_NE(Log().find("ERR Error writing to import file"), std::string::npos) << Log();
  EXPECT_NE(Log().find("back to its last complete message: " + std::to_string(whole.size()) + " bytes kept"),
            std::string::npos)
      << Log();

  // The next run files the third message, for both its recipients, and
  // nothing else.
  const std::string before = ToDo();
  CInternetApp& next = NextStartUp();
  EXPECT_EQ(next.ParseList().Count(), 1u);
  RunList(next);
  std::string after = ToDo().substr(before.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
  std::map<std::string, std::string> pads = QueuedPads();
  EXPECT_EQ(pads["alice"], whole + memo::FormatHeader(1, m3.size()) + m3);
  EXPECT_EQ(pads["bob"], memo::FormatHeader(1, m3.size()) + m3);
  EXPECT_FALSE(fs::exists(s3));
  EXPECT_FALSE(next.ActionsFailed());
  for (const auto& e : fs::directory_iterator(dir_ / "spool"))
    EXPECT_FALSE(e.path().string().ends_with(".sources")) << e.path();
}

// What a run killed while filing leaves: a scratchpad not yet queued with a
// message cut off at its end, and one queued (and taken by the importer)
// already. Each message is filed again only for the users who have no
// whole record of it.
TEST_F(Filing, AKilledRunsMessagesAreFiledOnlyWhereTheyAreMissing) {
  const std::string m1 = Text('1', 10), m2 = Text('2', 20), m3 = Text('3', 30), m4 = Text('4', 40),
                    m5 = Text('5', 50), m6 = Text('6', 60);
  const std::string s1 = Received("smtp0001.dat", {"alice@lab.test"}, m1);
  const std::string s2 = Received("smtp0002.dat", {"alice@lab.test", "bob@lab.test"}, m2);
  const std::string s3 = Received("smtp0003.dat", {"alice@lab.test"}, m3);
  const std::string s4 = Received("smtp0004.dat", {"alice@lab.test", "bob@lab.test"}, m4);
  const std::string r1 = memo::FormatHeader(1, m1.size()) + m1;
  const std::string r2 = memo::FormatHeader(2, m2.size()) + m2;
  const std::string cut = memo::FormatHeader(3, m3.size()) + m3.substr(0, 7);
  // Alice's, still marked: two whole records and the third cut off.
  dir_.Put("spool/smtp0010.dat", r1 + r2 + cut);
  dir_.Put("spool/smtp0010.dat.pending", MarkText("8", "net", "alice"));
  dir_.Put("spool/smtp0010.dat.sources", rxspool::FormatJournalStart("alice") + rxspool::FormatJournalEntry(0, s1) +
                                              rxspool::FormatJournalEntry(long(r1.size()), s2) +
                                              rxspool::FormatJournalEntry(long(r1.size() + r2.size()), s3));
  // Bob's, still marked: one whole record, and the next message noted just
  // before its record was begun.
  const std::string s5 = Received("smtp0005.dat", {"bob@lab.test"}, m5);
  const std::string s6 = Received("smtp0006.dat", {"bob@lab.test"}, m6);
  const std::string r5 = memo::FormatHeader(1, m5.size()) + m5;
  dir_.Put("spool/smtp0012.dat", r5);
  dir_.Put("spool/smtp0012.dat.pending", MarkText("8", "net", "bob"));
  dir_.Put("spool/smtp0012.dat.sources", rxspool::FormatJournalStart("bob") + rxspool::FormatJournalEntry(0, s5) +
                                              rxspool::FormatJournalEntry(long(r5.size()), s6));
  // Bob's, queued and gone to the importer: only its journal is left.
  dir_.Put("spool/smtp0011.dat.sources", rxspool::FormatJournalStart("bob") + rxspool::FormatJournalEntry(0, s2) +
                                              rxspool::FormatJournalEntry(100, s4));

  app_.RecoverScratchpads();
  app_.RecoverReceivedMessages();
  EXPECT_EQ(app_.ParseList().Count(), 3u);
  // The journals are gone; what they said is in the message file now: were
  // this run killed too, the next would still not give bob a second copy.
  EXPECT_NE(dir_.Get("spool/smtp0004.dat").find("\n14:alice@lab.test\n12!bob@lab.test\n\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "spool/smtp0011.dat.sources"));
  RunList(app_);

  std::map<std::string, std::string> pads = QueuedPads();
  EXPECT_EQ(pads["alice"], r1 + r2 + memo::FormatHeader(1, m3.size()) + m3 + memo::FormatHeader(2, m4.size()) + m4)
      << ToDo();
  EXPECT_EQ(pads["bob"], r5 + memo::FormatHeader(3, m6.size()) + m6) << ToDo();
  // (A new scratchpad may have taken a freed name.)
  for (const std::string& s : {s1, s2, s3, s4, s5, s6})
    EXPECT_FALSE(dir_.Get(s.substr(dir_.path().size())).starts_with("#skylark-rx ")) << s;
  EXPECT_NE(Log().find("Recovered " + s1 + " of an interrupted run: already filed for all its recipients"),
            std::string::npos)
      << Log();
  for (const auto& e : fs::directory_iterator(dir_ / "spool"))
    EXPECT_FALSE(e.path().string().ends_with(".sources")) << e.path();
  EXPECT_FALSE(app_.ActionsFailed());
}

// However long a received message's header is, start-up reads it; one it
// cannot read is said in the log and kept where it is, and the run fails.
TEST_F(Filing, RecoveryReadsLongHeadersAndKeepsBrokenOnes) {
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("user" + std::to_string(i) + "-" + std::string(240, 'x') + "@far.test");
  many.push_back("alice@lab.test");
  const std::string big = Received("smtp0001.dat", many, "Subject: many\n\nbody\n");
  ASSERT_GT(rxspool::FormatHeader("net", many).size(), size_t{1} << 20);
  const std::string broken = "#skylark-rx 1 3:net\n5:a\n\nbody\n";
  const std::string cutOff = "#skylark-rx 1 3:net\n14:alice@lab";
  dir_.Put("spool/smtp0002.dat", broken);
  dir_.Put("spool/smtp0003.dat", cutOff);

  app_.RecoverReceivedMessages();
  ASSERT_EQ(app_.ParseList().Count(), 1u);
  EXPECT_NE(Log().find("Recovered " + big + " of an interrupted run: a received message for 5001 recipients"),
            std::string::npos)
      << Log();
  for (const char* name : {"spool/smtp0002.dat", "spool/smtp0003.dat"}) {
    EXPECT_NE(Log().find("ERR Can't recover " + (dir_ / name) + " of an interrupted run: its header cannot be read"),
              std::string::npos)
        << Log();
  }
  EXPECT_EQ(dir_.Get("spool/smtp0002.dat"), broken);
  EXPECT_EQ(dir_.Get("spool/smtp0003.dat"), cutOff);
  EXPECT_EQ(app_.FailureCount("Import"), 2);
}

}  // namespace

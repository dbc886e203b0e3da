// The delivery list against byte-exact scratchpads.
#include "app/parselst.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "base/rxspool.h"
#include "support/files.h"

namespace {

using sktest::ReadFile;
using sktest::Exists;

class ParseListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_parselst_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
    // The reader's folder, where the add-on library keeps its import list;
    // the importer itself is never started.
    ASSERT_EQ(::mkdir((dir_ + "reader").c_str(), 0700), 0);
    std::ofstream(dir_ + "reader/hollibar.ini") << "[Main]\r\nMessage Path=" << dir_ << "reader/\r\n";
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Hollibar]\r\nPath=" << dir_ << "reader/\r\n[Main]\r\nStop Import=YES\r\nMessage Path=" << dir_
                                         << "\r\n[service net]\r\nSpool Path=" << dir_
                                         << "spool/\r\nNext Temp File=0\r\nDefault User=postmaster\r\n";
    // Two local users; Alice's marker and address are in mixed case.
    std::ofstream(dir_ + "Alice.usr") << "";
    std::ofstream(dir_ + "Alice.ini") << "[service net]\r\nEmail Address=Alice@Example.COM\r\n";
    std::ofstream(dir_ + "bob.usr") << "";
    std::ofstream(dir_ + "bob.ini") << "[service net]\r\nEmail Address=bob@example.com\r\n";
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    app_->LoadDomains();
    app_->LoadUserFiles();
    app_->OpenEventLog();
  }
  void TearDown() override {
    app_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Message(const std::string& name, const std::string& text) {
    std::string path = dir_ + "spool/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs the list to its end the way the controller's timer does.
  void RunToEnd(CParseList& list) {
    list.Start();
    for (int i = 0; i < 10000 && !list.Slice(); ++i) {
    }
    ASSERT_TRUE(list.Finished() || list.Count() == 0);
  }

  // Scratchpad contents by user.
  std::map<std::string, std::string> Pads(const CParseList& list) {
    std::map<std::string, std::string> out;
    for (const auto& [name, pad] : list.Scratchpads()) {
      EXPECT_FALSE(pad->IsOpen()) << name << " left open after the hand-off";
      EXPECT_EQ(pad->Type(), kMailScratchpadType);
      out[pad->User()] = ReadFile(dir_ + "spool/" + name);
    }
    return out;
  }

  std::string EventLog() { return ReadFile(app_->EventLogPath()); }

  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
};

TEST_F(ParseListTest, ScratchpadsAreByteExact) {
  struct Msg {
    std::string text;
    std::vector<std::string> recipients;
  };
  struct Case {
    const char* name;
    std::vector<Msg> messages;
    std::map<std::string, std::string> pads;  // user -> exact contents
  };
  const std::string m1 = "From: x\nSubject: one\n\nbody one\n";
  const std::string m2 = "Subject: two\n\nsecond\n";
  const std::vector<Case> cases = {
      {"same user twice",
       {{m1, {"alice@example.com", "ALICE@EXAMPLE.com"}}},
       {{"alice", "Memo #1 (31)\n" + m1}}},
      {"default user, once even when named too",
       {{m1, {"stranger@else.org", "postmaster", "other@else.org"}}},
       {{"postmaster", "Memo #1 (31)\n" + m1}}},
      {"two messages one file",
       {{m1, {"alice@example.com"}}, {m2, {"Alice@Example.com"}}},
       {{"alice", "Memo #1 (31)\n" + m1 + "Memo #2 (21)\n" + m2}}},
      {"one message two users",
       {{m1, {"alice@example.com", "bob@example.com"}}},
       {{"alice", "Memo #1 (31)\n" + m1}, {"bob", "Memo #1 (31)\n" + m1}}},
      {"numbers follow list positions, with gaps",
       {{m1, {"alice@example.com"}}, {m2, {"bob@example.com"}}, {m2, {"alice@example.com"}}},
       {{"alice", "Memo #1 (31)\n" + m1 + "Memo #3 (21)\n" + m2}, {"bob", "Memo #2 (21)\n" + m2}}},
      {"zero-byte message", {{"", {"bob@example.com"}}}, {{"bob", "Memo #1 (0)\n"}}},
      {"a bracketed address misses and goes to the default user",
       {{m2, {"<bob@example.com>"}}},
       {{"postmaster", "Memo #1 (21)\n" + m2}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CParseList list;
    std::vector<std::string> sources;
    for (const Msg& m : c.messages) {
      sources.push_back(Message("msg" + std::to_string(n++) + ".txt", m.text));
      list.Add(std::make_unique<CMemoItem>(sources.back(), m.recipients));
    }
    RunToEnd(list);
    EXPECT_EQ(Pads(list), c.pads);
    // Every source was served without failure, so it is gone.
    for (const std::string& s : sources) EXPECT_FALSE(Exists(s)) << s;
  }
}

// One record of the importer's list, as the add-on library writes it.
std::string ImportRecord(const std::string& path, const std::string& service, const std::string& user,
                         uint32_t type) {
  std::string r = path;
  r.resize(260, '\0');
  std::string s = service, u = user;
  s.resize(10, '\0');
  u.resize(64, '\0');
  r += s + u;
  for (int i = 0; i < 4; ++i) r += static_cast<char>((type >> (8 * i)) & 0xff);
  return r;
}

TEST_F(ParseListTest, EveryScratchpadIsQueuedForImportOnce) {
  ASSERT_EQ(std::system(("cp '" + std::string(SK_BINARY_DIR) + "/libsidecar32.so' '" + dir_ + "'").c_str()), 0);
  ASSERT_TRUE(app_->LoadAddOnLibrary());
  CParseList list;
  list.Add(new CMemoItem(Message("a.txt", "one\n"), std::vector<std::string>{"bob@example.com", "alice@example.com"}));
  list.Add(new CMemoItem(Message("b.txt", "two\n"), "bob@example.com"));
  RunToEnd(list);
  EXPECT_TRUE(list.Slice());  // finished: nothing is queued a second time
  app_->ReleaseAddOnLibrary();
  // Loading the library moved the process into the installation folder,
  // which the fixture removes.
  ASSERT_EQ(::chdir("/"), 0);

  const std::string bobPad = dir_ + "spool/smtp0001.dat";
  const std::string alicePad = dir_ + "spool/smtp0002.dat";
  // On the list: nothing is left for a later start-up to queue again.
  EXPECT_FALSE(Exists(bobPad + ".pending"));
  EXPECT_FALSE(Exists(alicePad + ".pending"));
  std::string log = EventLog();
  for (const auto& [path, user] : {std::pair{bobPad, "bob"}, std::pair{alicePad, "alice"}}) {
    SCOPED_TRACE(user);
    size_t at = log.find("Queued " + path + " for import, user " + user);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("Queued " + path, at + 1), std::string::npos);
  }
  // The importer's list names each file with its full path, the service, its
  // user and the mail scratchpad type.
  std::string imports = ReadFile(dir_ + "reader/import.dat");
  EXPECT_NE(imports.find(ImportRecord(bobPad, "NET", "bob", kMailScratchpadType)), std::string::npos);
  EXPECT_NE(imports.find(ImportRecord(alicePad, "NET", "alice", kMailScratchpadType)), std::string::npos);
}

TEST_F(ParseListTest, AWaitingScratchpadOfAnEarlierRunIsNeverOverwritten) {
  // The counter gives smtp0001.dat again (the settings could not keep it,
  // or it wrapped); that file still waits for the importer.
  std::ofstream(dir_ + "spool/smtp0001.dat") << "Memo #1 (3)\nold";
  CParseList list;
  list.Add(new CMemoItem(Message("a.txt", "new\n"), "bob@example.com"));
  RunToEnd(list);
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0001.dat"), "Memo #1 (3)\nold");
  EXPECT_EQ(Pads(list), (std::map<std::string, std::string>{{"bob", "Memo #1 (4)\nnew\n"}}));
  EXPECT_TRUE(list.Scratchpads().count("smtp0002.dat"));
}

TEST_F(ParseListTest, ScratchpadsTheListRefusedAreQueuedByTheNextStartUp) {
  // The real add-on library, with a to-do list it cannot read: every
  // hand-off is refused. The sources are gone (their records are in the
  // scratchpads), so the scratchpads keep their marks.
  ASSERT_EQ(std::system(("cp '" + std::string(SK_BINARY_DIR) + "/libsidecar32.so' '" + dir_ + "'").c_str()), 0);
  std::ofstream(dir_ + "reader/import.dat") << "this is no to-do list\n";
  ASSERT_TRUE(app_->LoadAddOnLibrary());
  CParseList list;
  std::string a = Message("a.txt", "one\n"), b = Message("b.txt", "two\n");
  list.Add(new CMemoItem(a, std::vector<std::string>{"bob@example.com", "alice@example.com"}));
  list.Add(new CMemoItem(b, "bob@example.com"));
  RunToEnd(list);
  const std::string bobPad = dir_ + "spool/smtp0001.dat";
  const std::string alicePad = dir_ + "spool/smtp0002.dat";
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  for (const std::string& pad : {bobPad, alicePad}) {
    SCOPED_TRACE(pad);
    EXPECT_TRUE(Exists(pad + ".pending"));
    EXPECT_NE(EventLog().find("ERR Error queuing " + pad), std::string::npos) << EventLog();
  }
  EXPECT_TRUE(app_->ActionsFailed());
  app_->ReleaseAddOnLibrary();
  app_.reset();

  // The list is mended; the next start-up queues both, whole.
  ASSERT_EQ(::unlink((dir_ + "reader/import.dat").c_str()), 0);
  app_ = std::make_unique<CInternetApp>();
  app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
  app_->OpenEventLog();
  ASSERT_TRUE(app_->LoadAddOnLibrary());
  app_->RecoverScratchpads();
  app_->ReleaseAddOnLibrary();
  ASSERT_EQ(::chdir("/"), 0);
  std::string imports = ReadFile(dir_ + "reader/import.dat");
  EXPECT_NE(imports.find(ImportRecord(bobPad, "NET", "bob", kMailScratchpadType)), std::string::npos);
  EXPECT_NE(imports.find(ImportRecord(alicePad, "NET", "alice", kMailScratchpadType)), std::string::npos);
  EXPECT_EQ(ReadFile(bobPad), "Memo #1 (4)\none\nMemo #2 (4)\ntwo\n");
  EXPECT_EQ(ReadFile(alicePad), "Memo #1 (4)\none\n");
  EXPECT_FALSE(Exists(bobPad + ".pending"));
  EXPECT_FALSE(Exists(alicePad + ".pending"));
}

TEST_F(ParseListTest, NamesModesAndLogLines) {
  CParseList list;
  list.Add(new CMemoItem(Message("a.txt", "hello\n"), "bob@example.com"));
  list.Add(new CMemoItem(Message("b.txt", "again\n"), "BOB@example.com"));
  list.Add(new CMemoItem(Message("c.txt", "x\n"), "alice@example.com"));
  // Nothing is written before the list is started.
  EXPECT_TRUE(list.Scratchpads().empty());
  RunToEnd(list);
  // One file per user, named from the temporary-file counter in the order
  // the users were first served.
  ASSERT_EQ(list.Scratchpads().size(), 2u);
  EXPECT_EQ(list.Scratchpads().at("smtp0001.dat")->User(), "bob");
  EXPECT_EQ(list.Scratchpads().at("smtp0002.dat")->User(), "alice");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "spool/smtp0001.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list.TotalBytes(), 14u);
  EXPECT_EQ(list.StatusText(), "Building scratchpad, 14 bytes...");
  std::string log = EventLog();
  EXPECT_NE(log.find("Created scratchpad file smtp0001.dat"), std::string::npos) << log;
  EXPECT_NE(log.find("Created scratchpad file smtp0002.dat"), std::string::npos) << log;
  // Finished stays finished: a later item is never processed.
  list.Add(new CMemoItem(Message("d.txt", "late\n"), "bob@example.com"));
  EXPECT_TRUE(list.Slice());
  EXPECT_TRUE(Exists(dir_ + "spool/d.txt"));
}

TEST_F(ParseListTest, EmptyListCreatesNothing) {
  CParseList list;
  list.Start();
  EXPECT_TRUE(list.Slice());
  EXPECT_TRUE(list.Scratchpads().empty());
  EXPECT_EQ(list.StatusText(), "Building scratchpad, 0 bytes...");
}

TEST_F(ParseListTest, FailedItemsKeepTheirSourceAndTheListGoesOn) {
  CParseList list;
  std::string missing = dir_ + "spool/missing.txt";
  std::string good = Message("good.txt", "fine\n");
  list.Add(new CMemoItem(missing, "alice@example.com"));
  list.Add(new CMemoItem(good, "alice@example.com"));
  RunToEnd(list);
  // The failed item wrote nothing: the header comes only after the source
  // is open. The next item still lands in the same file.
  EXPECT_EQ(Pads(list), (std::map<std::string, std::string>{{"alice", "Memo #2 (5)\nfine\n"}}));
  EXPECT_NE(EventLog().find("ERR "), std::string::npos);
  EXPECT_NE(EventLog().find("Can't open " + missing), std::string::npos);
  EXPECT_FALSE(Exists(good));
}

TEST_F(ParseListTest, ShortSourceIsPaddedToItsHeaderLength) {
  CParseList list;
  std::string src = Message("short.txt", "0123456789\n");
  list.Add(new CMemoItem(src, std::vector<std::string>{"alice@example.com", "bob@example.com"}));
  list.Add(new CMemoItem(Message("next.txt", "ok\n"), "alice@example.com"));
  list.Start();  // takes the 11-byte length for alice
  ASSERT_EQ(::truncate(src.c_str(), 4), 0);
  for (int i = 0; i < 10000 && !list.Slice(); ++i) {
  }
  // The record still holds the 11 bytes its header promised, so the next
  // record starts where a reader expects it; the item failed, bob got
  // nothing from it and the source is kept.
  EXPECT_EQ(Pads(list), (std::map<std::string, std::string>{
                            {"alice", "Memo #1 (11)\n0123\n\n\n\n\n\n\nMemo #2 (3)\nok\n"}}));
  EXPECT_TRUE(Exists(src));
  EXPECT_NE(EventLog().find("Error reading from " + src), std::string::npos);
}

TEST_F(ParseListTest, ItemWithoutRecipientsKeepsItsSource) {
  CParseList list;
  std::string src = Message("nobody.txt", "text\n");
  list.Add(new CMemoItem(src, std::vector<std::string>{}));
  RunToEnd(list);
  EXPECT_TRUE(list.Scratchpads().empty());
  EXPECT_TRUE(Exists(src));
}

TEST_F(ParseListTest, KeepsSourcesWhenTempFilesAreKept) {
  app_->WriteServiceString("Delete Temp Files", "NO");
  CParseList list;
  std::string src = Message("keep.txt", "kept\n");
  list.Add(new CMemoItem(src, "bob@example.com"));
  RunToEnd(list);
  EXPECT_TRUE(Exists(src));
  EXPECT_EQ(Pads(list)["bob"], "Memo #1 (5)\nkept\n");
}

TEST_F(ParseListTest, ScratchpadThatCannotBeWrittenKeepsTheSource) {
  // A file size limit below the record's size makes the scratchpad's writes
  // fail the way a full disk does. The record is small enough to sit in the
  // write buffer, so the failure only shows when the buffer goes out.
  std::string src = Message("big.txt", std::string(100, 'x') + "\n");
  CParseList list;
  list.Add(new CMemoItem(src, "bob@example.com"));
  list.Start();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 60;
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool done = false;
  for (int i = 0; i < 10000 && !done; ++i) done = list.Slice();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(done);
  // The message was not delivered, so it must still be there.
  EXPECT_TRUE(Exists(src));
}

TEST_F(ParseListTest, UncreatableScratchpadFailsTheItem) {
  // The spool directory is gone: the scratchpad cannot be made.
  std::string src = Message("lost.txt", "data\n");
  std::string moved = dir_ + "lost.txt";
  ASSERT_EQ(::rename(src.c_str(), moved.c_str()), 0);
  ASSERT_EQ(std::system(("rm -rf '" + dir_ + "spool'").c_str()), 0);
  CParseList list;
  list.Add(new CMemoItem(moved, "bob@example.com"));
  RunToEnd(list);
  EXPECT_TRUE(list.Scratchpads().empty());
  EXPECT_TRUE(Exists(moved));
  EXPECT_NE(EventLog().find("Can't create scratchpad file " + dir_ + "spool/smtp0001.dat"), std::string::npos);
}

}  // namespace

namespace {

// The spool file of a received message as the receiver leaves it.
std::string SpoolFile(const std::string& service, const std::vector<std::string>& recipients, char state,
                      const std::string& text) {
  std::string file = rxspool::FormatHeader(service, recipients) + text;
  file[rxspool::kStateOffset] = state;
  return file;
}

}  // namespace

TEST(RxSpoolHeader, RoundTripsAnyNameAndRefusesPartOfOne) {
  const std::vector<std::vector<std::string>> lists = {
      {"alice@example.com"},
      {"a:b@x", "with\nnewline@x", std::string("nul\0byte@x", 10), ""},
      {},
  };
  for (const auto& recipients : lists) {
    std::string header = rxspool::FormatHeader("net", recipients);
    rxspool::Header h;
    ASSERT_TRUE(rxspool::ParseHeader(header + "Subject: x\n", &h));
    EXPECT_EQ(h.state, rxspool::kUnfinished);
    EXPECT_EQ(h.service, "net");
    EXPECT_EQ(h.recipients, recipients);
    EXPECT_EQ(h.length, header.size());
    // Any shorter piece of it is no header: a file cut short by a crash is
    // not taken for one with fewer recipients.
    for (size_t n = 0; n < header.size(); ++n)
      EXPECT_FALSE(rxspool::ParseHeader(std::string_view(header).substr(0, n), &h)) << n;
  }
  rxspool::Header h;
  EXPECT_FALSE(rxspool::ParseHeader("Memo #1 (3)\nabc", &h));
  EXPECT_FALSE(rxspool::ParseHeader("#skylark-rx 7 3:net\n\n", &h));
  EXPECT_FALSE(rxspool::ParseHeader("#skylark-rx 1 99999999999:net\n\n", &h));
}

// A run killed after acknowledging messages but before filing them: the
// next start-up files the accepted ones, drops the unfinished one, and
// leaves alone what is not the receiver's or not this service's.
TEST_F(ParseListTest, ReceivedMessagesOfAKilledRunAreFiledByTheNext) {
  const std::string m1 = "Subject: one\n\nfirst\n";
  const std::string m2 = "Subject: two\n\nsecond\n";
  Message("smtp0001.dat", SpoolFile("net", {"alice@example.com", "bob@example.com"}, rxspool::kAccepted, m1));
  Message("smtp0002.dat", SpoolFile("net", {"bob@example.com"}, rxspool::kAccepted, m2));
  Message("smtp0003.dat", SpoolFile("net", {"bob@example.com"}, rxspool::kUnfinished, "Subject: cut"));
  const std::string delivered = SpoolFile("net", {"bob@example.com"}, rxspool::kDelivered, m2);
  Message("smtp0004.dat", delivered);
  const std::string other = SpoolFile("news2", {"bob@example.com"}, rxspool::kAccepted, m2);
  Message("smtp0005.dat", other);
  Message("smtp0006.dat", "Memo #1 (3)\nabc");  // a scratchpad of the delivery list
  Message("smtp0007.txt", SpoolFile("net", {"bob@example.com"}, rxspool::kAccepted, m2));

  app_->RecoverReceivedMessages();
  CParseList& list = app_->ParseList();
  EXPECT_EQ(list.Count(), 2u);
  RunToEnd(list);
  std::map<std::string, std::string> pads = Pads(list);
  EXPECT_EQ(pads["alice"], "Memo #1 (20)\n" + m1);
  EXPECT_EQ(pads["bob"], "Memo #1 (20)\n" + m1 + "Memo #2 (21)\n" + m2);
  EXPECT_FALSE(Exists(dir_ + "spool/smtp0001.dat"));
  EXPECT_FALSE(Exists(dir_ + "spool/smtp0002.dat"));
  // Its name is free again (a scratchpad may have taken it since).
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0003.dat").find("Subject: cut"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0004.dat"), delivered);
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0005.dat"), other);
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0006.dat"), "Memo #1 (3)\nabc");
  EXPECT_TRUE(Exists(dir_ + "spool/smtp0007.txt"));
  std::string log = EventLog();
  EXPECT_NE(log.find("Recovered " + dir_ + "spool/smtp0001.dat of an interrupted run: a received message for 2 recipients"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Removed " + dir_ + "spool/smtp0003.dat of an interrupted run: an unfinished received message"),
            std::string::npos) << log;
}

// With `Delete Temp Files=NO` the filed message stays, marked as filed, so
// a later start-up does not file it twice.
TEST_F(ParseListTest, KeptReceivedMessageIsNotFiledAgain) {
  std::ofstream(dir_ + "HOLLIBAR.INI", std::ios::app) << "Delete Temp Files=NO\r\n";
  const std::string m = "Subject: kept\n\nbody\n";
  Message("smtp0001.dat", SpoolFile("net", {"bob@example.com"}, rxspool::kAccepted, m));
  app_->RecoverReceivedMessages();
  RunToEnd(app_->ParseList());
  EXPECT_EQ(Pads(app_->ParseList())["bob"], "Memo #1 (20)\n" + m);
  EXPECT_EQ(ReadFile(dir_ + "spool/smtp0001.dat"), SpoolFile("net", {"bob@example.com"}, rxspool::kDelivered, m));
  CInternetApp next;
  next.Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
  next.RecoverReceivedMessages();
  EXPECT_EQ(next.ParseList().Count(), 0u);
}

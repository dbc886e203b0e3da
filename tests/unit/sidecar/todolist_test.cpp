// The import to-do list through the library's exports: the file byte for
// byte, its bad forms, and the notification of a running importer.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/sysinfo.h"
#include "unit/sidecar/library_fixture.h"

using namespace sidecar_test;
namespace fs = std::filesystem;

namespace {

// One loaded library and one tree serve the whole suite, hence the static members. What changes
// between tests is the profile and the list file, and SetUp puts both back before each test.
class ToDoList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = OpenLoadedTree();
    tree_ = &loaded_->tree;
    temp_ = loaded_->temp;
    lib_ = &loaded_->lib;
  }
  static void TearDownTestSuite() {
    CloseLoadedTree(loaded_);
    loaded_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(lib_->handle, nullptr);
    // A test may have pointed the message path elsewhere, as the network one does. Rewriting the
    // profile is enough only because the library takes up a changed path without being loaded
    // again.
    SetMessagePath(tree_->msgs);
    std::error_code ec;
    fs::remove(List(), ec);
  }
  static void SetMessagePath(const std::string& path) {
    WriteFile(tree_->reader + "hollibar.ini", "[Main]\nType=standard\nMessage Path=" + path + "\n");
  }
  static std::string List() { return tree_->msgs + "import.dat"; }
  int Add(const std::string& source, const std::string& path, const char* dest = "user",
          uint32_t type = 8) {
    // The export upper-cases the source in place, so it gets a writable copy and the caller's
    // string stays as it was.
    std::string s = source;
    return lib_->addToDoList(s.data(), path.c_str(), dest, type);
  }
  int Delete(const std::string& path) { return lib_->deleteFromDoList(path.c_str()); }

  static LoadedTree* loaded_;
  static Tree* tree_;
  static std::string temp_;
  static Library* lib_;
};
LoadedTree* ToDoList::loaded_;
Tree* ToDoList::tree_;
std::string ToDoList::temp_;
Library* ToDoList::lib_;

TEST_F(ToDoList, NewListIsWrittenByteForByte) {
  char source[] = "mail";
  EXPECT_EQ(lib_->addToDoList(source, "/var/spool/pop30001.dat", "alice", 8), 1);
  EXPECT_STREQ(source, "MAIL");  // upper-cased in place
  // The empty destination is stored as the default folder, and a type wider than one byte shows
  // the byte order in the file.
  EXPECT_EQ(Add("News", "~queued.txt", "", 0x20408), 1);
  EXPECT_EQ(ReadFile(List()), Fixture("two_records.dat"));
  EXPECT_EQ(fs::status(List()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A null destination is the default one too.
  std::string s = "x";
  EXPECT_EQ(lib_->addToDoList(s.data(), "/n", nullptr, 1), 1);
  // Skips the header and two records, 20 + 2 * 338 = 696, to compare the third record alone.
  EXPECT_EQ(ReadFile(List()).substr(20 + 2 * 338, 338), Record("/n", "X", "messages", 1));
}

TEST_F(ToDoList, SamePathIgnoringCaseIsQueuedOnceAndTheImporterIsToldEachTime) {
  // The endpoint must exist before the first Add, since it stands in for the running importer that
  // is to be notified.
  auto importer = platform::Endpoint::Create("HollibarImport");
  ASSERT_TRUE(importer);
  std::string msg;
  EXPECT_EQ(Add("skylark", "/spool/Pop30001.dat"), 1);
  ASSERT_TRUE(importer->Receive(msg, 2000));
  EXPECT_EQ(msg, "WM_COMMAND 4481 0");
  // The result 0 means nothing was added, yet the importer still gets its message, so a file
  // already waiting is looked at again.
  EXPECT_EQ(Add("skylark", "/SPOOL/pop30001.DAT"), 0);
  ASSERT_TRUE(importer->Receive(msg, 2000));
  EXPECT_EQ(msg, "WM_COMMAND 4481 0");
  EXPECT_EQ(ParseList(ReadFile(List())).paths, std::vector<std::string>{"/spool/Pop30001.dat"});
  // Deleting ignores case too; a path not on the list changes nothing.
  std::string before = ReadFile(List());
  EXPECT_EQ(Delete("/spool/other.dat"), 0);
  EXPECT_EQ(ReadFile(List()), before);
  EXPECT_EQ(Delete("/spool/POP30001.dat"), 1);
  EXPECT_TRUE(ParseList(ReadFile(List())).paths.empty());
  EXPECT_TRUE(ParseList(ReadFile(List())).valid);
}

TEST_F(ToDoList, PathsAreMadeAbsoluteUnlessTheyBeginWithTilde) {
  // Loading the library made the reader's directory current.
  EXPECT_EQ(Add("a", "sub/../b/./c.dat"), 1);
  EXPECT_EQ(Add("a", "~/keep/../as/is"), 1);
  EXPECT_EQ(Add("a", "//server/share/x.dat"), 1);
  EXPECT_EQ(ParseList(ReadFile(List())).paths,
            (std::vector<std::string>{tree_->reader + "b/c.dat", "~/keep/../as/is", "//server/share/x.dat"}));
}

TEST_F(ToDoList, ValuesThatDoNotFitTheirFieldsAreRefused) {
  // The longest path that fits: 259 characters and a closing zero fill the 260-byte field.
  std::string path259 = std::string(259, 'p');
  path259[0] = '/';
  // With the extra "x" added below, the reader directory and this name make 260 characters, one
  // too many. The relative name alone would fit, so the limit must be checked on the absolute
  // path.
  std::string relative = std::string(259 - tree_->reader.size(), 'r');  // absolute: 259 + ... too long
  struct Case {
    std::string source, path, dest;
    int result;
  };
  // The refused cases come first and must leave the list as it was, so the final comparison finds
  // just the last case's record. That one fills each text field up to its closing zero: 9, 259 and
  // 63 characters. An empty path could not be stored, as a record starting with zero reads as the
  // end.
  const Case cases[] = {
      {"S", path259 + "x", "d", 0},
      {"S", relative + "x", "d", 0},
      {"S", "/p2", std::string(64, 'd'), 0},
      {"", "", "d", 0},
      {"SOURCE789", path259, std::string(63, 'd'), 1},
  };
  for (const Case& c : cases) {
    std::string before = fs::exists(List()) ? ReadFile(List()) : "";
    EXPECT_EQ(Add(c.source, c.path, c.dest.c_str()), c.result) << c.path.size() << " " << c.source;
    if (c.result == 0) {
      EXPECT_EQ(fs::exists(List()) ? ReadFile(List()) : "", before);
    }
  }
  EXPECT_EQ(ReadFile(List()), Header() + Record(path259, "SOURCE789", std::string(63, 'd'), 8) + EndRecord());
}

// The source is a label for the importer, the service name of a run: one
// of any length is stored cut to its field, never refused.
TEST_F(ToDoList, ALongSourceIsStoredCutToItsField) {
  char source[] = "longservice1";
  EXPECT_EQ(lib_->addToDoList(source, "/spool/pop30002.dat", "alice", 8), 1);
  EXPECT_STREQ(source, "LONGSERVICE1");  // upper-cased in place, not cut
  char longer[] = "averyveryverylongservicename";
  EXPECT_EQ(lib_->addToDoList(longer, "/spool/pop30003.dat", "", 8), 1);
  // The field holds 10 bytes, so nine characters and a zero remain: LONGSERVICE1 is stored as
  // LONGSERVI.
  EXPECT_EQ(ReadFile(List()), Header() + Record("/spool/pop30002.dat", "LONGSERVI", "alice", 8) +
                                  Record("/spool/pop30003.dat", "AVERYVERY", "messages", 8) + EndRecord());
}

TEST_F(ToDoList, OldVersionIsReadAsEmptyAndRewritten) {
  WriteFile(List(), Fixture("old_version.dat"));
  EXPECT_EQ(Add("mail", "/new.dat", "bob", 8), 1);
  // The new record comes first under a current header, so nothing of the old content is carried
  // over.
  EXPECT_EQ(ReadFile(List()), Header() + Record("/new.dat", "MAIL", "bob", 8) + EndRecord());
}

TEST_F(ToDoList, BadFilesAreRefusedAndLeftAlone) {
  // The second file is well formed and does list /x, so only its version can be the reason for
  // refusing it. The last has 12 of the version's 13 bytes.
  const std::string bad[] = {
      "garbage that is no list at all, longer than a header",
      Header("TQIMPORT 1.02") + Record("/x", "S", "d", 1) + EndRecord(),
      "TQIMPORT 1.0",  // cut inside the version
  };
  for (const std::string& content : bad) {
    WriteFile(List(), content);
    EXPECT_EQ(Add("s", "/x"), 0);
    EXPECT_EQ(Delete("/x"), 0);
    EXPECT_EQ(ReadFile(List()), content);
  }
}

TEST_F(ToDoList, DamagedButReadableFiles) {
  // Cut after the header, or inside a record: the whole records before the
  // cut are the list.
  std::string whole = Header() + Record("/one", "S", "d", 1) + Record("/two", "S", "d", 2);
  // Keeps the header, the whole first record and 100 bytes of the second, so the cut falls inside
  // the path of /two.
  WriteFile(List(), whole.substr(0, 20 + 338 + 100));
  EXPECT_EQ(Add("s", "/three"), 1);
  EXPECT_EQ(ParseList(ReadFile(List())).paths, (std::vector<std::string>{"/one", "/three"}));

  // A record whose fields lack their zeros is kept byte for byte, and can
  // be deleted by its full-width path.
  WriteFile(List(), Fixture("unterminated.dat"));
  EXPECT_EQ(Add("s", "/new"), 1);
  std::string f = Fixture("unterminated.dat");
  // The first 358 bytes are the header and one record. Comparing them raw shows that the rewrite
  // did not add the missing zeros.
  EXPECT_EQ(ReadFile(List()), f.substr(0, 358) + Record("/new", "S", "user", 8) + EndRecord());
  EXPECT_EQ(Delete(std::string(260, 'p')), 1);
  EXPECT_EQ(ParseList(ReadFile(List())).paths, std::vector<std::string>{"/new"});
}

TEST_F(ToDoList, ARewriteNeverShortensTheFile) {
  const std::string stale = Fixture("stale_tail.dat");
  WriteFile(List(), stale);
  EXPECT_EQ(Delete("/a/stale.dat"), 0);  // after the end record: not on the list
  EXPECT_EQ(ReadFile(List()), stale);
  EXPECT_EQ(Delete("/A/FIRST.DAT"), 1);
  // The end record now lies over the deleted one, in bytes 20 to 357. Everything from 358 on is
  // unchanged, so the file keeps its length and readers must stop at the end record.
  EXPECT_EQ(ReadFile(List()), Header() + EndRecord() + stale.substr(358));
}

TEST_F(ToDoList, AListNamedInAnotherCaseIsTheList) {
  const std::string upper = tree_->msgs + "IMPORT.DAT";
  WriteFile(upper, Fixture("two_records.dat"));
  EXPECT_EQ(Add("s", "/third"), 1);
  EXPECT_FALSE(fs::exists(List()));
  EXPECT_EQ(ParseList(ReadFile(upper)).paths,
            (std::vector<std::string>{"/var/spool/pop30001.dat", "~queued.txt", "/third"}));
  // SetUp removes only import.dat, so this file would be taken for the list by the tests that
  // follow.
  fs::remove(upper);
}

TEST_F(ToDoList, MissingListIsEmpty) {
  EXPECT_EQ(Delete("/x"), 0);
  EXPECT_FALSE(fs::exists(List()));
}

TEST_F(ToDoList, NetworkMessagePathOfThisMachine) {
  std::string host = platform::HostName();
  // The server is this machine, so the path leads back to the tree's own msgs directory, and the
  // record must turn up in the local list.
  SetMessagePath("//" + host + "/share" + tree_->msgs);
  EXPECT_EQ(Add("s", "/via/share"), 1);
  EXPECT_EQ(ParseList(ReadFile(List())).paths, std::vector<std::string>{"/via/share"});
  // A share nothing is mounted from cannot be reached.
  SetMessagePath("//no-such-server-here/share/msgs/");
  EXPECT_EQ(Add("s", "/other"), 0);
}

TEST_F(ToDoList, LongListsSpillToATemporaryFileThatIsGoneAfterwards) {
  std::vector<std::string> expected;
  // 170 records of 338 bytes make 57460 bytes. ASSERT stops at the first failed Add, as the later
  // comparisons would mean nothing.
  for (int i = 0; i < 170; ++i) {
    expected.push_back("/long/list/" + std::to_string(i));
    ASSERT_EQ(Add("s", expected.back()), 1);
  }
  EXPECT_EQ(Delete("/long/list/7"), 1);
  // Entry i was queued as number i, so index 7 is the path just deleted. Queued again, it goes to
  // the end and not back to its old place.
  expected.erase(expected.begin() + 7);
  EXPECT_EQ(Add("s", "/long/list/7"), 1);
  expected.push_back("/long/list/7");
  Parsed p = ParseList(ReadFile(List()));
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.paths, expected);
  EXPECT_TRUE(fs::is_empty(temp_));
}

}  // namespace

// The library's inner pieces, compiled into this test directly since the
// library exports none of them: network paths through a mount table, the
// paged record store, profile key tables, the list reader.
#include "../../../src/sidecar/helpers.cpp"
#include "../../../src/sidecar/pagedstore.cpp"
#include "../../../src/sidecar/todolist.cpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "platform/tick.h"
#include "unit/sidecar/library_fixture.h"

namespace fs = std::filesystem;
using namespace sidecar;

namespace {

struct TempDir {
  TempDir() {
    char t[] = "/tmp/sidecar-int-XXXXXX";
    path = std::string(mkdtemp(t)) + "/";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

TEST(NetworkPaths, MappedThroughTheMountTable) {
  TempDir dir;
  const std::string table = dir.path + "mounts";
  sidecar_test::WriteFile(table,
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "//files/Share /mnt/m cifs rw 0 0\n"
                          "//srv/with\\040blank /mnt/with\\040b cifs rw 0 0\n"
                          "//root/all / cifs rw 0 0\n");
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"/plain/Path", true, "/plain/Path"},
      {"relative/Path", true, "relative/Path"},
      {"//" + ComputerName() + "/anyshare/Dir/File.txt", true, "/Dir/File.txt"},
      {"//FILES/SHARE/dir/f", true, "/mnt/m/dir/f"},
      {"//files/share", true, "/mnt/m"},
      {"//srv/with blank/x", true, "/mnt/with b/x"},
      {"//root/all/x", true, "/x"},
      {"//other/share/x", false, ""},
      {"//files", false, ""},
      {"///x", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(NormalisePath(c.in, out, table), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  // A share mounted twice: the mount found last time comes first.
  const std::string second = dir.path + "mounts2", both = dir.path + "mounts3";
  sidecar_test::WriteFile(second, "//files/share /mnt/n cifs rw 0 0\n");
  sidecar_test::WriteFile(both, "//files/share /mnt/m cifs rw 0 0\n//files/share /mnt/n cifs rw 0 0\n");
  std::string out;
  ASSERT_TRUE(NormalisePath("//files/share/a", out, second));
  EXPECT_EQ(out, "/mnt/n/a");
  ASSERT_TRUE(NormalisePath("//files/share/a", out, both));
  EXPECT_EQ(out, "/mnt/n/a");
}

TEST(Paths, AbsoluteWithoutTouchingTheFileSystem) {
  std::string cwd = fs::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"/a//b///c", "/a/b/c"}, {"/..", "/"},
      {"x/y", cwd + "/x/y"},       {"/a/b/", "/a/b/"},      {"//srv/share/../../x", "//srv/share/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AbsolutePath(in), want) << in;
}

TEST(Messages, TextsAndRanges) {
  const std::pair<int, std::string> cases[] = {
      {5206, "Out of memory"},         {5755, "Addons"},           {5571, "LoadString(5571)"},
      {7150, "LoadString(7100)"},      {7201, "LoadString(7201)"}, {1688, "LoadString(1489)"},
      {1013, "LoadString(1013)"},      {1098, "LoadString(1013)"}, {1099, "LoadString(1099)"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(MessageText(id), text) << id;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CloseShared(12345, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Hollibar: LoadString(5073) 12345\n");
}

// A write lock of byte 1, the one every user of a shared file takes.
struct flock ByteOneLock() {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  return fl;
}

// Whether some other open file description could lock byte 1 now.
bool ByteOneFree(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  struct flock fl = ByteOneLock();
  bool free = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
  if (fd >= 0) close(fd);
  return free;
}

TEST(SharedFiles, LockTableAndRefusals) {
  TempDir dir;
  const std::string file = dir.path + "shared.dat";
  sidecar_test::WriteFile(file, "");
  SharedOpen locked;
  locked.flags = O_RDWR;
  locked.lock = true;
  locked.noWindows = true;
  locked.lockWaitMs = 50;
  const size_t before = OpenSharedCount();
  int fd = OpenShared(file, locked);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenSharedCount(), before + 1);
  EXPECT_FALSE(ByteOneFree(file));  // an empty file is locked all the same
  // Another descriptor of the same file, in this very process, opened and
  // closed: the lock must stay (a record lock of the process would go).
  int other = open(file.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  close(other);
  EXPECT_FALSE(ByteOneFree(file));
  // A second opener in the same process waits for it and gives up, after
  // its wait on the program's clock.
  {
    platform::ManualClock clock;
    const uint32_t start = clock.Now();
    errno = 0;
    EXPECT_EQ(OpenShared(file, locked), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(clock.Now() - start, 50u);
  }
  EXPECT_EQ(OpenSharedCount(), before + 1);
  EXPECT_TRUE(CloseShared(fd));
  EXPECT_EQ(OpenSharedCount(), before);
  EXPECT_TRUE(ByteOneFree(file));

  // Opened for appending with creation, an empty file is reopened without
  // appending.
  SharedOpen append;
  append.flags = O_RDWR | O_APPEND | O_CREAT;
  append.noWindows = true;
  fd = OpenShared(dir.path + "new.dat", append);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, 0);
  EXPECT_EQ(fs::status(dir.path + "new.dat").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(CloseShared(fd));

  // A missing file fails quietly; a link planted under the name is not
  // followed, and says so unless asked not to.
  SharedOpen plain;
  plain.flags = O_RDWR;
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenShared(dir.path + "missing.dat", plain), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fs::create_symlink(file, dir.path + "link.dat");
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenShared(dir.path + "link.dat", plain), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Addons: LoadString(5109) " + dir.path + "link.dat " + std::to_string(ELOOP) + "\n");
  EXPECT_EQ(OpenSharedCount(), before);
}

std::vector<uint8_t> Rec(size_t i) {
  std::vector<uint8_t> r(kRecordSize);
  for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<uint8_t>(i * 7 + k);
  std::memcpy(r.data(), &i, sizeof i);
  return r;
}

TEST(PagedStore, SpillsToAPrivateTemporaryFileAndKeepsOrder) {
  TempDir dir;
  setenv("TEMP", (dir.path + "t").c_str(), 1);  // no trailing separator: one is added
  fs::create_directories(dir.path + "t");
  PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
  for (size_t i = 0; i < 150; ++i) ASSERT_TRUE(store.Append(Rec(i).data()));
  EXPECT_FALSE(store.Spilled());  // three pages fit
  for (size_t i = 150; i < 1000; ++i) ASSERT_TRUE(store.Append(Rec(i).data()));
  EXPECT_TRUE(store.Spilled());
  EXPECT_TRUE(std::regex_match(store.TempName(), std::regex(dir.path + "t/msw[0-9]{5}\\.tmp")))
      << store.TempName();
  EXPECT_FALSE(fs::exists(store.TempName()));  // unlinked: gone with the store, even on a crash
  EXPECT_TRUE(fs::is_empty(dir.path + "t"));

  // Read in a jumping order, so pages go out and come back.
  for (size_t i : {999u, 0u, 500u, 51u, 998u, 1u, 250u}) {
    const uint8_t* r = store.Get(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r, r + kRecordSize), Rec(i)) << i;
  }
  ASSERT_TRUE(store.Set(700, Rec(5000).data()));
  ASSERT_TRUE(store.Delete(3));  // later records move up
  EXPECT_EQ(store.DeleteIf([](const uint8_t* r) {
              size_t i;
              std::memcpy(&i, r, sizeof i);
              return i % 2 == 1;
            }),
            499);
  // Position 700 held record 5000 before the deletions; it is even, so it
  // stays.
  std::vector<size_t> want;
  for (size_t i = 0; i < 1000; ++i) {
    size_t v = i == 700 ? 5000 : i;
    if (i != 3 && v % 2 == 0) want.push_back(v);
  }
  ASSERT_EQ(store.Count(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const uint8_t* r = store.Get(k);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(std::vector<uint8_t>(r, r + kRecordSize), Rec(want[k])) << k;
  }
  unsetenv("TEMP");
}

TEST(PagedStore, NoPlaceToSpillFailsCleanly) {
  TempDir dir;
  sidecar_test::WriteFile(dir.path + "file", "");
  setenv("TEMP", (dir.path + "file/place/").c_str(), 1);  // cannot be made
  PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
  size_t added = 0;
  while (added < 400 && store.Append(Rec(added).data())) ++added;
  EXPECT_GE(added, 150u);
  EXPECT_LT(added, 400u);
  unsetenv("TEMP");
}

TEST(PagedStore, AMissingTemporaryDirectoryIsMade) {
  TempDir dir;
  const std::string temp = dir.path + "not/yet/";
  setenv("TEMP", temp.c_str(), 1);
  PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
  for (size_t i = 0; i < 400; ++i) ASSERT_TRUE(store.Append(Rec(i).data())) << i;
  EXPECT_TRUE(store.Spilled());
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
  for (size_t i : {0u, 399u, 200u}) {
    const uint8_t* r = store.Get(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r, r + kRecordSize), Rec(i)) << i;
  }
  unsetenv("TEMP");
}

TEST(KeyTables, ReadingAndWriting) {
  TempDir dir;
  const std::string ini = dir.path + "t.ini";
  sidecar_test::WriteFile(ini,
                          "[S]\nText=hello\nTilde=~\nNum=12abc\nBad=abc\nHuge=99999999999999\n"
                          "Y1=yes\nY2=1\nY3=No\nY4=Yo\n");
  std::string text = "keep", tilde = "untouched", missing = "untouched";
  uint32_t num = 5, bad = 5, huge = 0;
  bool y1 = false, y2 = false, y3 = true, y4 = false;
  KeyEntry table[] = {
      {"Text", kKeyText, &text},    {"Tilde", kKeyText, &tilde},         {"Missing", kKeyText, &missing},
      {"Num", kKeyNumber, nullptr, &num}, {"Bad", kKeyNumber7, nullptr, &bad}, {"Huge", kKeyNumber, nullptr, &huge},
      {"Y1", kKeyYesNo, nullptr, nullptr, &y1}, {"Y2", kKeyYesNo, nullptr, nullptr, &y2},
      {"Y3", kKeyYesNo, nullptr, nullptr, &y3}, {"Y4", kKeyYesNo, nullptr, nullptr, &y4},
      {nullptr, 0},
  };
  ReadKeyTable(ini, "s", table);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(tilde, "untouched");
  EXPECT_FALSE(table[1].found);
  EXPECT_EQ(missing, "untouched");
  EXPECT_FALSE(table[2].found);
  EXPECT_EQ(num, 12u);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(huge, 0xffffffffu);
  EXPECT_TRUE(y1 && y2 && !y3 && y4);

  std::string quoted = "\"two words\"", plain = "x";
  uint32_t n = 4000000000u;
  bool yes = true, no = false;
  KeyEntry out[] = {
      {"Quoted", kKeyText, &quoted}, {"Plain", kKeyText, &plain}, {"N", kKeyNumber, nullptr, &n},
      {"Yes", kKeyYesNo, nullptr, nullptr, &yes}, {"No", kKeyYesNo, nullptr, nullptr, &no}, {nullptr, 0},
  };
  ASSERT_TRUE(WriteKeyTable(ini, "W", out));
  EXPECT_EQ(platform::GetProfileString(ini, "W", "N", ""), "4000000000");
  EXPECT_EQ(platform::GetProfileString(ini, "W", "Yes", ""), "YES");
  EXPECT_EQ(platform::GetProfileString(ini, "W", "No", ""), "NO");
  std::string q2, p2;
  KeyEntry back[] = {{"Quoted", kKeyText, &q2}, {"Plain", kKeyText, &p2}, {nullptr, 0}};
  ReadKeyTable(ini, "W", back);
  EXPECT_EQ(q2, "\"two words\"");  // its quotes survive a write and a read
  EXPECT_EQ(p2, "x");
}

TEST(ListReader, WholeAndByteByByteAgree) {
  std::string bytes = sidecar_test::Fixture("two_records.dat");
  for (size_t chunk : {bytes.size(), size_t{1}, size_t{7}, size_t{338}}) {
    PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
    size_t at = 0;
    ParseResult r = ParseToDoList(
        [&](uint8_t* buf, size_t n) -> ssize_t {
          size_t k = std::min({n, chunk, bytes.size() - at});
          std::memcpy(buf, bytes.data() + at, k);
          at += k;
          return static_cast<ssize_t>(k);
        },
        store);
    ASSERT_EQ(r, ParseResult::kOk) << chunk;
    ASSERT_EQ(store.Count(), 2u);
    EXPECT_EQ(RecordPath(store.Get(0)), "/var/spool/pop30001.dat");
    EXPECT_EQ(RecordSource(store.Get(0)), "MAIL");
    EXPECT_EQ(RecordDestination(store.Get(1)), "messages");
    EXPECT_EQ(RecordType(store.Get(1)), 0x20408u);
    std::string written;
    ASSERT_TRUE(WriteToDoList(store, [&](const uint8_t* d, size_t n) {
      written.append(reinterpret_cast<const char*>(d), n);
      return true;
    }));
    EXPECT_EQ(written, bytes);
  }
}

}  // namespace

namespace {

// The list's journal: a rewrite cut off at any point is finished by the
// next load; a journal that no longer fits the list (another program
// rewrote it since), or that is itself damaged, is dropped with the list
// left as it is.
TEST(ToDoJournal, ACutOffRewriteIsFinishedAndAnyOtherJournalDropped) {
  using sidecar_test::EndRecord;
  using sidecar_test::Header;
  using sidecar_test::Record;
  TempDir dir;
  const std::string list = dir.path + "import.dat";
  const std::string journal = list + ".journal";
  const std::string oldList = Header() + Record("/a", "S", "u", 1) + EndRecord();
  const std::string newList = Header() + Record("/a", "S", "u", 1) + Record("/b", "S", "u", 2) + EndRecord();
  // What the importer leaves after taking /b off a finished rewrite, and
  // after replacing the list with another.
  const std::string taken = Header() + Record("/a", "S", "u", 1) + EndRecord() + EndRecord();
  const std::string other = Header() + Record("/c", "X", "u", 3) + EndRecord() + EndRecord();
  auto cutAt = [&](size_t cut) { return newList.substr(0, cut) + (cut < oldList.size() ? oldList.substr(cut) : ""); };

  struct Case {
    std::string name;
    std::string listAfter;  // the list as the crash left it
    bool damageJournal;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"before the rewrite", oldList, false, newList},
      {"rewrite finished", newList, false, newList},
      {"importer took a record since", taken, false, taken},
      {"another list since", other, false, other},
      {"journal damaged", oldList, true, oldList},
  };
  for (size_t cut : {size_t{21}, size_t{358}, size_t{359}, size_t{500}, size_t{696}, size_t{697}, newList.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), cutAt(cut), false, newList});

  for (const Case& c : cases) {
    sidecar_test::WriteFile(list, oldList);
    {
      PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
      uint8_t rec[kRecordSize];
      ASSERT_TRUE(MakeRecord(rec, "/a", "S", "u", 1));
      ASSERT_TRUE(store.Append(rec));
      ASSERT_TRUE(MakeRecord(rec, "/b", "S", "u", 2));
      ASSERT_TRUE(store.Append(rec));
      int fd = open(list.c_str(), O_RDWR);
      int jfd = open(journal.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_GE(jfd, 0);
      JournalHead head;
      ASSERT_TRUE(WriteJournal(jfd, fd, store, head));
      if (c.damageJournal) {
        ASSERT_EQ(pwrite(jfd, "x", 1, 100), 1);
      }
      close(jfd);
      close(fd);
    }
    // In place, as a writer stopped part way leaves it.
    {
      int fd = open(list.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 0), 0);
      ASSERT_EQ(pwrite(fd, c.listAfter.data(), c.listAfter.size(), 0), static_cast<ssize_t>(c.listAfter.size()));
      close(fd);
    }
    ToDoFile file;
    ASSERT_TRUE(file.Load(list, false)) << c.name;
    EXPECT_EQ(file.Records().Count(), sidecar_test::ParseList(c.expected).paths.size()) << c.name;
    file.Close();
    EXPECT_EQ(sidecar_test::ReadFile(list), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(journal)) << c.name;
  }

  // A write-back through the journal leaves no journal, and the same file.
  sidecar_test::WriteFile(list, oldList);
  struct stat before {}, after {};
  ASSERT_EQ(stat(list.c_str(), &before), 0);
  ToDoFile file;
  ASSERT_TRUE(file.Load(list, false));
  uint8_t rec[kRecordSize];
  ASSERT_TRUE(MakeRecord(rec, "/b", "S", "u", 2));
  ASSERT_TRUE(file.Records().Append(rec));
  ASSERT_TRUE(file.WriteBack());
  ASSERT_EQ(stat(list.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sidecar_test::ReadFile(list), newList);
  EXPECT_FALSE(fs::exists(journal));
}

// The list's lock held by another process makes a call give up after ten
// seconds, with the list as it was; once the holder is gone the call goes
// through. The wait runs on the program's clock, here a manual one, so the
// ten seconds pass without being waited for.
TEST(ToDoList, ALockHeldElsewhereMakesTheCallGiveUp) {
  TempDir dir;
  const std::string list = dir.path + "import.dat";
  // What the exported AddToDoList does with the list.
  auto add = [&](const std::string& path) {
    ToDoFile file;
    uint8_t rec[kRecordSize];
    return file.Load(list, true) && MakeRecord(rec, path, "S", "messages", 8) && file.Records().Append(rec) &&
           file.WriteBack();
  };
  ASSERT_TRUE(add("/first"));
  const std::string before = sidecar_test::ReadFile(list);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // Gone with the test even when an assertion ends it before the kill
    // below, so no holder outlives it keeping the test's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(list.c_str(), O_RDWR);
    struct flock fl = ByteOneLock();
    char c = fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    platform::ManualClock clock;
    const uint32_t start = clock.Now();
    EXPECT_FALSE(add("/second"));
    EXPECT_GE(clock.Now() - start, 10000u);
    // Asked again at short intervals, not in one long sleep.
    EXPECT_LT(clock.Now() - start, 10100u);
  }
  EXPECT_EQ(sidecar_test::ReadFile(list), before);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(add("/second"));
  EXPECT_EQ(sidecar_test::ParseList(sidecar_test::ReadFile(list)).paths,
            (std::vector<std::string>{"/first", "/second"}));
}

}  // namespace

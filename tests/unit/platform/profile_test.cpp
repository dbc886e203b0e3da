#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_profile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Put(const std::string& text) { sktest::WriteFile(file_, text); }
  std::string Get() const { return sktest::ReadFile(file_); }
  std::string Read(const char* section, const char* key, const char* def = "<def>") const {
    return platform::GetProfileString(file_, section, key, def);
  }

  std::string dir_;
  std::string file_;
};

TEST_F(ProfileTest, ReadSemantics) {
  Put("; leading comment\n"
      "[Main]\n"
      "Plain=value\n"
      "  Spaced  =   padded value   \n"
      "Quoted=\"  inner blanks  \"\n"
      "TwoQuotes=\"\"a\"\"\n"
      "OneQuote=\"open\n"
      "Empty=\n"
      "dup=first\n"
      "DUP=second\n"
      "this line is malformed\n"
      "=no key\n"
      "# hash comment=x\n"
      "Eq=a=b\n"
      "[Other]\n"
      "Plain=other\n"
      "[Broken\n"
      "Late=y\n"
      "[main]\n"
      "Plain=second section\n"
      "OnlyInSecond=x\n");
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"Main", "Plain", "value"},
      {"MAIN", "plain", "value"},            // case-insensitive section and key
      {"Main", "Spaced", "padded value"},    // trimmed on both sides
      {"Main", "Quoted", "  inner blanks  "},  // one pair of quotes removed, inside kept
      {"Main", "TwoQuotes", "\"a\""},        // only one pair removed
      {"Main", "OneQuote", "\"open"},        // a lone quote stays
      {"Main", "Empty", ""},                 // present but empty: not the default
      {"Main", "dup", "first"},              // first match wins
      {"Main", "this line is malformed", "<def>"},
      {"Main", "# hash comment", "<def>"},
      {"Main", "Eq", "a=b"},
      {"Main", "Missing", "<def>"},
      {"Other", "Plain", "other"},
      {"Main", "OnlyInSecond", "<def>"},     // only the first section of a name counts
      {"Nowhere", "Plain", "<def>"},
      {"Other", "Late", "y"},                // an unclosed header is no section
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.section, c.key), c.want) << c.section << "/" << c.key;
}

TEST_F(ProfileTest, MissingOrUnreadableFileGivesDefault) {
  EXPECT_EQ(Read("Main", "Plain", "dflt"), "dflt");
  EXPECT_EQ(platform::GetProfileString(dir_, "Main", "Plain", "dflt"), "dflt");  // a directory
  EXPECT_EQ(platform::GetProfileInt(file_, "Main", "N", 42), 42);
  EXPECT_TRUE(platform::GetProfileKeys(file_, "Main").empty());
  EXPECT_TRUE(platform::GetProfileSections(file_).empty());
}

TEST_F(ProfileTest, FifoInPlaceOfFileDoesNotBlock) {
  // Nobody ever writes to this FIFO: a read that opened it blocking would
  // wait for ever, so the alarm ends the test as failed instead.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  alarm(20);
  EXPECT_EQ(Read("Main", "Plain", "dflt"), "dflt");
  EXPECT_EQ(platform::GetProfileInt(file_, "Main", "N", 7), 7);
  EXPECT_FALSE(platform::WriteProfileString(file_, "Main", "Plain", "x"));
  alarm(0);
  struct stat st {};
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ProfileTest, ReadLimitCutsLongValues) {
  std::string longValue(5000, 'x');
  longValue[4094] = 'A';
  longValue[4095] = 'B';
  Put("[Main]\nLong=" + longValue + "\n");
  std::string got = Read("Main", "Long");
  ASSERT_EQ(got.size(), platform::kProfileReadLimit);
  EXPECT_EQ(got.back(), 'A');
  EXPECT_EQ(platform::GetProfileString(file_, "Main", "Long", "", 10), std::string(10, 'x'));
  // A default is cut the same way.
  EXPECT_EQ(platform::GetProfileString(file_, "Main", "None", "abcdef", 3), "abc");
}

TEST_F(ProfileTest, IntegerReads) {
  Put("[N]\na=42\nb=  -17\nc=+8\nd=12abc\ne=abc\nf=\ng=\"5\"\nh=- 3\n");
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"a", 42}, {"b", -17}, {"c", 8}, {"d", 12}, {"e", -1}, {"f", -1}, {"g", 5}, {"h", -1}, {"zz", -1}};
  for (const Case& c : cases) EXPECT_EQ(platform::GetProfileInt(file_, "n", c.key, -1), c.want) << c.key;
}

TEST_F(ProfileTest, KeysAndSections) {
  Put("[A]\nx=1\nY=2\nX=3\n;c=4\n[b]\nz=1\n[a]\nw=1\n");
  EXPECT_EQ(platform::GetProfileKeys(file_, "a"), (std::vector<std::string>{"x", "Y"}));
  EXPECT_EQ(platform::GetProfileSections(file_), (std::vector<std::string>{"A", "b"}));
}

TEST_F(ProfileTest, InPlaceWritesKeepEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;  // nullptr removes
    const char* after;
  } cases[] = {
      {"replace keeps comments and spelling", "; top\n[Main]\n; about Key\n  KEY = old ; not a comment\nOther=1\n",
       "main", "key", "new", "; top\n[Main]\n; about Key\n  KEY=new\nOther=1\n"},
      {"CR LF kept", "[Main]\r\nA=1\r\nB=2\r\n", "Main", "A", "9", "[Main]\r\nA=9\r\nB=2\r\n"},
      {"new key in CR LF file", "[Main]\r\nA=1\r\n\r\n[Next]\r\nC=3\r\n", "Main", "B", "2",
       "[Main]\r\nA=1\r\nB=2\r\n\r\n[Next]\r\nC=3\r\n"},
      {"new key before trailing blank line", "[S]\na=1\n\n[T]\n", "S", "b", "2", "[S]\na=1\nb=2\n\n[T]\n"},
      {"new section appended", "[S]\na=1\n", "T", "k", "v", "[S]\na=1\n[T]\nk=v\n"},
      {"no final line end", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2\n"},
      {"no final line end, new section", "[S]\na=1", "T", "b", "2", "[S]\na=1\n[T]\nb=2\n"},
      {"replace last line without end", "[S]\na=1", "S", "a", "2", "[S]\na=2"},
      {"only first duplicate changed", "[S]\na=1\nA=2\n", "S", "a", "3", "[S]\na=3\nA=2\n"},
      {"remove key", "[S]\na=1\nb=2\n", "S", "a", nullptr, "[S]\nb=2\n"},
      {"remove takes duplicates too", "[S]\na=1\nb=2\nA=3\n[T]\na=4\n", "S", "a", nullptr, "[S]\nb=2\n[T]\na=4\n"},
      {"remove absent key", "[S]\na=1\n", "S", "zz", nullptr, "[S]\na=1\n"},
      {"empty section gets key", "[S]\n[T]\n", "S", "a", "1", "[S]\na=1\n[T]\n"},
      {"empty value", "[S]\na=1\n", "S", "a", "", "[S]\na=\n"},
  };
  for (const Case& c : cases) {
    Put(c.before);
    EXPECT_TRUE(platform::WriteProfileString(file_, c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(Get(), c.after) << c.name;
  }
}

TEST_F(ProfileTest, WritesThatWouldMakeOtherLinesAreRefused) {
  const std::string before = "[S]\na=1\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "a", "x\nExe Path=/elsewhere/"},
      {"S", "a", "x\r[Main]"},
      {"S", "a\nb", "1"},
      {"S", "a=b", "1"},
      {"S", "  ", "1"},
      {"S\n[Main]", "a", "1"},
      {"S]x", "a", "1"},
  };
  for (const Case& c : cases) {
    Put(before);
    EXPECT_FALSE(platform::WriteProfileString(file_, c.section, c.key, c.value)) << c.section << "/" << c.key;
    EXPECT_EQ(Get(), before) << c.section << "/" << c.key;
  }
  // Ordinary values with blanks, quotes and "=" still go through.
  Put(before);
  ASSERT_TRUE(platform::WriteProfileString(file_, "S", "a", "x = \"y\" ; z"));
  EXPECT_EQ(Read("S", "a"), "x = \"y\" ; z");
}

TEST_F(ProfileTest, WriteCreatesFileOwnerOnlyAndReadsBack) {
  ASSERT_TRUE(platform::WriteProfileString(file_, "Main", "Key", "Value"));
  EXPECT_EQ(Get(), "[Main]\nKey=Value\n");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("main", "KEY"), "Value");
}

TEST_F(ProfileTest, WriteKeepsModeAndLeavesNoTemporaryFile) {
  Put("[S]\na=1\n");
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(platform::WriteProfileString(file_, "S", "a", "2"));
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The directory holds the file and nothing else: the temporary was renamed.
  std::string listing;
  FILE* p = popen(("ls -A '" + dir_ + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) listing += buf;
  pclose(p);
  EXPECT_EQ(listing, "test.ini\n");
}

TEST_F(ProfileTest, WriteReplacesRatherThanTruncates) {
  // A reader that opened the old file keeps seeing the old text whole: the
  // new text arrives as a new file, never by rewriting the old one in place.
  Put("[S]\na=old\n");
  std::ifstream before(file_, std::ios::binary);
  ASSERT_TRUE(platform::WriteProfileString(file_, "S", "a", "new"));
  std::stringstream ss;
  ss << before.rdbuf();
  EXPECT_EQ(ss.str(), "[S]\na=old\n");
  EXPECT_EQ(Get(), "[S]\na=new\n");
}

TEST_F(ProfileTest, WriteDoesNotFollowSymlink) {
  std::string target = dir_ + "/target.ini";
  {
    std::ofstream f(target);
    f << "[S]\na=1\n";
  }
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  ASSERT_TRUE(platform::WriteProfileString(file_, "S", "a", "2"));
  std::ifstream t(target);
  std::stringstream ss;
  ss << t.rdbuf();
  EXPECT_EQ(ss.str(), "[S]\na=1\n");
  struct stat st {};
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read("S", "a"), "2");
}

TEST_F(ProfileTest, ChangesByOthersAreSeen) {
  // Each change comes right after a read, within the same tick of the file
  // system's clock: the read after it must still see it.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;
  } cases[] = {
      {"rewritten in place, same size", [&] { Put("[S]\na=2\n"); }, "2"},
      {"rewritten in place, other size", [&] { Put("[S]\na=333\n"); }, "333"},
      {"replaced by another file",
       [&] {
         std::ofstream(dir_ + "/new.ini") << "[S]\na=4\n";
         ASSERT_EQ(rename((dir_ + "/new.ini").c_str(), file_.c_str()), 0);
       },
       "4"},
      {"removed", [&] { ASSERT_EQ(unlink(file_.c_str()), 0); }, "<def>"},
      {"made unreadable: a directory in its place",
       [&] {
         ASSERT_EQ(unlink(file_.c_str()), 0);
         ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
       },
       "<def>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rmdir(file_.c_str());
    Put("[S]\na=1\n");
    ASSERT_EQ(Read("S", "a"), "1");
    c.change();
    EXPECT_EQ(Read("S", "a"), c.want);
    EXPECT_EQ(Read("s", "A"), c.want);
  }
}

// Bytes this process has read from files so far (this look included, so a
// few hundred bytes more each time).
long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST_F(ProfileTest, ReadOnceWhileUnchanged) {
  if (BytesRead() < 0) GTEST_SKIP() << "no /proc/self/io";
  // A settings file of 2 MB, most of it other sections.
  std::string text = "[Main]\nLanguage=DEU\n";
  for (int i = 0; text.size() < 2'000'000; ++i) text += "[user " + std::to_string(i) + "]\nAddress=u@example.com\n";
  text += "[service net]\nPop3 Enabled=NO\nNext Temp File=7\n";
  Put(text);
  // Just written, the file may still change within the clock tick of its
  // last change without its status showing it, so it is read again until
  // that tick is over; every lookup then reads nothing more.
  const long long fileSize = static_cast<long long>(text.size());
  const time_t deadline = time(nullptr) + 30;
  for (;;) {
    long long before = BytesRead();
    ASSERT_EQ(Read("service net", "Pop3 Enabled"), "NO");
    if (BytesRead() - before < fileSize) break;
    ASSERT_LT(time(nullptr), deadline) << "every lookup still reads the file";
  }
  long long before = BytesRead();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Read("service net", "Next Temp File"), "7");
    ASSERT_EQ(Read("Main", "language"), "DEU");
    ASSERT_EQ(Read("user 17", "Address"), "u@example.com");
    ASSERT_EQ(Read("service net", "Missing"), "<def>");
  }
  EXPECT_LT(BytesRead() - before, 4096);
  // Our own write keeps the cache: what was written is what is read, and
  // the file is not read for it.
  ASSERT_TRUE(platform::WriteProfileString(file_, "service net", "Next Temp File", "8"));
  before = BytesRead();
  EXPECT_EQ(Read("service net", "Next Temp File"), "8");
  EXPECT_EQ(Read("Main", "Language"), "DEU");
  EXPECT_LT(BytesRead() - before, 4096);
  // Another program's change is read.
  std::string changed = Get();
  changed.replace(changed.find("Language=DEU"), 12, "Language=FRA");
  Put(changed);
  before = BytesRead();
  EXPECT_EQ(Read("Main", "Language"), "FRA");
  EXPECT_GE(BytesRead() - before, static_cast<long long>(changed.size()));
}

TEST_F(ProfileTest, CheckProfileFile) {
  using platform::ProfileFileState;
  struct Case {
    const char* name;
    std::function<void()> make;
    ProfileFileState want;
  } cases[] = {
      {"regular", [&] { Put("[S]\n"); }, ProfileFileState::kReadable},
      {"empty", [&] { Put(""); }, ProfileFileState::kReadable},
      {"missing", [] {}, ProfileFileState::kMissing},
      {"dangling link", [&] { ASSERT_EQ(symlink((dir_ + "/none").c_str(), file_.c_str()), 0); },
       ProfileFileState::kMissing},
      {"directory", [&] { ASSERT_EQ(mkdir(file_.c_str(), 0700), 0); }, ProfileFileState::kUnreadable},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }, ProfileFileState::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + file_ + "'").c_str());
    c.make();
    alarm(20);  // a FIFO opened blocking would hold the test
    EXPECT_EQ(platform::CheckProfileFile(file_), c.want);
    alarm(0);
  }
  if (geteuid() != 0) {
    std::system(("rm -rf '" + file_ + "'").c_str());
    Put("[S]\na=1\n");
    ASSERT_EQ(chmod(file_.c_str(), 0), 0);
    EXPECT_EQ(platform::CheckProfileFile(file_), ProfileFileState::kUnreadable);
  }
}

TEST_F(ProfileTest, ReadOnlyFileIsNotWritten) {
  // Marked read-only: the write fails even where the folder would let the
  // file be replaced, and whoever we run as.
  Put("[S]\na=1\n");
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  EXPECT_FALSE(platform::WriteProfileString(file_, "S", "a", "2"));
  EXPECT_FALSE(platform::WriteProfileString(file_, "S", "b", "3"));
  EXPECT_EQ(Get(), "[S]\na=1\n");
  EXPECT_EQ(Read("S", "a"), "1");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // Writable again, it takes writes again.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  EXPECT_TRUE(platform::WriteProfileString(file_, "S", "a", "2"));
  EXPECT_EQ(Read("S", "a"), "2");
}

TEST_F(ProfileTest, WriteFailsInMissingDirectory) {
  EXPECT_FALSE(platform::WriteProfileString(dir_ + "/no/such/x.ini", "S", "a", "1"));
}

}  // namespace

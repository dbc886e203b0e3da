// Import hand-off and success log, with the real add-on library loaded from
// the program directory of a scratch installation.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/Internet.h"
#include "platform/endpoint.h"
#include "unit/base/scratch.h"

namespace fs = std::filesystem;

namespace {

// Builds the expected bytes of one entry in import.dat: path, source and destination padded with
// NULs to 260, 10 and 64 bytes, then the type as four bytes, lowest first. That makes 338 bytes in
// all, the length the tests cut out of the list. A type of 0x880 ends the record as 80 08 00 00.
std::string Record(const std::string& path, const std::string& source, const std::string& dest, uint32_t type) {
  std::string r = path;
  r.resize(260, '\0');
  std::string s = source, d = dest;
  s.resize(10, '\0');
  d.resize(64, '\0');
  r += s + d;
  for (int i = 0; i < 4; ++i) r += static_cast<char>((type >> (8 * i)) & 0xff);
  return r;
}

// The one temporary file the hand-over made in dir: net + four digits + ".dat".
std::string HandedOverFile(const std::string& dir) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The length is 3 + 4 + 4 = 11. success.log is 11 characters long too, so prefix and suffix
    // must both be compared. The four middle characters are not checked for being digits.
    if (name.size() == 11 && name.compare(0, 3, "net") == 0 && name.compare(7, 4, ".dat") == 0) {
      EXPECT_TRUE(found.empty()) << "two of them";
      found = e.path().string();
    }
  }
  return found;
}

// Each test gets a scratch installation with its own settings, reader folder, copy of the add-on
// library and open event log. The to-do list ends up in msgs, because the main settings point to
// reader/ and the hollibar.ini there names msgs/ as its message path.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("net");
    dir_.MakeDir("reader");
    dir_.MakeDir("msgs");
    // Endpoints of this test alone: an importer endpoint of a test running
    // beside it would otherwise count as a running importer here.
    dir_.MakeDir("xdg");
    setenv("XDG_RUNTIME_DIR", (dir_ / "xdg").c_str(), 1);
    Settings("");
    dir_.Put("reader/hollibar.ini", "[Main]\nMessage Path=" + (dir_ / "msgs/") + "\n");
    fs::copy_file(std::string(SK_BINARY_DIR) + "/libsidecar32.so", dir_ / "libsidecar32.so");
    app_.Configure("net /user=fred", dir_ / "skylark");
    ASSERT_TRUE(app_.OpenEventLog());
    // Taken after the log is opened, so that NewLog() leaves out whatever opening it wrote.
    logStart_ = Log().size();
  }
  void TearDown() override {
    app_.ReleaseAddOnLibrary();
    // Loading the library moved us into the scratch folder, which is about
    // to go.
    if (chdir("/") != 0) ADD_FAILURE();
  }
  // Rewrites the whole settings file, so lines from an earlier call are gone. The extra lines land
  // in the [Main] section unless they open one of their own.
  void Settings(const std::string& extra) {
    dir_.Put("HOLLIBAR.INI", "[Hollibar]\nPath=" + (dir_ / "reader/") + "\n[Main]\nMessage Path=" + dir_.path() +
                                 "\n" + extra);
  }
  std::string Log() const { return dir_.Get("net/net.log"); }
  std::string NewLog() const { return Log().substr(logStart_); }
  std::string List() const { return dir_.Get("msgs/import.dat"); }
  // A stand-in importer that notes how it was started.
  void FakeImporter() {
    // The note is written under another name and then moved into place, so the polling in
    // WaitForStart() cannot read it half written. It holds the argument count and the working
    // directory with a slash added.
    dir_.Put("ingest32", "#!/bin/sh\necho \"$# $(pwd)/\" > \"$(pwd)/started.tmp\" && mv \"$(pwd)/started.tmp\" \"$(pwd)/started\"\n");
    ::chmod((dir_ / "ingest32").c_str(), 0700);
  }
  std::string WaitForStart() {
    // Polls for at most 200 times 20 ms, about four seconds, since the importer runs as a process
    // of its own.
    for (int i = 0; i < 200 && !fs::exists(dir_ / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return dir_.Get("started");
  }

  ScratchDir dir_;
  // Declared after dir_ and therefore destroyed before it, while the scratch folder still exists.
  CInternetApp app_;
  size_t logStart_ = 0;
};

TEST_F(Import, LoadingTheAddOnLibrary) {
  EXPECT_TRUE(app_.LoadAddOnLibrary());
  EXPECT_NE(NewLog().find("Sidecar.dll loaded (import #"), std::string::npos) << NewLog();
  app_.ReleaseAddOnLibrary();
  EXPECT_NE(NewLog().find("Sidecar.dll released (import #"), std::string::npos) << NewLog();
  app_.ReleaseAddOnLibrary();  // nothing loaded: nothing logged again
  // Searches again from just past the first "released"; finding nothing shows that the second
  // release left no line.
  EXPECT_EQ(NewLog().find("released", NewLog().find("released") + 1), std::string::npos);

  // A library without the export, and none at all.
  fs::remove(dir_ / "libsidecar32.so");
  // The same library under another name must not be picked up, so loading has to fail even though
  // the file lies in the program directory.
  fs::copy_file(std::string(SK_BINARY_DIR) + "/libsidecar32.so", dir_ / "other.so");
  EXPECT_FALSE(app_.LoadAddOnLibrary());
  EXPECT_NE(NewLog().find("ERR Unable to load sidecar.dll (error 0) (import #"), std::string::npos) << NewLog();
  std::string libc;
  // The maths library stands in for one that loads but has no AddToDoList. There is no break, so
  // the last path that exists is used.
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                "/lib64/libm.so.6", "/usr/lib/libm.so.6"})
    if (fs::exists(candidate)) libc = candidate;
  ASSERT_FALSE(libc.empty());
  fs::copy_file(libc, dir_ / "libsidecar32.so");
  EXPECT_FALSE(app_.LoadAddOnLibrary());
  EXPECT_NE(NewLog().find("ERR Unable to resolve AddToDoList (import #"), std::string::npos) << NewLog();
}

TEST_F(Import, QueueingEntersTheFileAndStartsTheImporterOnce) {
  FakeImporter();
  ASSERT_TRUE(app_.LoadAddOnLibrary());
  std::string file = dir_ / "net/pop30001.dat";
  app_.QueueForImport("net", file, "fred", 8);
  EXPECT_NE(NewLog().find("Queued " + file + " for import, user fred (import #"), std::string::npos) << NewLog();
  // The first record starts at byte 20 of the list and is 338 bytes long. The service was passed
  // as "net" but is entered in capitals.
  EXPECT_EQ(List().substr(20, 338), Record(file, "NET", "fred", 8));
  // Started without arguments, in the program directory.
  EXPECT_EQ(WaitForStart(), "0 " + dir_.path() + "\n");

  // The same file again is refused and starts nothing.
  fs::remove(dir_ / "started");
  // With the importer gone, a start attempt would log "Unable to execute import", so the absence
  // of that line below proves that none was made.
  fs::remove(dir_ / "ingest32");
  app_.QueueForImport("net", file, "fred", 8);
  EXPECT_NE(NewLog().find("ERR Error queuing " + file + " (import #"), std::string::npos) << NewLog();
  EXPECT_EQ(NewLog().find("Unable to execute import"), std::string::npos);
}

TEST_F(Import, TheImporterIsStartedOnlyWhenNeededAndAllowed) {
  ASSERT_TRUE(app_.LoadAddOnLibrary());
  // Without an ingest32 to start, every attempt is logged at once, which
  // shows whether one was made.
  struct Case {
    const char* stop;
    bool importerRunning;
    bool attempt;
  };
  // Only "yes" in either case and "1" hold the importer back; "2" and "TRUE" do not. The last case
  // allows the start but has an importer running already, which also prevents it.
  const Case cases[] = {
      {"", false, true},       {"NO", false, true},   {"yes", false, false}, {"YES", false, false},
      {"1", false, false},     {"2", false, true},    {"TRUE", false, true}, {"NO", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Settings(std::string("Stop Import=") + c.stop + "\n");
    std::unique_ptr<platform::Endpoint> importer;
    // Holding this endpoint makes an importer count as running. It is released at the end of each
    // round, so it cannot affect a following case.
    if (c.importerRunning) importer = platform::Endpoint::Create("HollibarImport");
    size_t before = Log().size();
    // Each round needs a new name, because a file already on the list is refused and would start
    // nothing whatever the setting says.
    std::string file = dir_ / ("f" + std::to_string(n++));
    app_.QueueForImport("net", file, "fred", 8);
    std::string added = Log().substr(before);
    EXPECT_NE(added.find("Queued " + file), std::string::npos) << c.stop;
    // Error 2 is ENOENT, the missing ingest32. The line must be present exactly when the case
    // expects an attempt.
    EXPECT_EQ(added.find("ERR Unable to execute import (error 2) (import #") != std::string::npos, c.attempt)
        << "Stop Import=" << c.stop << " running=" << c.importerRunning << "\n"
        << added;
  }
}

TEST_F(Import, SuccessLogLinesAndTheActionsFiles) {
  ASSERT_TRUE(app_.CreateSuccessLog());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "net/success.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir_.Put("a.msg", "x");
  dir_.Put("b.msg", "x");
  std::string a = dir_ / "a.msg", b = dir_ / "b.msg", gone = dir_ / "gone.msg";
  app_.WriteSuccess(&a, "T1");
  // Without a message file there is nothing to delete, yet the empty text still gets its own line
  // end.
  app_.WriteSuccess(nullptr, "");
  // The line is written even though the file cannot be deleted; the failure goes to the event log
  // only.
  app_.WriteSuccess(&gone, "T3");
  EXPECT_EQ(dir_.Get("net/success.log"), "T1\r\n\r\nT3\r\n");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_NE(NewLog().find("ERR Can't delete reply msg file " + gone + " (import #"), std::string::npos);

  // Replaces the settings while the application is running; the next WriteSuccess() already obeys
  // them and leaves b.msg in place.
  dir_.Put("HOLLIBAR.INI", "[service net]\nDelete Temp Files=NO\n");
  app_.WriteSuccess(&b, "T4");
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(dir_.Get("net/success.log"), "T1\r\n\r\nT3\r\nT4\r\n");

  // A second start empties it.
  ASSERT_TRUE(app_.CreateSuccessLog());
  EXPECT_EQ(dir_.Get("net/success.log"), "");
}

TEST_F(Import, ASuccessLineThatCannotBeWrittenFailsTheRun) {
  // A full device under the success log: the line is lost, so the reader
  // will think the action undone, and the run must not end 0.
  ASSERT_TRUE(app_.CreateSuccessLog());
  const std::string logPath = dir_ / "net/success.log";
  int logFd = -1;
  // Finds the application's own descriptor for success.log by looking for the /proc/self/fd link
  // that leads to that path.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == logPath) logFd = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(logFd, 0);
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Puts /dev/full behind the same descriptor number, so the application goes on writing as before
  // but gets ENOSPC, the error 28 expected below.
  ASSERT_EQ(::dup2(full, logFd), logFd);
  ::close(full);
  // Checked before the write as well, so that the later true can only come from the lost line.
  EXPECT_FALSE(app_.ActionsFailed());
  app_.WriteSuccess(nullptr, "T1");
  EXPECT_NE(NewLog().find("ERR Error 28 writing to success.log"), std::string::npos);
  EXPECT_TRUE(app_.ActionsFailed());
}

TEST_F(Import, TheEventLogIsHandedOverFramed) {
  ASSERT_TRUE(app_.LoadAddOnLibrary());
  // Keeps the hand-over from trying to start an importer; the file is still entered in the list.
  Settings("Stop Import=YES\n");
  app_.LogText("x.cpp", 1, kLogInfo, 0, "last line");
  // Read before the hand-over, so the handed-over copy and the closed log can both be compared
  // with it.
  const std::string log = Log();
  app_.HandOverEventLog();
  EXPECT_FALSE(app_.EventLogOpen());
  std::string temp = HandedOverFile(dir_ / "net");
  ASSERT_FALSE(temp.empty());
  // Get() takes a path relative to the scratch folder, so the folder's part is cut off first. The
  // log must sit unchanged between the start and end lines.
  EXPECT_EQ(dir_.Get(temp.substr(dir_.path().size())), "!start actions/information QN\r\n" + log + "!end\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(List().substr(20, 338), Record(temp, "NET", "fred", 0x880));
  // Nothing more is written to the closed log.
  app_.LogText("x.cpp", 2, kLogInfo, 0, "after");
  EXPECT_EQ(Log(), log);
}

// Runs without the fixture because it needs another service and another user, so it does its own
// set-up and clean-up. The list lies directly in the scratch folder here, as the reader's message
// path names that.
TEST(ImportOtherService, EventLogPrefixIsNetAndDestinationIsASetting) {
  ScratchDir dir;
  dir.MakeDir("xdg");
  setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  dir.MakeDir("mail");
  dir.MakeDir("reader");
  dir.Put("HOLLIBAR.INI", "[Hollibar]\nPath=" + (dir / "reader/") + "\n[Main]\nMessage Path=" + dir.path() +
                              "\nStop Import=1\n[service mail]\nImport Logs To=folders/logs\n");
  dir.Put("reader/hollibar.ini", "[Main]\nMessage Path=" + dir.path() + "\n");
  fs::copy_file(std::string(SK_BINARY_DIR) + "/libsidecar32.so", dir / "libsidecar32.so");
  CInternetApp app;
  app.Configure("mail /user=ann", dir / "skylark");
  ASSERT_TRUE(app.OpenEventLog());
  ASSERT_TRUE(app.LoadAddOnLibrary());
  app.HandOverEventLog();
  // The file lies in the service's folder, mail, but its name still begins with "net".
  std::string temp = HandedOverFile(dir / "mail");
  ASSERT_FALSE(temp.empty());
  // The start line is 7 + 12 + 3 + 2 = 24 bytes: "!start ", the folder from the setting, " QN" and
  // the line end.
  EXPECT_EQ(dir.Get(temp.substr(dir.path().size())).substr(0, 24), "!start folders/logs QN\r\n");
  EXPECT_EQ(dir.Get("import.dat").substr(20, 338), Record(temp, "MAIL", "ann", 0x880));
  app.ReleaseAddOnLibrary();
  if (chdir("/") != 0) ADD_FAILURE();
}

}  // namespace

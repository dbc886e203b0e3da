// The reference importer: every queued file is filed under
// imported/<destination>/ and taken off the list.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "unit/sidecar/library_fixture.h"

using namespace sidecar_test;
namespace fs = std::filesystem;

namespace {

TEST(Ingest32, FilesEveryQueuedFileAndEmptiesTheList) {
  Tree t = MakeTree();
  fs::copy_file(std::string(SK_BINARY_DIR) + "/ingest32", t.bin + "ingest32");
  const std::string xdg = t.root + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  const std::string spool = t.root + "/spool/";
  fs::create_directories(spool);
  fs::create_directories(t.msgs + "imported/alice");
  WriteFile(t.msgs + "imported/alice/a.dat", "older file of the same name");
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) WriteFile(spool + name, std::string("text of ") + name);

  // Queued from another process, as a client program would.
  ASSERT_EQ(RunChild([&] {
              Library lib = Load(t.bin);
              struct Item {
                std::string path;
                const char* dest;
              } items[] = {{spool + "a.dat", "alice"},
                           {spool + "b.dat", "../../outside"},
                           {spool + "c.dat", ""},
                           {spool + "missing.dat", "alice"}};
              for (const Item& i : items) {
                char source[] = "test";
                if (lib.addToDoList(source, i.path.c_str(), i.dest, 8) != 1) return 1;
              }
              return 0;
            }),
            0);

  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    execl((t.bin + "ingest32").c_str(), "ingest32", "--idle=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ReadFile(t.msgs + "imported/alice/a.dat"), "older file of the same name");
  EXPECT_EQ(ReadFile(t.msgs + "imported/alice/a.dat.1"), "text of a.dat");
  // A destination that would reach outside goes to the default folder.
  EXPECT_EQ(ReadFile(t.msgs + "imported/messages/b.dat"), "text of b.dat");
  EXPECT_EQ(ReadFile(t.msgs + "imported/messages/c.dat"), "text of c.dat");
  EXPECT_FALSE(fs::exists(t.root + "/outside"));
  EXPECT_TRUE(fs::is_empty(spool));
  Parsed p = ParseList(ReadFile(t.msgs + "import.dat"));
  EXPECT_TRUE(p.valid);
  EXPECT_TRUE(p.paths.empty());
  // Its endpoint went with it; only the importers' lock file stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(xdg + "/hollibar")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ingest32.lock"});
  RemoveTree(t);
}

// A notification that reaches the endpoint just as the importer falls quiet
// is lost with it, and the queuer, having found the endpoint, starts no new
// importer. The importer therefore takes one last look at the list after its
// endpoint is gone. Here the record is written without any notification
// while the importer idles: only that last look can file it.
TEST(Ingest32, ARecordWrittenWhileItIdlesIsFiledBeforeItExits) {
  Tree t = MakeTree();
  fs::copy_file(std::string(SK_BINARY_DIR) + "/ingest32", t.bin + "ingest32");
  const std::string xdg = t.root + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  const std::string spool = t.root + "/spool/";
  fs::create_directories(spool);
  WriteFile(spool + "first.dat", "first");
  WriteFile(spool + "late.dat", "late");
  const std::string list = t.msgs + "import.dat";
  WriteFile(list, Header() + Record(spool + "first.dat", "T", "bob", 8) + EndRecord());

  pid_t pid = fork();
  if (pid == 0) {
    execl((t.bin + "ingest32").c_str(), "ingest32", "--idle=5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its first pass is over once the first record is gone from the list.
  bool idle = false;
  for (int i = 0; i < 600 && !idle; ++i) {
    Parsed p = ParseList(ReadFile(list));
    idle = p.valid && p.paths.empty() && !platform::FindEndpoint("HollibarImport").empty();
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(idle);
  WriteFile(list, Header() + Record(spool + "late.dat", "T", "bob", 8) + EndRecord());
  // The record is only meaningful if it was in place before the endpoint
  // went; on a machine stalled for the whole quiet time that is unknown.
  bool wroteWhileListening = !platform::FindEndpoint("HollibarImport").empty();

  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(t.msgs + "imported/bob/first.dat"), "first");
  const std::string late = ReadFile(t.msgs + "imported/bob/late.dat");
  const Parsed after = ParseList(ReadFile(list));
  RemoveTree(t);
  if (!wroteWhileListening) GTEST_SKIP() << "the importer fell quiet before the record was written";
  EXPECT_EQ(late, "late");
  EXPECT_TRUE(after.valid);
  EXPECT_TRUE(after.paths.empty());
}

// skylark may start the importer again before the first one shows its
// endpoint. Importers started together must not work side by side: two of
// them moving the same queued file could file it twice. They take turns,
// and each file is filed once.
TEST(Ingest32, ImportersStartedTogetherTakeTurns) {
  Tree t = MakeTree();
  fs::copy_file(std::string(SK_BINARY_DIR) + "/ingest32", t.bin + "ingest32");
  const std::string xdg = t.root + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  const std::string spool = t.root + "/spool/";
  fs::create_directories(spool);
  constexpr int kFiles = 40;
  std::string content = Header();
  for (int i = 0; i < kFiles; ++i) {
    std::string name = spool + "f" + std::to_string(i) + ".dat";
    WriteFile(name, "text " + std::to_string(i));
    content += Record(name, "T", "carol", 8);
  }
  WriteFile(t.msgs + "import.dat", content + EndRecord());

  std::vector<pid_t> importers;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
      execl((t.bin + "ingest32").c_str(), "ingest32", "--idle=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    importers.push_back(pid);
  }
  // Watch the endpoints while they run: never two at once.
  size_t most = 0;
  size_t running = importers.size();
  while (running > 0) {
    size_t endpoints = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(xdg + "/hollibar", ec))
      if (e.path().filename().string().rfind("HollibarImport.", 0) == 0) ++endpoints;
    most = std::max(most, endpoints);
    running = 0;
    for (pid_t& pid : importers) {
      if (pid <= 0) continue;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      } else {
        ++running;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(most, 1u);

  std::map<std::string, int> filed;
  for (const auto& e : fs::directory_iterator(t.msgs + "imported/carol")) ++filed[ReadFile(e.path().string())];
  EXPECT_EQ(filed.size(), static_cast<size_t>(kFiles));
  for (const auto& [text, count] : filed) EXPECT_EQ(count, 1) << text;
  EXPECT_TRUE(fs::is_empty(spool));
  Parsed p = ParseList(ReadFile(t.msgs + "import.dat"));
  EXPECT_TRUE(p.valid);
  EXPECT_TRUE(p.paths.empty());
  RemoveTree(t);
}

}  // namespace

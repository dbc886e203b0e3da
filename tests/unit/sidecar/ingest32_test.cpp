// The reference importer: every queued file is filed under
// imported/<destination>/ and taken off the list.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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
  // Its endpoint went with it.
  EXPECT_TRUE(fs::is_empty(xdg + "/hollibar"));
  RemoveTree(t);
}

}  // namespace

// Several processes changing the to-do list at once, among them programs
// that follow the file's own protocol without the library, and writers
// killed in the middle of a write-back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "unit/sidecar/library_fixture.h"

using namespace sidecar_test;

namespace {

constexpr int kWriters = 4;
constexpr int kPerWriter = 250;

std::string PathOf(int writer, int i) { return "/w" + std::to_string(writer) + "/" + std::to_string(i); }

pid_t Spawn(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Appends a record to the list the way the reader's importer and other
// programs outside this system work through it, without the library:
// lock byte 1 of the file held open in fd (waiting for it), read, rewrite
// in place, unlock.
bool OutsiderAppend(int fd, const std::string& path) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  if (fcntl(fd, F_SETLKW, &fl) != 0) return false;
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()))) > 0) data.append(buf, static_cast<size_t>(n));
  Parsed p = ParseList(data);
  bool ok = p.valid;
  if (ok) {
    const std::string out = data.substr(0, 20 + 338 * p.paths.size()) + Record(path, "OUTSIDE", "user", 9) + EndRecord();
    ok = pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  }
  fl.l_type = F_UNLCK;
  fcntl(fd, F_SETLK, &fl);
  return ok;
}

TEST(ToDoListConcurrency, NoRecordIsLostOrDoubled) {
  Tree tree = MakeTree();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto waitForGate = [&] {
    close(gate[1]);
    char c;
    return read(gate[0], &c, 1) == 0;  // end of file: everybody starts
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(Spawn([&, w] {
      Library lib = Load(tree.bin);
      if (!lib.handle || !waitForGate()) return 2;
      int failures = 0;
      for (int i = 0; i < kPerWriter; ++i) {
        char source[] = "writer";
        if (lib.addToDoList(source, PathOf(w, i).c_str(), "user", static_cast<uint32_t>(w)) != 1) ++failures;
      }
      return failures ? 1 : 0;
    }));
  }
  // The deleter takes writer 0's records off as they appear.
  pid_t deleter = Spawn([&] {
    Library lib = Load(tree.bin);
    if (!lib.handle || !waitForGate()) return 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < kPerWriter; ++i) {
      while (lib.deleteFromDoList(PathOf(0, i).c_str()) != 1) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return 0;
  });
  close(gate[0]);
  close(gate[1]);
  for (pid_t c : children) EXPECT_EQ(Wait(c), 0);
  EXPECT_EQ(Wait(deleter), 0);

  Parsed p = ParseList(ReadFile(tree.msgs + "import.dat"));
  ASSERT_TRUE(p.valid);
  EXPECT_EQ(p.paths.size(), static_cast<size_t>((kWriters - 1) * kPerWriter));
  // Each writer's records are there once each, in the order it queued them.
  std::map<int, int> next;
  for (const std::string& path : p.paths) {
    int w = path[2] - '0';
    ASSERT_NE(w, 0) << path;
    ASSERT_EQ(path, PathOf(w, next[w])) << "out of order or doubled";
    ++next[w];
  }
  for (int w = 1; w < kWriters; ++w) EXPECT_EQ(next[w], kPerWriter);
  RemoveTree(tree);
}

// The importer may open the list, then wait for its lock while the library
// writes it back: it must find the library's list in the file it holds,
// and what it writes there must be the list.
TEST(ToDoListConcurrency, ADescriptorOpenedBeforeAWriteBackStaysTheList) {
  Tree tree = MakeTree();
  const std::string list = tree.msgs + "import.dat";
  WriteFile(list, Header() + Record("/first", "S", "u", 1) + EndRecord());
  int held = open(list.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  EXPECT_EQ(RunChild([&] {
              Library lib = Load(tree.bin);
              char source[] = "lib";
              return lib.addToDoList(source, "/second", "u", 2) == 1 ? 0 : 1;
            }),
            0);
  struct stat heldNow {}, named {};
  ASSERT_EQ(fstat(held, &heldNow), 0);
  ASSERT_EQ(stat(list.c_str(), &named), 0);
  EXPECT_EQ(heldNow.st_ino, named.st_ino);
  EXPECT_EQ(heldNow.st_nlink, 1u);
  ASSERT_TRUE(OutsiderAppend(held, "/third"));
  close(held);
  EXPECT_EQ(ParseList(ReadFile(list)).paths, (std::vector<std::string>{"/first", "/second", "/third"}));
  // The library's next call works on what the outsider wrote.
  EXPECT_EQ(RunChild([&] {
              Library lib = Load(tree.bin);
              return lib.deleteFromDoList("/first") == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ParseList(ReadFile(list)).paths, (std::vector<std::string>{"/second", "/third"}));
  EXPECT_FALSE(Exists(list + ".journal"));
  RemoveTree(tree);
}

// Library writers and a program that follows the file's protocol without
// the library (opening the file, then waiting for the lock) at once: no
// record of either is lost.
TEST(ToDoListConcurrency, AProgramFollowingTheFilesProtocolLosesNothing) {
  Tree tree = MakeTree();
  const std::string list = tree.msgs + "import.dat";
  WriteFile(list, Header() + EndRecord());
  constexpr int kLibraryWriters = 2;
  constexpr int kEach = 120;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto waitForGate = [&] {
    close(gate[1]);
    char c;
    return read(gate[0], &c, 1) == 0;
  };
  std::vector<pid_t> children;
  for (int w = 1; w <= kLibraryWriters; ++w) {
    children.push_back(Spawn([&, w] {
      Library lib = Load(tree.bin);
      if (!lib.handle || !waitForGate()) return 2;
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        char source[] = "writer";
        if (lib.addToDoList(source, PathOf(w, i).c_str(), "user", static_cast<uint32_t>(w)) != 1) ++failures;
      }
      return failures ? 1 : 0;
    }));
  }
  children.push_back(Spawn([&] {
    if (!waitForGate()) return 2;
    for (int i = 0; i < kEach; ++i) {
      int fd = open(list.c_str(), O_RDWR);
      if (fd < 0) return 3;
      // Opened first, locked later: a write-back in between must not leave
      // this descriptor on a file that is no longer the list.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const bool ok = OutsiderAppend(fd, PathOf(0, i));
      close(fd);
      if (!ok) return 4;
    }
    return 0;
  }));
  close(gate[0]);
  close(gate[1]);
  for (pid_t c : children) EXPECT_EQ(Wait(c), 0);

  Parsed p = ParseList(ReadFile(list));
  ASSERT_TRUE(p.valid);
  std::map<int, int> next;
  for (const std::string& path : p.paths) {
    int w = path[2] - '0';
    ASSERT_EQ(path, PathOf(w, next[w])) << "out of order or doubled";
    ++next[w];
  }
  for (int w = 0; w <= kLibraryWriters; ++w) EXPECT_EQ(next[w], kEach) << "writer " << w;
  RemoveTree(tree);
}

TEST(ToDoListConcurrency, AWriterKilledInTheMiddleLeavesAUsableList) {
  Tree tree = MakeTree();
  const std::string list = tree.msgs + "import.dat";
  // A long list, so that every write-back takes a while.
  std::string content = Header();
  for (int i = 0; i < 3000; ++i) content += Record("/base/" + std::to_string(i), "S", "d", 1);
  WriteFile(list, content + EndRecord());

  std::mt19937 rng(12345);
  size_t last = 3000;
  for (int round = 0; round < 12; ++round) {
    pid_t writer = Spawn([&, round] {
      Library lib = Load(tree.bin);
      for (int i = 0;; ++i) {
        char source[] = "crash";
        lib.addToDoList(source, ("/crash/" + std::to_string(round) + "/" + std::to_string(i)).c_str(), "", 2);
      }
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
    kill(writer, SIGKILL);
    Wait(writer);

    Parsed p = ParseList(ReadFile(list));
    ASSERT_TRUE(p.valid) << "round " << round;
    EXPECT_GE(p.paths.size(), last);
    last = p.paths.size();
    // The next caller takes the list on at once.
    EXPECT_EQ(RunChild([&] {
                Library lib = Load(tree.bin);
                char source[] = "after";
                std::string path = "/after/" + std::to_string(round);
                if (lib.addToDoList(source, path.c_str(), "", 3) != 1) return 1;
                return lib.deleteFromDoList(path.c_str()) == 1 ? 0 : 2;
              }),
              0)
        << "round " << round;
    // A rewrite the kill cut off was finished by that call.
    EXPECT_FALSE(Exists(list + ".journal")) << "round " << round;
  }
  EXPECT_GT(last, 3000u);  // the writers did get records in
  RemoveTree(tree);
}

}  // namespace

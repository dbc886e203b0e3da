// Several processes changing the to-do list at once, and writers killed in
// the middle of a write-back.
#include <signal.h>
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
  }
  EXPECT_GT(last, 3000u);  // the writers did get records in
  RemoveTree(tree);
}

}  // namespace

// What the disk alone allows a receiver that answers 250 only once the
// message's file is on disk: files created, written and flushed (fsync) by
// several threads at once, nothing else. Prints files per second.
//
//   fsyncfloor DIR COUNT THREADS BYTES
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fsyncfloor DIR COUNT THREADS BYTES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const std::vector<char> data(static_cast<size_t>(std::atol(argv[4])), 'x');
  auto name = [&](int t, int i) { return dir + "/floor" + std::to_string(t) + "_" + std::to_string(i); };
  bool failed = false;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        int fd = ::open(name(t, i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
          failed = true;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int t = 0; t < threads; ++t)
    for (int i = t; i < count; i += threads) ::unlink(name(t, i).c_str());
  if (failed) {
    std::fprintf(stderr, "fsyncfloor: a file could not be written in %s\n", dir.c_str());
    return 1;
  }
  std::printf("%.1f\n", count / seconds);
  return 0;
}

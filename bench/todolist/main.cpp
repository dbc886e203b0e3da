// Times AddToDoList on lists of 100, 1,000 and 10,000 records and reports
// the peak memory of the process that did it. Each length runs in a fresh
// process with the library loaded from a private copy, as a program of the
// suite would load it.
//
//   bench_todolist [calls per length]
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using AddFn = int32_t (*)(char*, const char*, const char*, uint32_t);

std::string Record(const std::string& path) {
  std::string r = path;
  r.resize(260, '\0');
  std::string rest(78, '\0');
  std::memcpy(rest.data(), "BENCH", 5);
  std::memcpy(rest.data() + 10, "user", 4);
  rest[74] = 8;
  return r + rest;
}

long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Builds the private tree and a list of the given length. Run in a process
// of its own, so that what it allocates does not count in the peak of the
// process that measures.
int Prepare(const std::string& root, int records) {
  std::string bin = root + "/bin/", reader = root + "/reader/", msgs = root + "/msgs/";
  fs::create_directories(bin);
  fs::create_directories(reader);
  fs::create_directories(msgs);
  fs::copy_file(std::string(SK_BINARY_DIR) + "/libsidecar32.so", bin + "libsidecar32.so");
  std::ofstream(bin + "HOLLIBAR.INI") << "[Hollibar]\nPath=" << reader << "\n";
  std::ofstream(reader + "hollibar.ini") << "[Main]\nMessage Path=" << msgs << "\n";
  std::ofstream list(msgs + "import.dat", std::ios::binary);
  list << std::string("TQIMPORT 1.01\n\x1a", 15) << std::string(5, '\0');
  for (int i = 0; i < records; ++i) list << Record("/spool/queued/file" + std::to_string(i) + ".dat");
  list << std::string(338, '\0');
  list.close();
  return list ? 0 : 1;
}

int RunOne(const std::string& root, int records, int calls) {
  std::string bin = root + "/bin/";
  void* lib = dlopen((bin + "libsidecar32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto add = reinterpret_cast<AddFn>(dlsym(lib, "AddToDoList"));
  long before = PeakKb();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    char source[] = "bench";
    std::string path = "/spool/new/file" + std::to_string(i) + ".dat";
    if (add(source, path.c_str(), "user", 8) != 1) {
      std::fprintf(stderr, "AddToDoList failed\n");
      return 1;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%8d records  %9.3f ms per AddToDoList  peak %7ld kB (%ld kB before the calls)\n", records,
              ms / calls, PeakKb(), before);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  if (calls < 1) calls = 1;
  char tmpl[] = "/tmp/bench-todolist-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  int rc = 0;
  for (int records : {100, 1000, 10000}) {
    std::string root = std::string(tmpl) + "/" + std::to_string(records);
    std::fflush(stdout);
    for (int step = 0; step < 2 && rc == 0; ++step) {
      pid_t pid = fork();
      if (pid == 0) _exit(step == 0 ? Prepare(root, records) : RunOne(root, records, calls));
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
  }
  fs::remove_all(tmpl);
  return rc;
}

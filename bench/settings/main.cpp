// Times the settings lookups of a session on a large settings file (100 MB
// unless told otherwise) and reports the peak memory of the process that
// made them. A session makes some forty lookups; they used to read the whole
// file each time. The file is built in a process of its own, so what that
// allocates does not count; for comparison a third process reads the whole
// file forty times, which is what the lookups cost before (without the
// parsing).
//
//   bench_settings [MB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/Internet.h"
#include "platform/fileutil.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs fn in a child process and waits for it; fn's return is its status.
int InChild(const std::function<int()>& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int status = fn();
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The reader keeps settings of its own in the same file: here many folder
// sections come first, the service's own section last, where a reader that
// scans from the top finds it last.
int BuildSettings(const std::string& root, size_t megabytes) {
  std::ofstream f(root + "/HOLLIBAR.INI", std::ios::binary);
  f << "[Main]\r\nMessage Path=" << root << "/\r\nLanguage=ENU\r\nStop Import=YES\r\n\r\n";
  const size_t target = megabytes * 1024 * 1024;
  size_t written = 0;
  std::string section;
  for (long i = 0; written < target; ++i) {
    section = "[Folder " + std::to_string(i) + "]\r\nName=Folder number " + std::to_string(i) +
              "\r\nPath=folders/" + std::to_string(i) + "/\r\nSort=Date\r\nShow Read=YES\r\n"
              "Last Opened=Mon, 25-Aug-96 10:28:37\r\n\r\n";
    f << section;
    written += section.size();
  }
  f << "[service net]\r\nAuto Terminate Time=10\r\nPop3 Enabled=YES\r\nSmtp Rx Enabled=NO\r\n"
       "Nntp Enabled=NO\r\nNext Temp File=41\r\nSocket Timeout=300\r\nDefault User=postmaster\r\n"
       "Domains=<example.com>\r\nSpool Path="
    << root << "/net/\r\n";
  return f ? 0 : 1;
}

// The lookups of a session, by kind: strings, numbers and switches of the
// service section, and the installation's own keys.
int Lookups(const std::string& root) {
  Clock::time_point start = Clock::now();
  CInternetApp app;
  app.Configure("net /sched", root + "/skylark");
  Clock::time_point configured = Clock::now();
  const char* strings[] = {"Domains", "Default User", "Spool Path", "Socket Logging", "Socket Log File",
                           "Pop3 Username", "Pop3 Password", "Import Logs To", "Ras Entry", "Smtp Server"};
  const char* numbers[] = {"Auto Terminate Time", "Next Temp File", "Socket Timeout", "Pop3 Retry Time",
                           "Pos X", "Pos Y", "Ras Retry Count", "Smtp Port", "Pop Socket", "Nntp Port"};
  const char* switches[] = {"Pop3 Enabled", "Smtp Rx Enabled", "Nntp Enabled", "Import Logs", "Is Iconic",
                            "Delete Temp Files", "Pop3 Check Twice", "Ras Dial", "Smtp Reject Unknown Mail",
                            "Delete Mail"};
  size_t sum = 0;
  int lookups = 0;
  for (int i = 0; i < 10; ++i) {
    sum += app.GetServiceString(strings[i], "").size();
    sum += static_cast<size_t>(app.GetServiceInt(numbers[i], 0));
    sum += app.GetServiceBool(switches[i], false) ? 1 : 0;
    sum += app.GetMainString(i % 2 ? "Language" : "Stop Import", "").size();
    lookups += 4;
  }
  Clock::time_point done = Clock::now();
  std::printf("start-up's settings (command line, folders, language): %8.1f ms\n", Ms(configured - start));
  std::printf("%d more lookups:                                       %8.3f ms (%.4f ms each)\n", lookups,
              Ms(done - configured), Ms(done - configured) / lookups);
  std::printf("peak memory of the process that looked them up:         %8ld kB\n", PeakKb());
  return sum == 0 ? 1 : 0;
}

int WholeReads(const std::string& root, int times) {
  Clock::time_point start = Clock::now();
  size_t sum = 0;
  for (int i = 0; i < times; ++i) {
    std::string text;
    if (!platform::ReadRegularFile(root + "/HOLLIBAR.INI", text)) return 1;
    sum += text.size();
  }
  std::printf("for comparison, %d whole reads of the file:             %8.1f ms, peak %ld kB\n", times,
              Ms(Clock::now() - start), PeakKb());
  return sum == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  if (megabytes == 0) megabytes = 100;
  char tmpl[] = "/tmp/bench_settings_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  fs::create_directories(root + "/net");
  int status = InChild([&] { return BuildSettings(root, megabytes); });
  if (status == 0) {
    std::printf("settings file: %zu bytes\n", static_cast<size_t>(fs::file_size(root + "/HOLLIBAR.INI")));
    status = InChild([&] { return Lookups(root); });
    if (status == 0) status = InChild([&] { return WholeReads(root, 40); });
  }
  fs::remove_all(root);
  return status;
}

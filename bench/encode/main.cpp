// Encodes one file of random bytes (50 MB unless told otherwise) both ways,
// in one section and in sections of 1000 KB, the way a script's AttachFile
// runs the encoder (timer slices in its own modal run), and prints the
// source megabytes per second of wall time and the CPU time used. The
// encoder must stay well above the rate the SMTP sender moves mail at.
//
//   bench_encode [MB]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "app/Internet.h"
#include "app/protocolresults.h"
#include "mail/encodedl.h"
#include "mail/smtpclnt.h"
#include "platform/eventloop.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 50;
  if (mb <= 0) mb = 50;
  char tmpl[] = "/tmp/sk_bench_encode_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/";
  ::mkdir((dir + "net").c_str(), 0700);
  ::mkdir((dir + "spool").c_str(), 0700);

  std::string source = dir + "source.bin";
  {
    std::mt19937_64 gen(42);
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (long i = 0; i < mb; ++i) {
      for (size_t k = 0; k < block.size(); k += 8) {
        uint64_t v = gen();
        std::memcpy(&block[k], &v, 8);
      }
      out << block;
    }
  }

  std::printf("%-10s %-10s %10s %10s %10s %9s\n", "encoding", "sections", "MB", "wall s", "MB/s", "CPU s");
  struct Run {
    const char* word;
    const char* key;
    int limitKb;
  } runs[] = {{"MIME", "Max Mime Size", 0},
              {"MIME", "Max Mime Size", 1000},
              {"uu", "Max UUEncode Size", 0},
              {"uu", "Max UUEncode Size", 1000}};
  platform::EventLoop loop;
  for (const Run& r : runs) {
    std::ofstream(dir + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir << "\r\n[service net]\r\nSpool Path="
                                        << dir << "spool/\r\n"
                                        << r.key << "=" << r.limitKb << "\r\n";
    CInternetApp app;
    app.Configure("net /sched /ini=" + dir + "HOLLIBAR.INI", dir + "skylark");
    CAppSmtpResults results(app);
    CSmtpClient smtp(app.Services(), &results);
    CEncodeDlg dlg(loop, app.Services(), smtp);
    dlg.SetAction("t", source, {"a@x"}, "me@here", r.word);
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    dlg.DoModal();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    if (!dlg.Succeeded()) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }
    std::printf("%-10s %-10zu %10ld %10.2f %10.1f %9.2f\n", r.word, dlg.SectionFiles().size(), mb, wall,
                static_cast<double>(mb) / wall, cpu);
    for (const std::string& f : dlg.SectionFiles()) std::remove(f.c_str());
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

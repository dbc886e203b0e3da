// The killfile's wildcard matcher on N header lines (default 100,000) of
// the kinds an article carries, against 50 patterns of the kinds killfiles
// hold. Three runs, each printing header lines per second:
//   - WildcardMatch(line, pattern) for every pattern: the pattern is taken
//     apart on every call;
//   - a killfile whose one filter section holds the 50 patterns, fed through
//     BeginArticle / CheckHeader / Decide in articles of 20 lines: the
//     patterns are taken apart once, at loading;
//   - many "*"s against long lines, which a backtracking matcher would not
//     finish.
// Then two large killfiles are loaded, each in a process of its own so that
// its peak memory is its own: time and peak resident memory of Load and
// the SelectGroup that reads the sections, and of one article through them.
//   - "filters": one group section naming one filter section of N patterns
//     (default 500,000);
//   - "sections": N group sections (default 80,000), each with a filter
//     section of its own; the group asked for matches the last one.
//
//   bench_killfile [lines]
//   bench_killfile load filters|sections [N]
//   bench_killfile load-file PATH GROUP   any killfile, the same figures
//
// Measured here (Release build, 2 cores shared with other builds at a load
// average of about 13, so the times are generous), this loader against the
// one before it, same files:
//   filters  500000: 11.2 MB file: load 0.6 s, peak RSS 39 MB, one article 0.45 s
//                    before:       load 20.6 s, peak RSS 1119 MB, one article 2.3 s
//   sections  80000: 7.3 MB file:  load 0.65 s, peak RSS 31 MB, one article 0.006 s
//                    before:       load 86.9 s, peak RSS 231 MB, one article 0.08 s
// (the process holds 3 MB before the load). Header lines through the
// 50-pattern filter section: 458,000 lines/s, before 282,000.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "news/killfile.h"
#include "news/wildcard.h"

namespace {

uint32_t rng = 12345;
uint32_t Next() {
  rng = rng * 1103515245u + 12345u;
  return rng >> 8;
}

std::string Word() {
  static const char* const kWords[] = {"news", "reply",   "question", "linux", "money", "offer", "free",
                                       "make", "compile", "error",    "help",  "c++",   "group", "re:"};
  return kWords[Next() % (sizeof kWords / sizeof kWords[0])];
}

std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += Word();
  }
  return s;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about a literal
// added to a temporary string.
std::string Join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) s += p;
  return s;
}

std::string Id() {
  return Join({"<", std::to_string(Next()), ".", std::to_string(Next()), "@host", std::to_string(Next() % 50),
               ".example>"});
}

std::string HeaderLine() {
  switch (Next() % 10) {
    case 0: return Join({"Subject: ", Words(2 + Next() % 8)});
    case 1: return Join({"From: ", Word(), " <", Word(), "@example.org>"});
    case 2: return Join({"Date: Wed, 16 Dec 2026 15:", std::to_string(10 + Next() % 50), ":00 +0000"});
    case 3: return Join({"Message-ID: ", Id()});
    case 4: {
      std::string r = "References:";
      for (int i = 0, n = 1 + Next() % 6; i < n; ++i) r += Join({" ", Id()});
      return r;
    }
    case 5: return "Newsgroups: comp.lang.c,comp.lang.c++,alt.test";
    case 6: {
      std::string p = "Path: news.example!";
      for (int i = 0, n = 2 + Next() % 10; i < n; ++i) p += Join({"relay", std::to_string(Next() % 100), "!"});
      return Join({p, "not-for-mail"});
    }
    case 7: return Join({"Lines: ", std::to_string(Next() % 500)});
    case 8: return Join({"Organization: ", Words(3)});
    default: return Join({"X-Newsreader: ", Words(2), " 4.2"});
  }
}

std::vector<std::string> Patterns() {
  std::vector<std::string> p = {
      "Subject: *MAKE MONEY*",      "Subject: *FREE*OFFER*",       "Subject: *[Vv]iagra*",
      "From: *@spam.example*",      "From: *sales*",               "Path: *!spamhost!*",
      "Subject: Re: Re: Re: *",     "Newsgroups: *,*,*,*,*,*",     "Message-ID: <*@host4[0-9].example>",
      "Subject: ????",              "*$$$*",                       "Organization: *offer*free*",
      "X-Newsreader: *spam*",       "Subject: [^a-z]*",            "References: *<1*@host1.example>*",
      "Subject: *question*error*",  "*!relay99!relay98!*",         "From: \\*",
      "Subject: *c++*help*linux*",  "Lines: 0",
  };
  for (int i = 0; p.size() < 50; ++i)
    p.push_back(Join({"Subject: *", Word(), "*", Word(), "*", Word(), "*x", std::to_string(i)}));
  return p;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A "Vm..." figure of /proc/self/status, in MB.
double StatusMb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  return 0;
}

int LoadBench(const std::string& kind, long n, std::string path = std::string(), std::string group = std::string()) {
  const bool given = !path.empty();
  if (!given) path = "/tmp/bench_killfile_load_" + std::to_string(getpid()) + ".ini";
  if (!given) {
    std::ofstream f(path);
    if (kind == "filters") {
      f << "[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=big\n[big]\n";
      for (long k = 1; k <= n; ++k) f << "Filter" << k << "=*s" << k << "x*\n";
      group = "comp.lang.c";
    } else if (kind == "sections") {
      for (long k = 1; k <= n; ++k)
        f << "[Group" << k << "]\nGroupPattern=g" << k << ".*\nAction=KILL\nPattern1=f" << k << "\n[f" << k
          << "]\nFilter1=Subject: *" << k << "*\n";
      group = "g" + std::to_string(n) + ".test";
    } else {
      std::fprintf(stderr, "load filters|sections [N]\n");
      return 2;
    }
  }
  std::ifstream sized(path, std::ios::ate | std::ios::binary);
  const double fileMb = double(sized.tellg()) / (1024.0 * 1024.0);
  const double before = StatusMb("VmRSS");

  CKillfile kill(nullptr);
  auto start = std::chrono::steady_clock::now();
  const bool loaded = kill.Load(path);
  const bool applies = kill.SelectGroup(group);
  const double loadSeconds = Seconds(start);
  const double loadPeak = StatusMb("VmHWM");

  start = std::chrono::steady_clock::now();
  kill.BeginArticle(group);
  for (const char* line : {"From: someone", "Subject: hello there", "Lines: 12", "Newsgroups: comp.lang.c"})
    kill.CheckHeader(group, line);
  const int verdict = kill.Decide(group);
  const double articleSeconds = Seconds(start);
  if (given) {
    std::printf("%s: %.1f MB file, load %.2f s (%s, %s), peak %.0f MB (%.0f MB before); one article %.3f s, verdict %d\n",
                path.c_str(), fileMb, loadSeconds, loaded ? "loaded" : "refused", applies ? "applies" : "does not apply",
                loadPeak, before, articleSeconds, verdict);
    return 0;
  }
  ::unlink(path.c_str());
  if (!loaded || !applies || verdict != killfile::kNoDecision) {
    std::fprintf(stderr, "killfile did not load as meant\n");
    return 1;
  }
  std::printf("%-8s %7ld: %.1f MB file, load %.2f s, peak %.0f MB (%.0f MB before); one article %.3f s\n",
              kind.c_str(), n, fileMb, loadSeconds, loadPeak, before, articleSeconds);
  return 0;
}

// Runs this program again for one load, so that the peak is that load's.
bool RunLoad(const char* self, const char* kind, long n) {
  const std::string count = std::to_string(n);
  std::fflush(stdout);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("load"), const_cast<char*>(kind),
                  const_cast<char*>(count.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "load-file") return LoadBench("file", 0, argv[2], argv[3]);
  if (argc > 2 && std::string(argv[1]) == "load") {
    const std::string kind = argv[2];
    return LoadBench(kind, argc > 3 ? std::atol(argv[3]) : kind == "filters" ? 500000 : 80000);
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    lines.push_back(HeaderLine());
    bytes += lines.back().size();
  }
  const std::vector<std::string> patterns = Patterns();
  std::printf("%d header lines (%.1f bytes on average), %zu patterns\n", n, double(bytes) / n, patterns.size());

  auto start = std::chrono::steady_clock::now();
  long matches = 0;
  for (const std::string& l : lines)
    for (const std::string& p : patterns) matches += killfile::WildcardMatch(l, p);
  double s = Seconds(start);
  std::printf("WildcardMatch:        %10.0f lines/s  (%.0f ns per match, %ld matched)\n", n / s,
              s * 1e9 / (double(n) * patterns.size()), matches);

  const std::string path = "/tmp/bench_killfile_" + std::to_string(getpid()) + ".ini";
  {
    std::ofstream f(path);
    f << "[Group1]\nGroupPattern=comp.*\nAction=KILL\nPattern1=all50\n[all50]\n";
    for (size_t i = 0; i < patterns.size(); ++i) f << "Filter" << i + 1 << "=" << patterns[i] << "\n";
  }
  CKillfile kill(nullptr);
  if (!kill.Load(path) || !kill.SelectGroup("comp.lang.c")) {
    std::fprintf(stderr, "killfile did not load\n");
    return 1;
  }
  start = std::chrono::steady_clock::now();
  long kills = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 20 == 0) kill.BeginArticle("comp.lang.c");
    kill.CheckHeader("comp.lang.c", lines[i]);
    if (i % 20 == 19) kills += kill.Decide("comp.lang.c") == killfile::kKill;
  }
  s = Seconds(start);
  std::printf("CKillfile filter:     %10.0f lines/s  (%ld of %d articles killed)\n", n / s, kills, n / 20);
  ::unlink(path.c_str());

  const std::string longLine(4000, 'a');
  const int rounds = 2000;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) matches += killfile::WildcardMatch(longLine, "*a*a*a*a*a*a*a*a*b");
  s = Seconds(start);
  std::printf("many stars, 4000 chars: %8.0f lines/s\n", rounds / s);

  const bool ok = RunLoad(argv[0], "filters", 500000) && RunLoad(argv[0], "sections", 80000);
  return ok ? 0 : 1;
}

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
//
//   bench_killfile [lines]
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

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}

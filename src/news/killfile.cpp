#include "news/killfile.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "base/services.h"
#include "news/initext.h"
#include "news/wildcard.h"
#include "platform/fileutil.h"
#include "platform/profile.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

// Read limits of the reader's own killfile editor.
constexpr size_t kPatternLimit = 255;
constexpr size_t kActionLimit = 7;
constexpr size_t kFilterNameLimit = 13;
constexpr size_t kEnabledLimit = 9;
// The reader's editor writes killfiles of kilobytes; one past this size is
// not a killfile anyone wrote by hand, and reading it would cost memory
// the session needs.
constexpr size_t kFileSizeLimit = 128u << 20;
// Lines with NUL bytes or bare CRs are logged one by one up to this many,
// then counted, so that a damaged file cannot flood the event log.
constexpr unsigned kBadLinesLogged = 10;
// Filter patterns kept with their tables built (2 KB each) up to this
// much; the rest are built for each header line from their compact codes.
constexpr size_t kExpandedAllowance = 8u << 20;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string s) {
  for (char& c : s) c = Upper(c);
  return s;
}

// atoi: blanks, a sign, digits; anything else stops it. Saturates rather
// than overflows.
int LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

constexpr std::string_view kLinesHeader = "Lines: ";

// A line-count condition: threshold 0 means none.
struct LineRule {
  int threshold = 0;
  bool less = true;

  bool Holds(int lines) const { return less ? lines < threshold : lines > threshold; }
};

}  // namespace

namespace {

using killfile::IniText;

// A filter section: header-line patterns that must all match, and its own
// line condition. Shared by every group section that names it. The
// patterns' codes lie end to end in one string.
struct Filter {
  std::string codes;
  std::vector<uint32_t> ends;  // where each pattern's code ends
  // The leading patterns' tables, as far as the killfile's allowance goes
  // (null for one too long for the form).
  std::vector<std::unique_ptr<killfile::Expanded>> expanded;
  std::vector<bool> matched;
  size_t matchedCount = 0;
  int lines = 0;
  LineRule rule;
  uint64_t visit = 0;  // the last pass that went through it

  size_t Count() const { return ends.size(); }
  bool Match(size_t i, std::string_view line) const {
    if (i < expanded.size() && expanded[i]) return killfile::MatchExpanded(*expanded[i], line);
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return killfile::MatchCode(std::string_view(codes).substr(begin, ends[i] - begin), line);
  }
  void Reset() {
    matched.assign(Count(), false);
    matchedCount = 0;
    lines = 0;
  }
  bool Matches() const { return matchedCount == Count() && (rule.threshold == 0 || rule.Holds(lines)); }
};

struct Section {
  Section(int num, std::string_view pat) : number(num) { killfile::Compile(pat, pattern); }

  std::string Name() const { return "Group" + std::to_string(number); }

  int number;
  std::string pattern;  // compiled
  bool loaded = false;
  bool enabled = true;  // until loaded
  LineRule rule;
  int lines = 0;
  int action = killfile::kHeader;
  std::vector<Filter*> filters;

  bool Matches(std::string_view group) const { return enabled && killfile::MatchCode(pattern, group); }
};

// Profile section names compare without regard to case, so the filters
// they name do too.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return killfile::LessNoCase(a, b); }
};

// The count of a "Lines: " header line, when it is one and none was seen.
void TakeLineCount(std::string_view line, int& lines) {
  if (lines == 0 && line.substr(0, kLinesHeader.size()) == kLinesHeader)
    lines = LeadingInt(line.substr(kLinesHeader.size()));
}

// What tells one version of the file from another without reading it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static Identity Of(const struct stat& st) { return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A file changed within the file system's timestamp grain of the moment it
// was read may change again, in place and at the same size, without its
// status showing it: such a reading is not trusted to be the latest.
bool ChangedTooRecently(const struct stat& st, const struct timespec& readStart) {
  int64_t grainNs = 20'000'000;
  struct timespec res {};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0)
    grainNs = std::max<int64_t>(grainNs, 2 * (res.tv_sec * 1'000'000'000LL + res.tv_nsec));
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) grainNs = 2'000'000'000LL;
  auto ns = [](const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  return std::max(ns(st.st_mtim), ns(st.st_ctim)) + grainNs > ns(readStart);
}

// A section name or value from the file, fit for a log line: short, and
// without control characters.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, std::min<size_t>(s.size(), 40))) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
  if (s.size() > 40) out += "...";
  return out;
}

}  // namespace

struct CKillfile::Impl {
  IEventLog* log = nullptr;
  std::string path;
  std::unique_ptr<IniText> ini;
  Identity id;
  bool trusted = false;
  std::vector<Section> sections;
  std::map<std::string, std::unique_ptr<Filter>, NameLess> filters;
  uint64_t visits = 0;
  size_t expandedBytes = 0;
  // The sections that match the group last asked about; they change only
  // when SelectGroup loads a section.
  std::string matchingGroup;
  bool matchingValid = false;
  std::vector<uint32_t> matching;

  void OutOfMemory() {
    if (log) SK_LOG_TO(*log, kLogError, 0, kMsgOutOfMemory);
  }

  // Reads the file into ini. False, logged, when it cannot be had.
  bool Read() {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (log) {
        if (errno == ENOENT || errno == ENOTDIR)
          SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s is missing: articles are collected unfiltered", path.c_str());
        else
          SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s cannot be read (%s): articles are collected unfiltered",
                        path.c_str(), std::strerror(errno));
      }
      return false;
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kFileSizeLimit) {
      if (log)
        SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s is larger than %zu MB: articles are collected unfiltered",
                      path.c_str(), kFileSizeLimit >> 20);
      return false;
    }
    struct timespec readStart {};
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    std::string text;
    if (!platform::ReadRegularFile(path, text, kFileSizeLimit, &st)) {
      const int e = errno;
      if (log)
        SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s cannot be read (%s): articles are collected unfiltered",
                      path.c_str(), e == EINVAL ? "not a regular file, or too large" : std::strerror(e));
      return false;
    }
    id = Identity::Of(st);
    trusted = !ChangedTooRecently(st, readStart);
    // The same text again (a file just written is read again to be sure)
    // keeps its index, and its faults are not logged twice.
    if (ini && ini->Text() == text) return true;
    ini = std::make_unique<IniText>(std::move(text));
    LogBadLines();
    return true;
  }

  void LogBadLines() {
    if (!log) return;
    const auto& bad = ini->BadLines();
    for (size_t i = 0; i < bad.size() && i < kBadLinesLogged; ++i) {
      const char* what = bad[i].nul ? "a NUL byte" : "a CR without LF";
      if (bad[i].section == IniText::kNone)
        SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s line %u holds %s: the line is not used", path.c_str(),
                      bad[i].line, what);
      else
        SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s line %u holds %s: section [%s] is not used", path.c_str(),
                      bad[i].line, what, Printable(ini->Name(bad[i].section)).c_str());
    }
    if (bad.size() > kBadLinesLogged)
      SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s: %zu more lines hold NUL bytes or CRs without LF", path.c_str(),
                    bad.size() - kBadLinesLogged);
  }

  // Before a section's details are read: the file as it is now, when it
  // changed since it was read. A file that can no longer be read leaves
  // the text read before in use.
  void Refresh() {
    struct stat st {};
    if (trusted && ::stat(path.c_str(), &st) == 0 && Identity::Of(st) == id) return;
    if (!Read() && log)
      SK_LOGTEXT_TO(*log, kLogError, 0, "Killfile %s: the rules read before are used", path.c_str());
  }

  LineRule ReadLineRule(uint32_t section, const std::string& name) {
    LineRule rule;
    std::string_view v;
    rule.threshold = ini->Value(section, "Lines", &v) ? platform::ProfileIntValue(killfile::ReadForm(v, platform::kProfileReadLimit), 0) : 0;
    if (rule.threshold == 0) return rule;
    const std::string mode = UpperCase(ini->Get(section, "LinesMode", "", platform::kProfileReadLimit));
    if (mode == "LESS") {
      rule.less = true;
    } else if (mode == "MORE") {
      rule.less = false;
    } else {
      rule.threshold = 0;
      if (!mode.empty() && mode != "DISABLED" && log)
        SK_LOGTEXT_TO(*log, kLogError, 0, "Invalid killfile setting [%s]LinesMode=%s", name.c_str(), mode.c_str());
    }
    return rule;
  }

  // The filter of that name, read the first time it is named; null for a
  // section without patterns, or one with a damaged line (read again when
  // named again).
  Filter* FilterNamed(const std::string& name) {
    auto it = filters.find(name);
    if (it != filters.end()) return it->second.get();
    const uint32_t s = ini->Find(name);
    if (s == IniText::kNone || ini->Broken(s)) return nullptr;
    auto filter = std::make_unique<Filter>();
    filter->rule = ReadLineRule(s, name);
    const std::vector<std::string_view> patterns = ini->Numbered(s, "Filter", kPatternLimit);
    if (patterns.empty()) return nullptr;
    filter->ends.reserve(patterns.size());
    for (std::string_view p : patterns) {
      killfile::Compile(p, filter->codes);
      filter->ends.push_back(static_cast<uint32_t>(filter->codes.size()));
    }
    filter->codes.shrink_to_fit();
    for (size_t i = 0; i < patterns.size() && expandedBytes < kExpandedAllowance; ++i) {
      const size_t begin = i == 0 ? 0 : filter->ends[i - 1];
      filter->expanded.push_back(
          killfile::Expand(std::string_view(filter->codes).substr(begin, filter->ends[i] - begin)));
      expandedBytes += filter->expanded.back() ? filter->expanded.back()->Bytes() : 0;
    }
    filter->Reset();
    Filter* raw = filter.get();
    filters.emplace(name, std::move(filter));
    return raw;
  }

  void LoadSection(Section& s) {
    const std::string name = s.Name();
    const uint32_t at = ini->Find(name);
    if (at != IniText::kNone && ini->Broken(at)) {
      // Logged when the file was read: a damaged section is passed over.
      s.enabled = false;
      s.loaded = true;
      return;
    }
    const std::string action = UpperCase(ini->Get(at, "Action", "HEADER", kActionLimit));
    int act = killfile::kHeader;
    if (action == "KEEP") {
      act = killfile::kKeep;
    } else if (action == "KILL") {
      act = killfile::kKill;
    } else if (action != "HEADER" && log) {
      SK_LOGTEXT_TO(*log, kLogError, 0, "Bad killfile setting [%s]Type=%s, HEADER assumed", name.c_str(),
                    action.c_str());
    }
    const LineRule rule = at == IniText::kNone ? LineRule{} : ReadLineRule(at, name);
    std::vector<Filter*> used;
    // A filter named twice in a section decides as once: it is kept once,
    // so that a section that names one filter thousands of times does not
    // run it thousands of times per header line.
    const uint64_t visit = ++visits;
    if (at != IniText::kNone) {
      for (std::string_view filterName : ini->Numbered(at, "Pattern", kFilterNameLimit)) {
        Filter* f = FilterNamed(std::string(filterName));
        if (!f || f->visit == visit) continue;
        f->visit = visit;
        used.push_back(f);
      }
    }
    const std::string enabled = UpperCase(ini->Get(at, "Enabled", "YES", kEnabledLimit));
    s.action = act;
    s.rule = rule;
    s.filters = std::move(used);
    s.enabled = enabled == "YES" ? true : enabled == "NO" ? false : LeadingInt(enabled) != 0;
    s.loaded = true;
  }

  const std::vector<uint32_t>& Matching(std::string_view group) {
    if (matchingValid && matchingGroup == group) return matching;
    matching.clear();
    for (uint32_t i = 0; i < sections.size(); ++i)
      if (sections[i].Matches(group)) matching.push_back(i);
    matchingGroup.assign(group);
    matchingValid = true;
    return matching;
  }
};

CKillfile::CKillfile(IEventLog* log) : impl_(std::make_unique<Impl>()) { impl_->log = log; }

CKillfile::~CKillfile() = default;

bool CKillfile::Load(const std::string& path) {
  Impl& k = *impl_;
  try {
    k.sections.clear();
    k.filters.clear();
    k.expandedBytes = 0;
    k.ini.reset();
    k.matchingValid = false;
    k.path = path;
    if (!k.Read()) return false;
    for (int n = 1;; ++n) {
      const uint32_t s = k.ini->Find("Group" + std::to_string(n));
      const std::string pat = k.ini->Get(s, "GroupPattern", "", kPatternLimit);
      if (pat.empty()) break;
      k.sections.emplace_back(n, pat);
      // A damaged section is passed over, as if disabled, so that the
      // sections after it still apply (logged when the file was read).
      if (k.ini->Broken(s)) {
        k.sections.back().enabled = false;
        k.sections.back().loaded = true;
      }
    }
    k.sections.shrink_to_fit();
    return k.ini->BadLines().empty();
  } catch (const std::bad_alloc&) {
    k.sections.clear();
    k.filters.clear();
    k.ini.reset();
    k.OutOfMemory();
    return false;
  }
}

bool CKillfile::SelectGroup(std::string_view group) {
  Impl& k = *impl_;
  Section* first = nullptr;
  k.matchingValid = false;
  try {
    bool refreshed = false;
    for (Section& s : k.sections) {
      if (!s.Matches(group)) continue;
      if (!first) first = &s;
      if (s.loaded) continue;
      if (!refreshed) k.Refresh();
      refreshed = true;
      k.LoadSection(s);
    }
  } catch (const std::bad_alloc&) {
    k.OutOfMemory();
  }
  return first && first->Matches(group);
}

void CKillfile::BeginArticle(std::string_view group) {
  Impl& k = *impl_;
  const uint64_t visit = ++k.visits;
  for (uint32_t i : k.Matching(group)) {
    Section& s = k.sections[i];
    s.lines = 0;
    for (Filter* f : s.filters) {
      if (f->visit == visit) continue;
      f->visit = visit;
      f->Reset();
    }
  }
}

void CKillfile::CheckHeader(std::string_view group, std::string_view line) {
  Impl& k = *impl_;
  // A filter shared by several matching sections is gone through once per
  // line: a second time would find nothing new.
  const uint64_t visit = ++k.visits;
  for (uint32_t i : k.Matching(group)) {
    Section& s = k.sections[i];
    for (Filter* f : s.filters) {
      if (f->visit == visit) continue;
      f->visit = visit;
      TakeLineCount(line, f->lines);
      if (f->matchedCount == f->Count()) continue;
      for (size_t p = 0; p < f->Count(); ++p) {
        if (f->matched[p] || !f->Match(p, line)) continue;
        f->matched[p] = true;
        ++f->matchedCount;
      }
    }
    TakeLineCount(line, s.lines);
  }
}

int CKillfile::Decide(std::string_view group) {
  Impl& k = *impl_;
  for (uint32_t i : k.Matching(group)) {
    const Section& s = k.sections[i];
    if (s.rule.threshold != 0 && s.rule.Holds(s.lines)) return s.action;
    for (const Filter* f : s.filters)
      if (f->Matches()) return s.action;
  }
  return killfile::kNoDecision;
}

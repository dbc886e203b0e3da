#include "news/killfile.h"

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "app/services.h"
#include "platform/profile.h"

namespace {

constexpr unsigned kMsgOutOfMemory = 12130;
// Read limits of the reader's own killfile editor.
constexpr size_t kPatternLimit = 255;
constexpr size_t kActionLimit = 7;
constexpr size_t kFilterNameLimit = 13;
constexpr size_t kEnabledLimit = 9;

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

namespace killfile {
namespace {

// A wildcard pattern turned into a small automaton, so that matching is one
// pass over the text whatever the pattern holds. The pattern becomes a row
// of elements: "*", or a one-character class (a letter in both cases, a
// set, "?" as every character). Bit e of the state words stands for "the
// rest of the pattern from element e is to be matched here"; bit n (past
// the last element) for the pattern being used up.
//
// Two rules make it differ from the textbook glob and are kept because
// existing killfiles were written against them:
// - "?" at the end of the text makes the whole match succeed;
// - a "*" with text left tries the rest of the pattern at each position up
//   to the last character but not at the end of the text; only a "*" met
//   when the text is already used up tries the rest there.
// So a "*" element has two states: "fresh" (nothing taken yet: the rest may
// start here, at the end of the text too) and "has taken a character" (the
// rest may start here only before the end of the text). The first lives in
// the fresh words, the second in the taken words.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) { Compile(pattern); }

  bool Match(std::string_view text) const {
    if (words_ == 1) return MatchOneWord(text);
    return MatchWords(text);
  }

 private:
  enum Kind : uint8_t { kStar, kAny, kChar, kSet };
  struct Element {
    Kind kind;
    unsigned char c;  // kChar
    uint32_t set;     // kSet: index into the sets
  };

  void Compile(std::string_view p) {
    std::vector<Element> elems;
    std::vector<std::array<bool, 256>> sets;
    size_t i = 0;
    while (i < p.size()) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '*') {
        ++i;
        // "**" tries exactly the positions "*" tries.
        if (elems.empty() || elems.back().kind != kStar) elems.push_back({kStar, 0, 0});
      } else if (c == '?') {
        ++i;
        elems.push_back({kAny, 0, 0});
      } else if (c == '[') {
        ++i;
        bool negate = false;
        if (i < p.size() && p[i] == '^') {
          negate = true;
          ++i;
        }
        const size_t first = i;
        std::array<bool, 256> in{};
        while (i < p.size() && p[i] != ']') {
          if (p[i] == '-') {
            // From the character before it to the one after it, which is
            // taken even when it is "]"; first in the set there is no lower
            // bound and the range holds nothing.
            const bool haveLow = i > first;
            const unsigned low = haveLow ? static_cast<unsigned char>(p[i - 1]) : 0;
            ++i;
            if (i < p.size()) {
              const unsigned high = static_cast<unsigned char>(p[i]);
              if (haveLow)
                for (unsigned ch = low; ch <= high; ++ch) in[ch] = true;
              ++i;
            }
          } else {
            in[static_cast<unsigned char>(p[i])] = true;
            ++i;
          }
        }
        if (i < p.size()) ++i;  // the "]"
        if (negate)
          for (bool& b : in) b = !b;
        elems.push_back({kSet, 0, static_cast<uint32_t>(sets.size())});
        sets.push_back(in);
      } else {
        // "\" takes the next character as it is; at the very end it is
        // itself.
        if (c == '\\' && i + 1 < p.size()) {
          ++i;
          c = static_cast<unsigned char>(p[i]);
        }
        ++i;
        elems.push_back({kChar, c, 0});
      }
    }

    n_ = elems.size();
    words_ = (n_ + 1 + 63) / 64;
    takes_.assign(256 * words_, 0);
    star_.assign(words_, 0);
    any_.assign(words_, 0);
    for (size_t e = 0; e < n_; ++e) {
      const uint64_t bit = uint64_t{1} << (e % 64);
      const size_t w = e / 64;
      const Element& el = elems[e];
      switch (el.kind) {
        case kStar:
          star_[w] |= bit;
          break;
        case kAny:
          any_[w] |= bit;
          break;
        case kChar:
          takes_[el.c * words_ + w] |= bit;
          if (el.c >= 'a' && el.c <= 'z') takes_[(el.c - 'a' + 'A') * words_ + w] |= bit;
          if (el.c >= 'A' && el.c <= 'Z') takes_[(el.c - 'A' + 'a') * words_ + w] |= bit;
          break;
        case kSet:
          for (size_t ch = 0; ch < 256; ++ch)
            if (sets[el.set][ch]) takes_[ch * words_ + w] |= bit;
          break;
      }
    }
    trailingStar_ = n_ > 0 && elems[n_ - 1].kind == kStar;
  }

  // The common case: a pattern of at most 63 elements in one word.
  bool MatchOneWord(std::string_view text) const {
    const uint64_t star = star_[0];
    const uint64_t endBit = uint64_t{1} << n_;
    const uint64_t trailing = trailingStar_ ? uint64_t{1} << (n_ - 1) : 0;
    uint64_t fresh = 1;
    uint64_t taken = 0;
    const size_t len = text.size();
    for (size_t j = 0;; ++j) {
      const bool atEnd = j == len;
      // A "*" lets the rest start here (no "*" follows a "*", so one step
      // is the whole closure).
      fresh |= ((fresh | (atEnd ? 0 : taken)) & star) << 1;
      if ((fresh | taken) & trailing) return true;
      if (atEnd) return (fresh & (endBit | any_[0])) != 0;
      const uint64_t live = fresh | taken;
      if (live == 0) return false;
      const unsigned char c = static_cast<unsigned char>(text[j]);
      taken = live & star;
      fresh = (live & (takes_[c] | any_[0])) << 1;
    }
  }

  // The same over several words, for long patterns.
  bool MatchWords(std::string_view text) const {
    const size_t W = words_;
    // Killfile patterns stay far below this; only a long pattern handed to
    // WildcardMatch allocates.
    constexpr size_t kStackWords = 8;
    std::array<uint64_t, 4 * kStackWords> stack{};
    std::vector<uint64_t> heap;
    uint64_t* base = stack.data();
    if (W > kStackWords) {
      heap.assign(4 * W, 0);
      base = heap.data();
    }
    uint64_t* fresh = base;
    uint64_t* taken = base + W;
    uint64_t* live = base + 2 * W;
    uint64_t* tmp = base + 3 * W;
    fresh[0] = 1;

    const size_t endWord = n_ / 64;
    const uint64_t endBit = uint64_t{1} << (n_ % 64);
    const size_t trailWord = n_ > 0 ? (n_ - 1) / 64 : 0;
    const uint64_t trailBit = trailingStar_ ? uint64_t{1} << ((n_ - 1) % 64) : 0;

    // out = in << 1 across the words.
    auto shiftInto = [W](const uint64_t* in, uint64_t* out, bool orInto) {
      for (size_t w = W; w-- > 0;) {
        uint64_t v = (in[w] << 1) | (w > 0 ? in[w - 1] >> 63 : 0);
        out[w] = orInto ? out[w] | v : v;
      }
    };

    const size_t len = text.size();
    for (size_t j = 0;; ++j) {
      const bool atEnd = j == len;
      for (size_t w = 0; w < W; ++w) tmp[w] = (fresh[w] | (atEnd ? 0 : taken[w])) & star_[w];
      shiftInto(tmp, fresh, true);
      if ((fresh[trailWord] | taken[trailWord]) & trailBit) return true;
      if (atEnd) {
        if (fresh[endWord] & endBit) return true;
        for (size_t w = 0; w < W; ++w)
          if (fresh[w] & any_[w]) return true;
        return false;
      }
      uint64_t any = 0;
      for (size_t w = 0; w < W; ++w) {
        live[w] = fresh[w] | taken[w];
        any |= live[w];
      }
      if (any == 0) return false;
      const uint64_t* takes = &takes_[static_cast<unsigned char>(text[j]) * W];
      for (size_t w = 0; w < W; ++w) {
        taken[w] = live[w] & star_[w];
        tmp[w] = live[w] & (takes[w] | any_[w]);
      }
      shiftInto(tmp, fresh, false);
    }
  }

  size_t n_ = 0;
  size_t words_ = 1;
  std::vector<uint64_t> takes_;  // per character: the class elements that take it
  std::vector<uint64_t> star_;
  std::vector<uint64_t> any_;  // "?": every character, and the end of the text
  bool trailingStar_ = false;
};

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern) { return Pattern(pattern).Match(text); }

}  // namespace killfile

namespace {

// A filter section: header-line patterns that must all match, and its own
// line condition. Shared by every group section that names it.
struct Filter {
  std::vector<killfile::Pattern> patterns;
  std::vector<bool> matched;
  size_t matchedCount = 0;
  int lines = 0;
  LineRule rule;

  void Reset() {
    matched.assign(patterns.size(), false);
    matchedCount = 0;
    lines = 0;
  }
  bool Matches() const { return matchedCount == patterns.size() && (rule.threshold == 0 || rule.Holds(lines)); }
};

struct Section {
  Section(int num, std::string_view pat) : number(num), name("Group" + std::to_string(num)), pattern(pat) {}

  int number;
  std::string name;
  killfile::Pattern pattern;
  bool loaded = false;
  bool enabled = true;  // until loaded
  LineRule rule;
  int lines = 0;
  int action = killfile::kHeader;
  std::vector<Filter*> filters;

  bool Matches(std::string_view group) const { return enabled && pattern.Match(group); }
};

// Profile section names compare without regard to case, so the filters
// they name do too.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const char x = Upper(a[i]);
      const char y = Upper(b[i]);
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
  }
};

// The count of a "Lines: " header line, when it is one and none was seen.
void TakeLineCount(std::string_view line, int& lines) {
  if (lines == 0 && line.substr(0, kLinesHeader.size()) == kLinesHeader)
    lines = LeadingInt(line.substr(kLinesHeader.size()));
}

}  // namespace

struct CKillfile::Impl {
  IEventLog* log = nullptr;
  std::string path;
  std::vector<Section> sections;
  std::map<std::string, std::unique_ptr<Filter>, NameLess> filters;

  void OutOfMemory() {
    if (log) SK_LOG_TO(*log, kLogError, 0, kMsgOutOfMemory);
  }

  LineRule ReadLineRule(const std::string& section) {
    LineRule rule;
    rule.threshold = platform::GetProfileInt(path, section, "Lines", 0);
    if (rule.threshold == 0) return rule;
    const std::string mode = UpperCase(platform::GetProfileString(path, section, "LinesMode", ""));
    if (mode == "LESS") {
      rule.less = true;
    } else if (mode == "MORE") {
      rule.less = false;
    } else {
      rule.threshold = 0;
      if (!mode.empty() && mode != "DISABLED" && log)
        SK_LOGTEXT_TO(*log, kLogError, 0, "Invalid killfile setting [%s]LinesMode=%s", section.c_str(), mode.c_str());
    }
    return rule;
  }

  // The filter of that name, read the first time it is named; null for a
  // section without patterns (read again when named again).
  Filter* FilterNamed(const std::string& name) {
    auto it = filters.find(name);
    if (it != filters.end()) return it->second.get();
    auto filter = std::make_unique<Filter>();
    filter->rule = ReadLineRule(name);
    for (int k = 1;; ++k) {
      std::string pat = platform::GetProfileString(path, name, "Filter" + std::to_string(k), "", kPatternLimit);
      if (pat.empty()) break;
      filter->patterns.emplace_back(pat);
    }
    if (filter->patterns.empty()) return nullptr;
    filter->Reset();
    Filter* raw = filter.get();
    filters.emplace(name, std::move(filter));
    return raw;
  }

  void LoadSection(Section& s) {
    const std::string action = UpperCase(platform::GetProfileString(path, s.name, "Action", "HEADER", kActionLimit));
    int act = killfile::kHeader;
    if (action == "KEEP") {
      act = killfile::kKeep;
    } else if (action == "KILL") {
      act = killfile::kKill;
    } else if (action != "HEADER" && log) {
      SK_LOGTEXT_TO(*log, kLogError, 0, "Bad killfile setting [%s]Type=%s, HEADER assumed", s.name.c_str(),
                    action.c_str());
    }
    const LineRule rule = ReadLineRule(s.name);
    std::vector<Filter*> used;
    for (int k = 1;; ++k) {
      std::string name =
          platform::GetProfileString(path, s.name, "Pattern" + std::to_string(k), "", kFilterNameLimit);
      if (name.empty()) break;
      if (Filter* f = FilterNamed(name)) used.push_back(f);
    }
    const std::string enabled = UpperCase(platform::GetProfileString(path, s.name, "Enabled", "YES", kEnabledLimit));
    s.action = act;
    s.rule = rule;
    s.filters = std::move(used);
    s.enabled = enabled == "YES" ? true : enabled == "NO" ? false : LeadingInt(enabled) != 0;
    s.loaded = true;
  }
};

CKillfile::CKillfile(IEventLog* log) : impl_(std::make_unique<Impl>()) { impl_->log = log; }

CKillfile::~CKillfile() = default;

bool CKillfile::Load(const std::string& path) {
  Impl& k = *impl_;
  try {
    k.sections.clear();
    k.filters.clear();
    k.path = path;
    for (int n = 1;; ++n) {
      const std::string pat =
          platform::GetProfileString(path, "Group" + std::to_string(n), "GroupPattern", "", kPatternLimit);
      if (pat.empty()) break;
      k.sections.emplace_back(n, pat);
    }
  } catch (const std::bad_alloc&) {
    k.OutOfMemory();
    return false;
  }
  return true;
}

bool CKillfile::SelectGroup(std::string_view group) {
  Impl& k = *impl_;
  Section* first = nullptr;
  try {
    for (Section& s : k.sections) {
      if (!s.Matches(group)) continue;
      if (!first) first = &s;
      if (!s.loaded) k.LoadSection(s);
    }
  } catch (const std::bad_alloc&) {
    k.OutOfMemory();
  }
  return first && first->Matches(group);
}

void CKillfile::BeginArticle(std::string_view group) {
  for (Section& s : impl_->sections) {
    if (!s.Matches(group)) continue;
    s.lines = 0;
    for (Filter* f : s.filters) f->Reset();
  }
}

void CKillfile::CheckHeader(std::string_view group, std::string_view line) {
  for (Section& s : impl_->sections) {
    if (!s.Matches(group)) continue;
    for (Filter* f : s.filters) {
      TakeLineCount(line, f->lines);
      if (f->matchedCount == f->patterns.size()) continue;
      for (size_t i = 0; i < f->patterns.size(); ++i) {
        if (f->matched[i] || !f->patterns[i].Match(line)) continue;
        f->matched[i] = true;
        ++f->matchedCount;
      }
    }
    TakeLineCount(line, s.lines);
  }
}

int CKillfile::Decide(std::string_view group) {
  for (const Section& s : impl_->sections) {
    if (!s.Matches(group)) continue;
    if (s.rule.threshold != 0 && s.rule.Holds(s.lines)) return s.action;
    for (const Filter* f : s.filters)
      if (f->Matches()) return s.action;
  }
  return killfile::kNoDecision;
}

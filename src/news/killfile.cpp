#include "news/killfile.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "base/services.h"
#include "platform/fileutil.h"
#include "platform/profile.h"

namespace {

constexpr unsigned kMsgOutOfMemory = 12130;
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
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

// A wildcard pattern is kept compiled as a byte code about as long as the
// pattern itself (a killfile may hold hundreds of thousands of them):
// a plain character stands for itself, and four byte values mark the
// other elements. A set keeps its text, which is read again when matched.
constexpr unsigned char kCodeStar = 1;
constexpr unsigned char kCodeAny = 2;
constexpr unsigned char kCodeSet = 3;  // negate flag, 4-byte length, the set's text
constexpr unsigned char kCodeLiteral = 4;  // the next byte is a character that is one of these marks

// Appends pattern's code to out: four bytes with the number of elements
// and whether the last is a "*", then the elements.
void Compile(std::string_view p, std::string& out) {
  const size_t head = out.size();
  out.append(4, '\0');
  uint32_t elements = 0;
  size_t i = 0;
  bool lastStar = false;
  while (i < p.size()) {
    ++elements;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '*') {
      ++i;
      // "**" tries exactly the positions "*" tries.
      if (!lastStar) out += static_cast<char>(kCodeStar);
      else --elements;
      lastStar = true;
      continue;
    }
    lastStar = false;
    if (c == '?') {
      ++i;
      out += static_cast<char>(kCodeAny);
    } else if (c == '[') {
      ++i;
      bool negate = false;
      if (i < p.size() && p[i] == '^') {
        negate = true;
        ++i;
      }
      const size_t first = i;
      // The set ends at the next "]" that is not the upper end of a range.
      while (i < p.size() && p[i] != ']') {
        if (p[i] == '-') {
          ++i;
          if (i < p.size()) ++i;
        } else {
          ++i;
        }
      }
      const uint32_t length = static_cast<uint32_t>(i - first);
      out += static_cast<char>(kCodeSet);
      out += static_cast<char>(negate ? 1 : 0);
      for (int b = 0; b < 4; ++b) out += static_cast<char>((length >> (8 * b)) & 0xff);
      out.append(p.substr(first, length));
      if (i < p.size()) ++i;  // the "]"
    } else {
      // "\" takes the next character as it is; at the very end it is
      // itself.
      if (c == '\\' && i + 1 < p.size()) {
        ++i;
        c = static_cast<unsigned char>(p[i]);
      }
      ++i;
      if (c >= kCodeStar && c <= kCodeLiteral) out += static_cast<char>(kCodeLiteral);
      out += static_cast<char>(c);
    }
  }
  const uint32_t word = elements | (lastStar ? 0x80000000u : 0);
  for (int b = 0; b < 4; ++b) out[head + b] = static_cast<char>((word >> (8 * b)) & 0xff);
}

// Calls fn(c) for each character of a set's text: single characters, and
// ranges from the character before a "-" to the one after it (a "-" first
// has no lower bound and holds nothing). Compared exactly, case included.
template <typename Fn>
void ForEachMember(std::string_view body, Fn fn) {
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '-') {
      const bool haveLow = i > 0;
      const unsigned low = haveLow ? static_cast<unsigned char>(body[i - 1]) : 0;
      ++i;
      if (i < body.size()) {
        const unsigned high = static_cast<unsigned char>(body[i]);
        if (haveLow)
          for (unsigned ch = low; ch <= high; ++ch) fn(ch);
        ++i;
      }
    } else {
      fn(static_cast<unsigned char>(body[i]));
      ++i;
    }
  }
}

// One element of a code: its kind, the character of a plain one, the text
// of a set; the position after it.
struct Element {
  unsigned char kind;  // kCodeStar, kCodeAny, kCodeSet, or 0 for a character
  unsigned char c = 0;
  bool negate = false;
  std::string_view body;
};

size_t NextElement(std::string_view code, size_t at, Element& e) {
  const unsigned char b = static_cast<unsigned char>(code[at]);
  if (b == kCodeStar || b == kCodeAny) {
    e.kind = b;
    return at + 1;
  }
  if (b == kCodeSet) {
    e.kind = kCodeSet;
    e.negate = code[at + 1] != 0;
    uint32_t length = 0;
    for (int k = 0; k < 4; ++k) length |= static_cast<uint32_t>(static_cast<unsigned char>(code[at + 2 + k])) << (8 * k);
    e.body = code.substr(at + 6, length);
    return at + 6 + length;
  }
  e.kind = 0;
  if (b == kCodeLiteral) {
    e.c = static_cast<unsigned char>(code[at + 1]);
    return at + 2;
  }
  e.c = b;
  return at + 1;
}

// The match runs a small automaton over the text, one pass whatever the
// pattern holds. Bit e of the state words stands for "the rest of the
// pattern from element e is to be matched here"; bit n (past the last
// element) for the pattern being used up. Per character, a table gives the
// elements that take it; the table is filled from the code for each match,
// so that a pattern costs no more than its code.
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
class Matcher {
 public:
  // Killfile patterns have at most 255 elements: four words.
  static constexpr size_t kTableWords = 4;

  // What the elements of a pattern are, besides the table: "*", "?" (any
  // character, and the end of the text), and sets with "^" (any character
  // but those the table's exclusions name).
  struct Masks {
    uint64_t* star;
    uint64_t* any;
    uint64_t* negated;
  };

  bool Match(std::string_view code, std::string_view text) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) word |= static_cast<uint32_t>(static_cast<unsigned char>(code[b])) << (8 * b);
    const size_t n = word & 0x7fffffffu;
    const bool trailingStar = (word >> 31) != 0;
    code.remove_prefix(4);
    const size_t words = (n + 1 + 63) / 64;
    if (words > kTableWords) {
      // Only a long pattern handed to WildcardMatch comes here.
      PlainTable table(words);
      std::vector<uint64_t> masks(3 * words, 0);
      const Masks m{masks.data(), masks.data() + words, masks.data() + 2 * words};
      Fill(code, table, m);
      return MatchWords(text, n, trailingStar, words, table, m);
    }
    // The rows of the last match are not cleared: a row counts only when
    // its stamp is this match's.
    if (++stamp_ == 0) {
      for (Row& r : rows_) r.stamp = 0;
      stamp_ = 1;
    }
    StampedTable table{rows_.data(), stamp_};
    std::array<uint64_t, 3 * kTableWords> masks{};
    const Masks m{masks.data(), masks.data() + words, masks.data() + 2 * words};
    Fill(code, table, m);
    return words == 1 ? MatchOneWord(text, n, trailingStar, table, m.star[0], m.any[0], m.negated[0])
                      : MatchWords(text, n, trailingStar, words, table, m);
  }

  // Per character, the elements that take it, and the "^" sets that
  // exclude it.
  struct Row {
    uint64_t takes[kTableWords];
    uint64_t excludes[kTableWords];
    uint32_t stamp;
  };
  struct StampedTable {
    Row* rows;
    uint32_t stamp;
    const uint64_t* Takes(unsigned char c) const { return Live(c) ? rows[c].takes : kNone; }
    const uint64_t* Excludes(unsigned char c) const { return Live(c) ? rows[c].excludes : kNone; }
    void Mark(unsigned c, size_t w, uint64_t bit) { Fresh(c).takes[w] |= bit; }
    void Exclude(unsigned c, size_t w, uint64_t bit) { Fresh(c).excludes[w] |= bit; }

   private:
    static constexpr uint64_t kNone[kTableWords] = {};
    bool Live(unsigned char c) const { return rows[c].stamp == stamp; }
    Row& Fresh(unsigned c) {
      Row& r = rows[c];
      if (r.stamp != stamp) {
        std::fill(r.takes, r.takes + kTableWords, 0);
        std::fill(r.excludes, r.excludes + kTableWords, 0);
        r.stamp = stamp;
      }
      return r;
    }
  };
  struct PlainTable {
    explicit PlainTable(size_t words) : stride(words), takes(256 * words, 0), excludes(256 * words, 0) {}
    const uint64_t* Takes(unsigned char c) const { return &takes[c * stride]; }
    const uint64_t* Excludes(unsigned char c) const { return &excludes[c * stride]; }
    void Mark(unsigned c, size_t w, uint64_t bit) { takes[c * stride + w] |= bit; }
    void Exclude(unsigned c, size_t w, uint64_t bit) { excludes[c * stride + w] |= bit; }
    size_t stride;
    std::vector<uint64_t> takes, excludes;
  };

  // The cost is that of the pattern's text: a set marks its members only,
  // and a "^" set is any character but its members.
  template <typename Table>
  static void Fill(std::string_view code, Table& table, const Masks& m) {
    size_t e = 0;
    for (size_t at = 0; at < code.size(); ++e) {
      Element el;
      at = NextElement(code, at, el);
      const size_t w = e / 64;
      const uint64_t bit = uint64_t{1} << (e % 64);
      switch (el.kind) {
        case kCodeStar:
          m.star[w] |= bit;
          break;
        case kCodeAny:
          m.any[w] |= bit;
          break;
        case kCodeSet:
          if (el.negate) {
            m.negated[w] |= bit;
            ForEachMember(el.body, [&](unsigned ch) { table.Exclude(ch, w, bit); });
          } else {
            ForEachMember(el.body, [&](unsigned ch) { table.Mark(ch, w, bit); });
          }
          break;
        default:
          table.Mark(el.c, w, bit);
          if (el.c >= 'a' && el.c <= 'z') table.Mark(el.c - 'a' + 'A', w, bit);
          if (el.c >= 'A' && el.c <= 'Z') table.Mark(el.c - 'A' + 'a', w, bit);
          break;
      }
    }
  }

  // The common case: a pattern of at most 63 elements in one word.
  template <typename Table>
  static bool MatchOneWord(std::string_view text, size_t n, bool trailingStar, const Table& table, uint64_t star,
                           uint64_t any, uint64_t negated) {
    const uint64_t endBit = uint64_t{1} << n;
    const uint64_t trailing = trailingStar ? uint64_t{1} << (n - 1) : 0;
    uint64_t fresh = 1;
    uint64_t taken = 0;
    const size_t len = text.size();
    for (size_t j = 0;; ++j) {
      const bool atEnd = j == len;
      // A "*" lets the rest start here (no "*" follows a "*", so one step
      // is the whole closure).
      fresh |= ((fresh | (atEnd ? 0 : taken)) & star) << 1;
      if ((fresh | taken) & trailing) return true;
      // "?" matches the end of the text; a set never does.
      if (atEnd) return (fresh & (endBit | any)) != 0;
      const uint64_t live = fresh | taken;
      if (live == 0) return false;
      const unsigned char c = static_cast<unsigned char>(text[j]);
      uint64_t takes = table.Takes(c)[0] | any;
      if (negated) takes |= negated & ~table.Excludes(c)[0];
      taken = live & star;
      fresh = (live & takes) << 1;
    }
  }

  // The same over several words, for long patterns.
  template <typename Table>
  static bool MatchWords(std::string_view text, size_t n, bool trailingStar, size_t W, const Table& table,
                         const Masks& m) {
    std::vector<uint64_t> state(4 * W, 0);
    uint64_t* fresh = state.data();
    uint64_t* taken = fresh + W;
    uint64_t* live = fresh + 2 * W;
    uint64_t* tmp = fresh + 3 * W;
    fresh[0] = 1;

    const size_t endWord = n / 64;
    const uint64_t endBit = uint64_t{1} << (n % 64);
    const size_t trailWord = n > 0 ? (n - 1) / 64 : 0;
    const uint64_t trailBit = trailingStar ? uint64_t{1} << ((n - 1) % 64) : 0;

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
      for (size_t w = 0; w < W; ++w) tmp[w] = (fresh[w] | (atEnd ? 0 : taken[w])) & m.star[w];
      shiftInto(tmp, fresh, true);
      if ((fresh[trailWord] | taken[trailWord]) & trailBit) return true;
      if (atEnd) {
        if (fresh[endWord] & endBit) return true;
        for (size_t w = 0; w < W; ++w)
          if (fresh[w] & m.any[w]) return true;
        return false;
      }
      uint64_t anyLive = 0;
      for (size_t w = 0; w < W; ++w) {
        live[w] = fresh[w] | taken[w];
        anyLive |= live[w];
      }
      if (anyLive == 0) return false;
      const unsigned char c = static_cast<unsigned char>(text[j]);
      const uint64_t* takes = table.Takes(c);
      const uint64_t* excludes = table.Excludes(c);
      for (size_t w = 0; w < W; ++w) {
        taken[w] = live[w] & m.star[w];
        tmp[w] = live[w] & (takes[w] | m.any[w] | (m.negated[w] & ~excludes[w]));
      }
      shiftInto(tmp, fresh, false);
    }
  }

 private:
  std::array<Row, 256> rows_{};
  uint32_t stamp_ = 0;
};

bool MatchCode(std::string_view code, std::string_view text) {
  static thread_local Matcher matcher;
  return matcher.Match(code, text);
}

// A pattern of up to 63 elements with its table built once (2 KB, 4 KB
// with "^" sets), which saves building it for every header line. A
// killfile keeps a few thousand patterns in this form (the ones read
// first), the rest as codes.
struct Expanded {
  uint64_t takes[256];
  std::unique_ptr<uint64_t[]> excludes;  // only with "^" sets
  uint64_t star = 0, any = 0, negated = 0;
  uint32_t n = 0;
  bool trailingStar = false;

  size_t Bytes() const { return sizeof(Expanded) + (excludes ? 256 * sizeof(uint64_t) : 0); }

  struct Table {
    const Expanded* e;
    const uint64_t* Takes(unsigned char c) const { return &e->takes[c]; }
    const uint64_t* Excludes(unsigned char c) const { return &e->excludes[c]; }
  };
};

std::unique_ptr<Expanded> Expand(std::string_view code) {
  uint32_t word = 0;
  for (int b = 0; b < 4; ++b) word |= static_cast<uint32_t>(static_cast<unsigned char>(code[b])) << (8 * b);
  const uint32_t n = word & 0x7fffffffu;
  if (n + 1 > 64) return nullptr;
  auto e = std::make_unique<Expanded>();
  e->n = n;
  e->trailingStar = (word >> 31) != 0;
  Matcher::PlainTable table(1);
  const Matcher::Masks m{&e->star, &e->any, &e->negated};
  Matcher::Fill(code.substr(4), table, m);
  std::copy(table.takes.begin(), table.takes.end(), e->takes);
  if (e->negated) {
    e->excludes = std::make_unique<uint64_t[]>(256);
    std::copy(table.excludes.begin(), table.excludes.end(), e->excludes.get());
  }
  return e;
}

bool MatchExpanded(const Expanded& e, std::string_view text) {
  return Matcher::MatchOneWord(text, e.n, e.trailingStar, Expanded::Table{&e}, e.star, e.any, e.negated);
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool LessNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(Lower(a[i]));
    const unsigned char y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// One line of the file as the profile functions see it: a section header
// (its name), a key and its value (trimmed, quotes still on), or nothing.
struct IniLine {
  enum Kind { kOther, kSection, kPair } kind = kOther;
  std::string_view name;
  std::string_view value;
};

IniLine ParseIniLine(std::string_view text) {
  IniLine p;
  std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';' || t.front() == '#') return p;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return p;
    p.kind = IniLine::kSection;
    p.name = Trim(t.substr(1, close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return p;
  p.kind = IniLine::kPair;
  p.name = key;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

// What a read gives for a value as written: one pair of quotes off, cut.
std::string_view ReadForm(std::string_view v, size_t maxLen) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v.substr(0, std::min(v.size(), maxLen));
}

// The killfile's text with where its sections are, indexed once by name,
// so that looking up a section is a search, not a walk through the file.
// Keys are found by walking the one section's lines: each section is read
// once.
class IniText {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct BadLine {
    uint32_t line;      // 1-based
    uint32_t section;   // the section it belongs to, or kNone
    bool nul;           // else a CR without LF
  };

  explicit IniText(std::string text) : text_(std::move(text)) {
    std::string_view all = text_;
    uint32_t lineNo = 0;
    size_t pos = 0;
    while (pos < all.size()) {
      ++lineNo;
      size_t nl = all.find('\n', pos);
      size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
      std::string_view line = all.substr(pos, next - pos);
      // Only a line that begins with "[" can be a header.
      size_t first = line.find_first_not_of(" \t\r\n\v\f");
      if (first != std::string_view::npos && line[first] == '[') {
        IniLine p = ParseIniLine(line);
        if (p.kind == IniLine::kSection) {
          if (!sections_.empty()) sections_.back().end = static_cast<uint32_t>(pos);
          sections_.push_back(Section{static_cast<uint32_t>(p.name.data() - all.data()),
                                      static_cast<uint32_t>(p.name.size()), static_cast<uint32_t>(next),
                                      static_cast<uint32_t>(all.size()), false});
        }
      }
      // A NUL byte ends the text for the reader's own programs, and a CR
      // without LF ends the line for some of them: the line does not mean
      // to them what it means here. (A CR that ends the file is harmless.)
      const bool nul = line.find('\0') != std::string_view::npos;
      bool bareCr = false;
      for (size_t cr = line.find('\r'); cr != std::string_view::npos && !bareCr; cr = line.find('\r', cr + 1))
        bareCr = cr + 1 < line.size() && line[cr + 1] != '\n';
      if (nul || bareCr) {
        const uint32_t section = sections_.empty() ? kNone : static_cast<uint32_t>(sections_.size() - 1);
        if (section != kNone) sections_[section].broken = true;
        bad_.push_back(BadLine{lineNo, section, nul});
      }
      pos = next;
    }
    byName_.resize(sections_.size());
    for (uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
    std::stable_sort(byName_.begin(), byName_.end(),
                     [this](uint32_t a, uint32_t b) { return LessNoCase(Name(a), Name(b)); });
  }

  const std::string& Text() const { return text_; }
  const std::vector<BadLine>& BadLines() const { return bad_; }
  std::string_view Name(uint32_t s) const { return std::string_view(text_).substr(sections_[s].nameBegin, sections_[s].nameLength); }
  bool Broken(uint32_t s) const { return sections_[s].broken; }

  // The first section of that name in the file, or kNone.
  uint32_t Find(std::string_view name) const {
    auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                               [this](uint32_t s, std::string_view n) { return LessNoCase(Name(s), n); });
    if (it == byName_.end() || !EqualNoCase(Name(*it), name)) return kNone;
    return *it;
  }

  // The value as written (trimmed, quotes on) of the first key of that name.
  bool Value(uint32_t s, std::string_view key, std::string_view* value) const {
    bool found = false;
    EachLine(s, [&](const IniLine& p) {
      if (found || p.kind != IniLine::kPair || !EqualNoCase(p.name, key)) return;
      *value = p.value;
      found = true;
    });
    return found;
  }

  std::string Get(uint32_t s, std::string_view key, std::string_view def, size_t maxLen) const {
    std::string_view value = def.substr(0, std::min(def.size(), maxLen));
    std::string_view v;
    if (s != kNone && Value(s, key, &v)) value = ReadForm(v, maxLen);
    return std::string(value);
  }

  // The values of prefix1, prefix2, ... up to the first missing or empty
  // one, in one walk through the section.
  std::vector<std::string_view> Numbered(uint32_t s, std::string_view prefix, size_t maxLen) const {
    std::vector<std::string_view> byNumber;  // [k - 1]
    std::vector<bool> seen;
    if (s == kNone) return byNumber;
    auto prefixed = [&](const IniLine& p) {
      return p.kind == IniLine::kPair && p.name.size() > prefix.size() &&
             EqualNoCase(p.name.substr(0, prefix.size()), prefix);
    };
    size_t pairs = 0;
    EachLine(s, [&](const IniLine& p) { pairs += prefixed(p); });
    byNumber.resize(pairs);
    seen.resize(pairs);
    EachLine(s, [&](const IniLine& p) {
      if (!prefixed(p)) return;
      // Exactly the digits of a number from 1 on, as "%d" writes it: the
      // key must be the one asked for.
      std::string_view digits = p.name.substr(prefix.size());
      if (digits[0] < '1' || digits[0] > '9' || digits.size() > 10) return;
      uint64_t k = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return;
        k = k * 10 + static_cast<uint64_t>(c - '0');
      }
      // A number past the count of such keys can never be reached without
      // a gap.
      if (k > pairs || seen[k - 1]) return;
      seen[k - 1] = true;
      byNumber[k - 1] = p.value;
    });
    size_t k = 0;
    while (k < pairs && seen[k] && !ReadForm(byNumber[k], maxLen).empty()) {
      byNumber[k] = ReadForm(byNumber[k], maxLen);
      ++k;
    }
    byNumber.resize(k);
    return byNumber;
  }

 private:
  struct Section {
    uint32_t nameBegin, nameLength;  // byte offsets of the name in the text
    uint32_t begin, end;             // and of the section's body
    bool broken;                     // a line of it holds a NUL or bare CR
  };

  template <typename Fn>
  void EachLine(uint32_t s, Fn fn) const {
    std::string_view all = text_;
    size_t pos = sections_[s].begin;
    const size_t end = sections_[s].end;
    while (pos < end) {
      size_t nl = all.find('\n', pos);
      size_t next = (nl == std::string_view::npos || nl >= end) ? end : nl + 1;
      fn(ParseIniLine(all.substr(pos, next - pos)));
      pos = next;
    }
  }

  std::string text_;
  std::vector<Section> sections_;  // in file order
  std::vector<uint32_t> byName_;   // section indexes by name, file order among equals
  std::vector<BadLine> bad_;
};

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern) {
  std::string code;
  Compile(pattern, code);
  return MatchCode(code, text);
}

std::string ReadValue(std::string_view fileText, std::string_view section, std::string_view key,
                      std::string_view def, size_t maxLen) {
  IniText ini{std::string(fileText)};
  return ini.Get(ini.Find(section), key, def, maxLen);
}

std::vector<std::string> ReadNumbered(std::string_view fileText, std::string_view section,
                                      std::string_view prefix, size_t maxLen) {
  IniText ini{std::string(fileText)};
  std::vector<std::string> out;
  for (std::string_view v : ini.Numbered(ini.Find(section), prefix, maxLen)) out.emplace_back(v);
  return out;
}

}  // namespace killfile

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

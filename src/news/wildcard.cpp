#include "news/wildcard.h"

#include <algorithm>
#include <array>
#include <vector>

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
    return words == 1 ? detail::MatchOneWord(text, n, trailingStar, table, m.star[0], m.any[0], m.negated[0])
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

}  // namespace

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

bool MatchCode(std::string_view code, std::string_view text) {
  static thread_local Matcher matcher;
  return matcher.Match(code, text);
}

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

bool WildcardMatch(std::string_view text, std::string_view pattern) {
  std::string code;
  Compile(pattern, code);
  return MatchCode(code, text);
}

}  // namespace killfile

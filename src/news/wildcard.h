// The killfile's wildcard patterns: compiled once into a compact byte code
// (a killfile may hold hundreds of thousands of them) and matched against
// whole header lines and group names. Pure functions over bytes; the
// killfile decides which patterns run on which lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace killfile {

// Whole-text wildcard match: "*", "?", "[set]" with ranges and "^", "\"
// escapes; plain letters compare without regard to case, set members
// exactly. Runs in time polynomial in the lengths (header lines come from
// the network).
bool WildcardMatch(std::string_view text, std::string_view pattern);

// Appends the code of pattern to out: four bytes with the number of
// elements and whether the last is a "*", then the elements.
void Compile(std::string_view pattern, std::string& out);

// Matches text against one code that Compile made.
bool MatchCode(std::string_view code, std::string_view text);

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
};

// Null for a pattern too long for the form.
std::unique_ptr<Expanded> Expand(std::string_view code);

// The matcher's inner loop, here so that a killfile's filters run it
// inline: they match every header line against every pattern.
//
// The match runs a small automaton over the text (wildcard.cpp says how):
// bit e of the state words stands for "the rest of the pattern from
// element e is to be matched here", bit n for the pattern being used up;
// per character, the table gives the elements that take it.
namespace detail {

// The common case: a pattern of at most 63 elements in one word.
template <typename Table>
inline bool MatchOneWord(std::string_view text, size_t n, bool trailingStar, const Table& table, uint64_t star,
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

}  // namespace detail

inline bool MatchExpanded(const Expanded& e, std::string_view text) {
  struct Rows {
    const Expanded* e;
    const uint64_t* Takes(unsigned char c) const { return &e->takes[c]; }
    const uint64_t* Excludes(unsigned char c) const { return &e->excludes[c]; }
  };
  return detail::MatchOneWord(text, e.n, e.trailingStar, Rows{&e}, e.star, e.any, e.negated);
}

}  // namespace killfile

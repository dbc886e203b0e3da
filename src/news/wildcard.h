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
bool MatchExpanded(const Expanded& e, std::string_view text);

}  // namespace killfile

// The killfile wildcard matcher against the plain recursive form of its
// rules, on short texts (the recursive form is exponential in the "*"s).
// Input: one control byte, then the text and the pattern split at the first
// NUL byte after the control byte (no NUL: the first half is the text).
// Control bit 0 pads the pattern past 64 elements, with "?", "x" or "[a-z]"
// by bits 1-2, so that long patterns run through the same comparison.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "news/killfile.h"
#include "news/wildcard.h"
#include "wildcard_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = rest.find('\0');
  std::string_view text;
  std::string pattern;
  if (cut == std::string_view::npos) {
    text = rest.substr(0, rest.size() / 2);
    pattern = std::string(rest.substr(rest.size() / 2));
  } else {
    text = rest.substr(0, cut);
    pattern = std::string(rest.substr(cut + 1));
  }
  if (control & 1) {
    static const char* const kPads[] = {"?", "x", "[a-z]", "?"};
    const char* pad = kPads[(control >> 1) & 3];
    for (int i = 0; i < 66; ++i) pattern += pad;
  }

  const bool got = killfile::WildcardMatch(text, pattern);

  size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  if (text.size() > 10 || stars > 5) return 0;
  if (got != wildref::Match(text, pattern)) std::abort();
  return 0;
}

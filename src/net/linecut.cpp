/*
 * Matches a terminator backwards across the seam between held and waiting bytes.
 */
#include "net/linecut.h"

#include <cstring>

namespace linecut {

bool EndsWithHeldTerminator(std::string_view held, std::string_view avail, size_t k, std::string_view term) {
  const size_t lastPos = held.size() + k;
  // Without this, lastPos - j could wrap below zero.
  if (lastPos + 1 < term.size()) return false;
  for (size_t j = 0; j < term.size(); ++j) {
    const size_t q = lastPos - j;
    // With 3 bytes held, q = 3 reads avail[0].
    const char c = q >= held.size() ? avail[q - held.size()] : held[q];
    if (c != term[term.size() - 1 - j]) return false;
  }
  return true;
}

}  // namespace linecut

#include "net/linecut.h"

#include <cstring>

namespace linecut {

namespace {

// Would the line end with the terminator if it took avail[0..k]? The first
// bytes of the terminator may already be held.
bool EndsWithTerminator(std::string_view held, std::string_view avail, size_t k, std::string_view term) {
  const size_t lastPos = held.size() + k;
  if (lastPos + 1 < term.size()) return false;
  for (size_t j = 0; j < term.size(); ++j) {
    const size_t q = lastPos - j;
    const char c = q >= held.size() ? avail[q - held.size()] : held[q];
    if (c != term[term.size() - 1 - j]) return false;
  }
  return true;
}

}  // namespace

Cut CutLine(std::string_view held, std::string_view terminator, ptrdiff_t limit, std::string_view avail) {
  Cut cut;
  if (limit <= static_cast<ptrdiff_t>(held.size())) {
    cut.complete = true;
    return cut;
  }
  const size_t room = static_cast<size_t>(limit) - held.size();
  const size_t want = avail.size() < room ? avail.size() : room;
  if (want == 0) return cut;
  if (terminator.empty()) {
    cut.take = 1;
    cut.complete = cut.terminated = true;
    return cut;
  }
  // A run at a time: memchr for the terminator's last byte, then a look at
  // the bytes before it, instead of a test after every byte.
  const char last = terminator.back();
  const char* base = avail.data();
  size_t k = 0;
  while (k < want) {
    const void* hit = std::memchr(base + k, last, want - k);
    if (!hit) break;
    k = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (EndsWithTerminator(held, avail, k, terminator)) {
      cut.take = k + 1;
      cut.complete = cut.terminated = true;
      return cut;
    }
    ++k;
  }
  cut.take = want;
  // Over-long: the rest comes as a line of its own.
  cut.complete = want == room;
  return cut;
}

}  // namespace linecut

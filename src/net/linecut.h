// Where a received line ends: a pure function over the bytes a line request
// already holds and the bytes waiting in the receive buffer. The stream
// socket's line request and the tests share it, so the rules that protocols
// observe (how over-long lines arrive in pieces, a terminator split between
// two reads) live in one place that can be checked without a socket.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace linecut {

struct Cut {
  // Bytes at the front of the waiting bytes that belong to this line.
  size_t take = 0;
  // The line (or piece) is over after them: it ends with the terminator, or
  // it has reached the limit.
  bool complete = false;
  // It ended with the terminator (false for a piece cut at the limit, and
  // while the line is not over).
  bool terminated = false;
};

// Would the line end with the terminator if it took avail[0..k], part of
// the terminator being held already? (The rare case, out of line.)
bool EndsWithHeldTerminator(std::string_view held, std::string_view avail, size_t k, std::string_view terminator);

// held: the line so far (bytes a request has already taken); avail: the
// bytes waiting. The line ends after the first byte that makes it end with
// terminator, or when it holds limit bytes (the request's size less the
// terminator and the zero written after the line), whichever comes first; a
// terminator whose first bytes are already held counts. An empty terminator
// ends every line after one byte. With no room at all (limit <= held), the
// line is over without taking anything.
//
// The result is the same as taking one byte at a time and looking at the end
// of the line after each, however the bytes are split between calls.
//
// Inline: the stream socket calls it once per line.
inline Cut CutLine(std::string_view held, std::string_view terminator, ptrdiff_t limit, std::string_view avail) {
  Cut cut;
  if (limit <= static_cast<ptrdiff_t>(held.size())) {
    cut.complete = true;
    return cut;
  }
  const size_t room = static_cast<size_t>(limit) - held.size();
  const size_t want = avail.size() < room ? avail.size() : room;
  if (want == 0) return cut;
  const size_t t = terminator.size();
  if (t == 0) {
    cut.take = 1;
    cut.complete = cut.terminated = true;
    return cut;
  }
  // A run at a time: memchr for the terminator's last byte, then a look at
  // the bytes before it, instead of a test after every byte.
  const char* term = terminator.data();
  const char* base = avail.data();
  const char* end = base + want;
  for (const char* p = base; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, term[t - 1], static_cast<size_t>(end - p)));
    if (!p) break;
    const size_t k = static_cast<size_t>(p - base);
    bool ends;
    if (k + 1 >= t) {
      // The usual case: the whole terminator among the waiting bytes.
      ends = t == 1 || (p[-1] == term[t - 2] && (t == 2 || std::memcmp(p + 1 - t, term, t - 2) == 0));
    } else {
      ends = EndsWithHeldTerminator(held, avail, k, terminator);
    }
    if (ends) {
      cut.take = k + 1;
      cut.complete = cut.terminated = true;
      return cut;
    }
  }
  cut.take = want;
  // Over-long: the rest comes as a line of its own.
  cut.complete = want == room;
  return cut;
}

}  // namespace linecut

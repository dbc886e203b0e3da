// Where a received line ends: a pure function over the bytes a line request
// already holds and the bytes waiting in the receive buffer. The stream
// socket's line request and the tests share it, so the rules that protocols
// observe (how over-long lines arrive in pieces, a terminator split between
// two reads) live in one place that can be checked without a socket.
#pragma once

#include <cstddef>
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
Cut CutLine(std::string_view held, std::string_view terminator, ptrdiff_t limit, std::string_view avail);

}  // namespace linecut

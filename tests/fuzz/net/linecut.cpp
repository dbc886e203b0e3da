// The line cutter over arbitrary streams, terminators, limits and ways of
// arriving. Checks that the pieces put back together give the stream, that
// no piece is longer than the limit, that a piece ends at the first
// terminator and only there, that a piece cut without one is exactly the
// limit long, and that how the bytes arrive changes nothing.
//
// Input: byte 0 = terminator length (low two bits) and arrival size (the
// rest), then the terminator, then one byte for the limit, then the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../unit/net/linecut_pieces.h"

namespace {

using linecut_test::Piece;

std::vector<Piece> CutAll(std::string_view stream, std::string_view term, size_t limit, size_t arrival) {
  bool broken = false;
  std::vector<Piece> pieces = linecut_test::CutArrivals(linecut_test::Arrivals(stream, arrival), term, limit, &broken);
  if (broken) __builtin_trap();
  return pieces;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const size_t termLength = static_cast<uint8_t>(in[0]) & 3;
  const size_t arrival = 1 + (static_cast<uint8_t>(in[0]) >> 2);
  in.remove_prefix(1);
  if (in.size() < termLength + 1) return 0;
  const std::string_view term = in.substr(0, termLength);
  in.remove_prefix(termLength);
  // At least one byte of room, or a request would never take anything.
  const size_t limit = 1 + static_cast<uint8_t>(in[0]) % 64;
  in.remove_prefix(1);
  const std::string_view stream = in;

  const std::vector<Piece> pieces = CutAll(stream, term, limit, arrival);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const bool last = i + 1 == pieces.size();
    if (p.bytes.size() > limit) __builtin_trap();
    if (p.bytes.empty()) __builtin_trap();
    if (p.terminated && !EndsWith(p.bytes, term)) __builtin_trap();
    // The line ends at the first terminator: no shorter start of it ends
    // with one.
    for (size_t n = 1; n < p.bytes.size(); ++n)
      if (EndsWith(std::string_view(p.bytes).substr(0, n), term)) __builtin_trap();
    // Cut without a terminator: full, unless it is the unfinished end.
    if (!p.terminated && !last && p.bytes.size() != limit) __builtin_trap();
    if (!p.terminated && last && EndsWith(p.bytes, term)) __builtin_trap();
    joined += p.bytes;
  }
  if (joined != stream) __builtin_trap();
  // However the bytes arrive, the lines are the same.
  if (CutAll(stream, term, limit, stream.size() + 1) != pieces) __builtin_trap();
  if (CutAll(stream, term, limit, 1) != pieces) __builtin_trap();
  return 0;
}

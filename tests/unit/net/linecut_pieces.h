// Runs the line cutter over a whole stream as line requests meet it: the
// stream arrives in the given pieces, and what a request holds carries over
// to the next arrival. Shared by the unit test and the fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/linecut.h"

namespace linecut_test {

struct Piece {
  std::string bytes;
  bool terminated;
  bool operator==(const Piece&) const = default;
};

// The pieces, in order; the last one may be an unfinished line. *broken is
// set when a result breaks the cutter's contract: more taken than waiting,
// a line not over with bytes left, terminated without being over.
inline std::vector<Piece> CutArrivals(const std::vector<std::string_view>& arrivals, std::string_view term,
                                      size_t limit, bool* broken) {
  std::vector<Piece> pieces;
  std::string held;
  for (std::string_view avail : arrivals) {
    for (;;) {
      linecut::Cut cut = linecut::CutLine(held, term, static_cast<ptrdiff_t>(limit), avail);
      if (cut.take > avail.size() || (cut.terminated && !cut.complete)) {
        *broken = true;
        return pieces;
      }
      held.append(avail.substr(0, cut.take));
      avail.remove_prefix(cut.take);
      if (!cut.complete) {
        if (!avail.empty()) *broken = true;
        break;
      }
      pieces.push_back({held, cut.terminated});
      held.clear();
      if (avail.empty()) break;
    }
  }
  if (!held.empty()) pieces.push_back({held, false});
  return pieces;
}

// The stream in arrivals of the given size (the last may be shorter).
inline std::vector<std::string_view> Arrivals(std::string_view stream, size_t size) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < stream.size(); at += size) out.push_back(stream.substr(at, size));
  return out;
}

}  // namespace linecut_test

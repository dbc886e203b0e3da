// The killfile wildcard rules written the plain recursive way, one rule per
// branch. Exponential in the number of "*"s, so only for short inputs: the
// tests and the fuzz target check the real matcher against it.
#pragma once

#include <string_view>

namespace wildref {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool Match(std::string_view t, std::string_view p) {
  size_t ti = 0;
  size_t pi = 0;
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      ++pi;
      if (pi == p.size()) return true;
      // With text left: every position up to the last character; with none,
      // only the end.
      if (ti == t.size()) return Match(t.substr(ti), p.substr(pi));
      for (; ti < t.size(); ++ti)
        if (Match(t.substr(ti), p.substr(pi))) return true;
      return false;
    }
    if (c == '?') {
      if (ti == t.size()) return true;
      ++ti;
      ++pi;
      continue;
    }
    if (c == '[') {
      if (ti == t.size()) return false;
      ++pi;
      bool negate = false;
      if (pi < p.size() && p[pi] == '^') {
        negate = true;
        ++pi;
      }
      const size_t first = pi;
      const unsigned char tc = static_cast<unsigned char>(t[ti]);
      bool in = false;
      while (pi < p.size() && p[pi] != ']') {
        if (p[pi] == '-') {
          const bool haveLow = pi > first;
          const unsigned char low = haveLow ? static_cast<unsigned char>(p[pi - 1]) : 0;
          ++pi;
          if (pi < p.size()) {
            if (haveLow && low <= tc && tc <= static_cast<unsigned char>(p[pi])) in = true;
            ++pi;
          }
        } else {
          if (static_cast<unsigned char>(p[pi]) == tc) in = true;
          ++pi;
        }
      }
      if (pi < p.size()) ++pi;
      if (in == negate) return false;
      ++ti;
      continue;
    }
    if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
    if (ti == t.size() || Lower(t[ti]) != Lower(c)) return false;
    ++ti;
    ++pi;
  }
  return ti == t.size();
}

}  // namespace wildref

#include "base/password.h"

bool IsScrambleKey(const std::string& key) {
  if (key.size() != 10) return false;
  for (char c : key)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

void DecodeStoredPassword(const std::string& stored, std::string& plain, const std::string& key) {
  const std::string& k = IsScrambleKey(key) ? key : std::string(kDefaultScrambleKey);
  if (stored.empty() || (stored[0] != '$' && stored[0] != '!')) {
    plain = stored;
    return;
  }
  // "$" keeps blanks as they are (it works on 33..126); "!" takes blanks in
  // (32..126).
  const int low = stored[0] == '$' ? 33 : 32;
  const int span = 127 - low;
  plain.assign(stored, 1, std::string::npos);
  for (size_t i = 0; i < plain.size(); ++i) {
    int c = static_cast<unsigned char>(plain[i]);
    if (c < low || c > 126) continue;
    int shift = static_cast<unsigned char>(k[i % 10]) - low;
    int r = c - shift;
    if (r < low) r += span;
    plain[i] = static_cast<char>(r);
  }
}

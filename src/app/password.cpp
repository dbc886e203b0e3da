/*
 * Fetches the scramble key afresh for each decode, so no copy is kept here.
 */
#include "app/password.h"

#include "app/Internet.h"

std::string ScrambleKey() { return HaveApp() ? App().ScrambleKey() : std::string(kDefaultScrambleKey); }

void DecodeStoredPassword(const std::string& stored, std::string& plain) {
  DecodeStoredPassword(stored, plain, ScrambleKey());
}

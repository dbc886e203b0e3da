#include "base/password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kKey = "ABCDEFGHIJ";

TEST(StoredPassword, Decoding) {
  struct Case {
    const char* name;
    std::string stored;
    std::string plain;
  } cases[] = {
      {"plain stays", "secret", "secret"},
      {"empty stays", "", ""},
      {"plain with blanks", " a b ", " a b "},
      {"only the marker $", "$", ""},
      {"only the marker !", "!", ""},
      // "$": c - (k - 33); 'A' shifts by 32, 'B' by 33, 'C' by 34.
      {"$ shifts", "$abc", "AAA"},
      {"$ wraps below 33", "$!", "_"},
      {"$ keeps blanks", "$ a", " @"},
      {"$ top of range", "$~", "^"},
      // "!": c - (k - 32); 'A' shifts by 33.
      {"! moves blanks", "! ", "^"},
      {"! top of range", "!~", "]"},
      {"! wraps below 32", "!!", "_"},
      {"key starts again at the eleventh", "$kkkkkkkkkkk", "KJIHGFEDCBK"},
      {"high bytes pass and count", "$\x80" "a", "\x80@"},
      {"high bytes pass in ! form", "!\xff" "a", "\xff?"},
      {"DEL and controls pass", "$\x7f\x01" "c", "\x7f\x01" "A"},
      {"marker only at the start", "a$b", "a$b"},
  };
  for (const Case& c : cases) {
    std::string plain = "stale";
    DecodeStoredPassword(c.stored, plain, kKey);
    EXPECT_EQ(plain, c.plain) << c.name;
    EXPECT_LE(plain.size(), c.stored.size()) << c.name;
  }
}

TEST(StoredPassword, EveryPrintableCharacterHasOneScrambledForm) {
  // Decoding maps each position's range onto itself one to one, so every
  // password the reader can store comes back distinct.
  for (char marker : {'$', '!'}) {
    int low = marker == '$' ? 33 : 32;
    for (size_t pos = 0; pos < 10; ++pos) {
      std::string seen;
      for (int c = low; c <= 126; ++c) {
        std::string stored(1, marker);
        stored += std::string(pos, 'A');
        stored += static_cast<char>(c);
        std::string plain;
        DecodeStoredPassword(stored, plain, kKey);
        char out = plain.back();
        EXPECT_GE(out, low);
        EXPECT_LE(out, 126);
        EXPECT_EQ(seen.find(out), std::string::npos) << marker << " pos " << pos << " c " << c;
        seen += out;
      }
    }
  }
}

TEST(StoredPassword, OnlyTenUpperCaseLettersAreAKey) {
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {
      {"ABCDEFGHIJ", true}, {kDefaultScrambleKey, true}, {"", false},         {"SHORT", false},
      {"abcdefghij", false}, {"ABCDEFGHIJK", false},      {"ABCDEFGHI[", false}, {"ABCDE GHIJ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsScrambleKey(c.key), c.valid) << c.key;
  // A key that is none decodes as the default does.
  std::string withBad, withDefault;
  DecodeStoredPassword("$Secret Word!", withBad, "SHORT");
  DecodeStoredPassword("$Secret Word!", withDefault, kDefaultScrambleKey);
  EXPECT_EQ(withBad, withDefault);
}

}  // namespace

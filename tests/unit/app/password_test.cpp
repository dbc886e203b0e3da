/*
 * Checks how a stored password is turned back into plain text and where the key for it comes from.
 * The first two tests pass a fixed key straight to the decoder, so they need no application. The
 * last one configures an application from a scratch settings file and compares decoding through it
 * with decoding under an explicit key.
 */
#include "app/password.h"

#include <gtest/gtest.h>

#include <string>

#include "app/Internet.h"
#include "unit/app/scratch.h"

namespace {

const std::string kKey = "ABCDEFGHIJ";

// Characters outside the marker's range pass unchanged but still use up a key letter: in "$ a" the
// blank takes 'A', so 'a' (97) shifts by 33 to '@' (64). A result below the range wraps by its
// size: "$!" gives 33 - 32 = 1, plus 94 is '_' (95).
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
    // Starts non-empty so that a decoder which appends, or leaves the output alone for empty
    // input, fails.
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
        // The filler only moves the tested character on to the key letter at pos.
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

TEST(StoredPassword, KeyFromSettings) {
  struct Case {
    const char* setting;  // nullptr: absent
    std::string key;
  } cases[] = {
      {nullptr, kDefaultScrambleKey},
      {"ABCDEFGHIJ", "ABCDEFGHIJ"},
      {"SHORT", kDefaultScrambleKey},
      {"abcdefghij", kDefaultScrambleKey},
      {"ABCDEFGHIJK", kDefaultScrambleKey},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string ini = "[Main]\n";
    if (c.setting) ini += std::string("Scramble Key=") + c.setting + "\n";
    dir.Put("HOLLIBAR.INI", ini);
    // Declared after dir, so it is destroyed before the scratch folder.
    CInternetApp app;
    app.Configure("", dir / "skylark");
    EXPECT_EQ(ScrambleKey(), c.key) << (c.setting ? c.setting : "(absent)");
    std::string viaApp, direct;
    DecodeStoredPassword("$Secret Word!", viaApp);
    DecodeStoredPassword("$Secret Word!", direct, c.key);
    EXPECT_EQ(viaApp, direct);
  }
  // Each pass destroyed its application, so the key falls back to the default.
  EXPECT_FALSE(HaveApp());
  EXPECT_EQ(ScrambleKey(), kDefaultScrambleKey);
  std::string k(kDefaultScrambleKey);
  ASSERT_EQ(k.size(), 10u);
  for (char ch : k) EXPECT_TRUE(ch >= 'A' && ch <= 'Z');
}

}  // namespace

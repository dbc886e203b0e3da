/*
 * Checks which Scramble Key settings replace the default key, and that decoding a stored password
 * without passing a key follows the configured application.
 */
#include "app/password.h"

#include <gtest/gtest.h>

#include <string>

#include "app/Internet.h"
#include "unit/base/scratch.h"

namespace {

TEST(StoredPassword, KeyFromSettings) {
  struct Case {
    const char* setting;  // nullptr: absent
    // Five letters, eleven letters or lower case all fall back to the default; ten capitals are
    // taken as they stand.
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
    CInternetApp app;
    app.Configure("", dir / "skylark");
    EXPECT_EQ(ScrambleKey(), c.key) << (c.setting ? c.setting : "(absent)");
    // The same key is what the protocols get through their settings.
    EXPECT_EQ(static_cast<const ISettings&>(app).ScrambleKey(), c.key) << (c.setting ? c.setting : "(absent)");
    std::string viaApp, direct;
    // Given no key, this call must still match the one handed c.key.
    DecodeStoredPassword("$Secret Word!", viaApp);
    DecodeStoredPassword("$Secret Word!", direct, c.key);
    EXPECT_EQ(viaApp, direct);
  }
  // Each pass destroyed its application at the closing brace, so the default key applies again.
  EXPECT_FALSE(HaveApp());
  EXPECT_EQ(ScrambleKey(), kDefaultScrambleKey);
  std::string k(kDefaultScrambleKey);
  ASSERT_EQ(k.size(), 10u);
  for (char ch : k) EXPECT_TRUE(ch >= 'A' && ch <= 'Z');
}

}  // namespace

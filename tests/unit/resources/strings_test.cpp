/*
 * Feeds string-table text and format strings to the resources functions and compares the results
 * with fixed expectations. The first test parses a table held in memory, the second looks up texts
 * built into the program, and the third compares the conversions of two format strings. They share
 * no state, so they can run in any order.
 */
#include "resources/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringTable, Parsing) {
  resources::StringTable t = resources::ParseStringTable(
      "# comment\n"
      "\n"
      "1 one\n"
      "2 two  \r\n"            // CR LF line end; trailing blanks belong to the text
      "3 a\\nb\\r\\tc\\\\d\\x\n"  // escapes; an unknown one stays
      "1 again\n"              // first text of a number wins
      "4\n"                    // no text: skipped
      "5  lead\n"              // one blank separates; the second belongs to the text
      " 6 indented\n"          // malformed: skipped
      "x7 letters\n"
      "8 " + std::string(300, 'z') + "\n"
      "9 last without line end");
  // Numbers 1, 2, 3, 5, 8 and 9 remain: the repeated 1 adds no entry, and 4, 6 and x7 are skipped.
  // The size is checked before any indexing, since [] on a standard map inserts missing keys.
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1], "one");
  EXPECT_EQ(t[2], "two  ");
  EXPECT_EQ(t[3], "a\nb\r\tc\\d\\x");
  EXPECT_EQ(t.count(4), 0u);
  EXPECT_EQ(t[5], " lead");
  EXPECT_EQ(t.count(6), 0u);
  // The 300 letters given for number 8 are cut to 255, and the line after it still parses.
  EXPECT_EQ(t[8], std::string(255, 'z'));
  EXPECT_EQ(t[9], "last without line end");
}

TEST(StringTable, BuiltinTexts) {
  struct Case {
    unsigned id;
    const char* text;
  } cases[] = {
      {104, "Windows sockets initialization failed."},
      {10055, "Winsock is out of buffer space"},
      {11004, "Name lookup - Valid name, no data record"},
      {12130, "Out of memory !!!"},
      {12202, "Connect completed at %s"},
      {12302, "Can't create socket."},
      {12403, "%ldcps"},
      {12503, "HollibarImport"},
      {12601, "Connect-Started-At:"},
      {12602, "Quillon: Internet Communications Module (%dbit version)\n"},
      {12613, "WS-Status: %s\n"},
  };
  for (const Case& c : cases) {
    const std::string* t = resources::BuiltinText(c.id);
    // An unknown number yields null, so the test must stop here before the pointer is
    // dereferenced.
    ASSERT_NE(t, nullptr) << c.id;
    EXPECT_EQ(*t, c.text);
  }
  EXPECT_EQ(resources::BuiltinText(12603), nullptr);
  EXPECT_EQ(resources::BuiltinText(0), nullptr);
  for (const auto& [id, text] : resources::BuiltinStrings()) {
    EXPECT_LE(text.size(), resources::kMaxTextLength) << id;
    EXPECT_FALSE(text.empty()) << id;
  }
}

TEST(StringTable, ConversionsDecideTranslations) {
  struct Case {
    const char* a;
    // The second text stands for a translation used with the first one's arguments. A differing
    // count, type or length modifier would make printf-style formatting misread them, while %%
    // consumes none.
    const char* b;
    bool same;
  } cases[] = {
      {"Connect completed at %s", "Verbindung um %s", true},
      {"%s", "%-20s", true},   // width and flags take no argument
      {"%d", "%i", true},
      {"100%% %s", "%s 100%%", true},
      {"no conversion", "keine", true},
      {"%s", "%d", false},
      {"%d", "%ld", false},
      {"%s %s", "%s", false},
      {"%s", "%s %s", false},
      {"%d", "%*d", false},    // '*' reads an argument of its own
      {"%s", "%n", false},
      {"%ld", "%lu", false},
      {"%s", "%", false},
  };
  for (const Case& c : cases) EXPECT_EQ(resources::SameConversions(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace

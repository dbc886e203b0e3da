// The killfile: the wildcard matcher against a table of its rules and
// against the plain recursive form of them over every short pattern; then
// killfiles in a scratch folder run through the calls the collector makes,
// with the warnings it logs, the sections read only when a group first
// needs them, filters shared by name, and the order of several sections.
#include "news/killfile.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/services.h"
#include "news/initext.h"
#include "news/wildcard.h"
#include "platform/profile.h"
#include "fuzz/news/wildcard_reference.h"

namespace {

using killfile::WildcardMatch;

TEST(WildcardMatch, FollowsTheRulesOfEachPatternElement) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } const cases[] = {
      // Plain characters: letters without regard to case, the whole text.
      {"comp.lang.c", "COMP.Lang.C", true},
      {"comp.lang.c", "comp.lang.cc", false},
      {"comp.lang.c", "comp.lang.", false},
      {"", "", true},
      {"", "a", false},
      {"Subject: *MAKE MONEY*", "Subject: make money fast", true},
      // Sets: ranges, exact case, "^", never the end of the text.
      {"comp.[a-c]*", "comp.binaries", true},
      {"comp.[a-c]*", "comp.lang", false},
      {"comp.[a-c]*", "comp.Binaries", false},
      {"[abc]", "B", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"x[^a]", "x", false},
      {"x[a-z]", "x", false},
      {"[a-c-e]", "d", true},  // the second range starts at "c"
      {"[-a]", "a", false},  // "-" first: no lower bound, and it takes the "a"
      {"[-a]", "-", false},
      {"[-ab]", "b", true},
      {"[^-a]", "a", true},
      {"[a-]x]", "]", false},  // "a" to "]" is empty; "x" is in; "]" after it ends the set
      {"[a-]x]", "x", true},
      {"[Z-]]", "]", true},  // the "]" after "-" belongs to the range
      {"[Z-]]", "\\", true},
      {"[Z-]]", "]]", false},
      {"[ab", "b", true},  // the set runs to the end of the pattern
      {"[]a", "a", false},  // "[]" is an empty set
      {"[^]a", "xa", true},
      {"[\\]", "\\", true},  // no escapes inside a set
      // "?": any one character, and the end of the text makes the match.
      {"comp.?", "comp.x", true},
      {"comp.?", "comp.", true},
      {"comp.?", "comp.xy", false},
      {"?x", "", true},
      {"a?bc", "a", true},
      {"a?bc", "ab", false},
      // "\": the next character as it is; at the end, itself.
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a\\?", "a", false},
      {"\\A", "a", true},
      {"ab\\", "ab\\", true},
      {"ab\\", "ab", false},
      // "*": the rest at each position up to the last character; at the end
      // of the text, the rest against the empty text only.
      {"*", "", true},
      {"a*", "a", true},
      {"*b", "aab", true},
      {"*b", "b", true},
      {"*b", "aba", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxcyyb", false},
      {"**b", "ab", true},
      {"*?", "", true},
      {"*?x", "", true},
      {"*?x", "ab", false},  // the rest is never tried at the end of the text
      {"a*?x", "a", true},
      {"a*?x", "ab", false},
      {"*[ab]", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << "pattern '" << c.pattern << "' text '" << c.text << "'";
    EXPECT_EQ(wildref::Match(c.text, c.pattern), c.match) << "reference, pattern '" << c.pattern << "'";
  }
}

// Every pattern of up to four elements from an alphabet that holds each
// special character, against every text of up to three characters.
TEST(WildcardMatch, AgreesWithTheRecursiveRulesOnEveryShortPattern) {
  const std::string patternChars = "aB*?[]-^\\";
  const std::string textChars = "abA]";
  std::vector<std::string> patterns{""};
  for (size_t len = 0, from = 0; len < 4; ++len) {
    const size_t to = patterns.size();
    for (size_t i = from; i < to; ++i)
      for (char c : patternChars) patterns.push_back(patterns[i] + c);
    from = to;
  }
  std::vector<std::string> texts{""};
  for (size_t len = 0, from = 0; len < 3; ++len) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i)
      for (char c : textChars) texts.push_back(texts[i] + c);
    from = to;
  }
  int mismatches = 0;
  for (const std::string& p : patterns)
    for (const std::string& t : texts)
      if (WildcardMatch(t, p) != wildref::Match(t, p) && ++mismatches <= 10)
        ADD_FAILURE() << "pattern '" << p << "' text '" << t << "'";
  EXPECT_EQ(mismatches, 0);
}

// Patterns of more than 64 elements, around the word boundaries of the
// matcher's state.
TEST(WildcardMatch, LongPatternsAgreeWithTheRecursiveRules) {
  for (size_t n : {62u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    const std::string text(n, 'a');
    struct Case {
      std::string pattern;
      std::string text;
    } const cases[] = {
        {std::string(n, 'A'), text},
        {std::string(n, 'a'), text + "b"},
        {std::string(n - 1, 'a') + "*", text},
        {"*" + std::string(n - 1, 'a'), text},
        {"*" + std::string(n, 'a'), text},
        {std::string(n + 5, '?'), text},
        {std::string(n, '?') + "x", text},
        {std::string(n / 2, 'a') + "*" + std::string(n / 2, '?') + "b", text + "b"},
        {std::string(n, 'a') + "[b]", text},
        {"a*" + std::string(n - 2, '?') + "*?x", text},
    };
    for (const Case& c : cases)
      EXPECT_EQ(WildcardMatch(c.text, c.pattern), wildref::Match(c.text, c.pattern))
          << "length " << n << " pattern '" << c.pattern << "'";
  }
}

// Header lines come from the network; the recursive form would take
// forever here.
TEST(WildcardMatch, ManyStarsAgainstALongLineFinish) {
  const std::string line(4000, 'a');
  EXPECT_FALSE(WildcardMatch(line, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(WildcardMatch(line + "b", "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(WildcardMatch(line, "*a*a*a*a*a*a*a*a*?"));
}

// Keeps what is logged, formatted.
class RecordingLog : public IEventLog {
 public:
  void LogV(const char*, int, int level, int, unsigned messageId, va_list) override {
    lines.push_back("#" + std::to_string(messageId));
    levels.push_back(level);
  }
  void LogTextV(const char*, int, int level, int, const char* format, va_list args) override {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    lines.push_back(buffer);
    levels.push_back(level);
  }
  int FormatMessageTextV(char* buffer, unsigned, va_list) override {
    buffer[0] = '\0';
    return 0;
  }
  std::vector<std::string> lines;
  std::vector<int> levels;
};

class KillfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_killfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/killfile.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text) {
    // A new file each time, so that the profile reader sees the change
    // even within one clock tick.
    std::filesystem::remove(path_);
    std::ofstream(path_, std::ios::binary) << text;
  }

  // One article in group: its header lines, then the verdict.
  int Article(std::string_view group, const std::vector<std::string>& lines) {
    kill_.BeginArticle(group);
    for (const std::string& l : lines) kill_.CheckHeader(group, l);
    return kill_.Decide(group);
  }

  std::string dir_;
  std::string path_;
  RecordingLog log_;
  CKillfile kill_{&log_};
};

const char kSpamKillfile[] =
    "[Group1]\r\n"
    "GroupPattern=comp.*\r\n"
    "Action=KILL\r\n"
    "Pattern1=spam\r\n"
    "\r\n"
    "[spam]\r\n"
    "Filter1=Subject: *MAKE MONEY*\r\n";

TEST_F(KillfileTest, AFilterPatternPicksOutTheArticlesOfTheGroupsItsSectionNames) {
  Write(kSpamKillfile);
  ASSERT_TRUE(kill_.Load(path_));
  EXPECT_TRUE(kill_.SelectGroup("comp.lang.c"));
  EXPECT_EQ(Article("comp.lang.c", {"From: someone", "Subject: make money fast", "Lines: 3"}), killfile::kKill);
  EXPECT_EQ(Article("comp.lang.c", {"From: someone", "Subject: a question", "Lines: 3"}), killfile::kNoDecision);
  // The match is of the whole line.
  EXPECT_EQ(Article("comp.lang.c", {"Re: Subject: make money fast"}), killfile::kNoDecision);

  EXPECT_FALSE(kill_.SelectGroup("alt.test"));
  EXPECT_EQ(Article("alt.test", {"Subject: make money fast"}), killfile::kNoDecision);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(KillfileTest, AFilterMatchesOnlyWhenAllItsPatternsMatchedLinesOfTheArticle) {
  Write(
      "[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=offers\n"
      "[offers]\nFilter1=From: *sales*\nFilter2=Subject: *offer*\n");
  ASSERT_TRUE(kill_.Load(path_));
  ASSERT_TRUE(kill_.SelectGroup("misc.forsale"));
  EXPECT_EQ(Article("misc.forsale", {"From: sales@example.com", "Subject: special offer"}), killfile::kKill);
  EXPECT_EQ(Article("misc.forsale", {"Subject: special offer", "X: y", "From: Sales dept"}), killfile::kKill);
  // Each article starts afresh.
  EXPECT_EQ(Article("misc.forsale", {"From: sales@example.com"}), killfile::kNoDecision);
  EXPECT_EQ(Article("misc.forsale", {"Subject: special offer"}), killfile::kNoDecision);
}

TEST_F(KillfileTest, LineCountsDecideAgainstTheSectionsThreshold) {
  struct Case {
    const char* settings;
    std::vector<std::string> lines;
    int verdict;
  } const cases[] = {
      {"Lines=100\nLinesMode=MORE\nAction=HEADER\n", {"Lines: 100"}, killfile::kNoDecision},
      {"Lines=100\nLinesMode=MORE\nAction=HEADER\n", {"Lines: 101"}, killfile::kHeader},
      {"Lines=100\nLinesMode=more\nAction=HEADER\n", {"Lines: 5000"}, killfile::kHeader},
      {"Lines=100\nLinesMode=MORE\nAction=HEADER\n", {}, killfile::kNoDecision},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Lines: 2"}, killfile::kKill},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Lines: 3"}, killfile::kNoDecision},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Subject: no count"}, killfile::kKill},
      // Only "Lines: " with one blank, and the first count counts.
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Lines:10"}, killfile::kKill},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"lines: 10"}, killfile::kKill},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Lines: 10", "Lines: 1"}, killfile::kNoDecision},
      {"Lines=3\nLinesMode=LESS\nAction=KILL\n", {"Lines: 0", "Lines: 10"}, killfile::kNoDecision},
      // The line test switched off.
      {"Lines=3\nLinesMode=DISABLED\nAction=KILL\n", {"Lines: 1"}, killfile::kNoDecision},
      {"Lines=3\nLinesMode=disabled\nAction=KILL\n", {"Lines: 1"}, killfile::kNoDecision},
      {"Lines=3\nAction=KILL\n", {"Lines: 1"}, killfile::kNoDecision},
      {"Lines=0\nLinesMode=LESS\nAction=KILL\n", {"Lines: 1"}, killfile::kNoDecision},
      {"Lines=3\nLinesMode=few\nAction=KILL\n", {"Lines: 1"}, killfile::kNoDecision},
  };
  for (const Case& c : cases) {
    Write(std::string("[Group1]\nGroupPattern=*\n") + c.settings);
    CKillfile kill(nullptr);
    ASSERT_TRUE(kill.Load(path_));
    ASSERT_TRUE(kill.SelectGroup("g"));
    kill.BeginArticle("g");
    for (const std::string& l : c.lines) kill.CheckHeader("g", l);
    EXPECT_EQ(kill.Decide("g"), c.verdict) << c.settings << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST_F(KillfileTest, AFiltersOwnLineConditionMustHoldWithItsPatterns) {
  Write(
      "[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=short\n"
      "[short]\nLines=5\nLinesMode=LESS\nFilter1=Subject: *me too*\n");
  ASSERT_TRUE(kill_.Load(path_));
  ASSERT_TRUE(kill_.SelectGroup("g"));
  EXPECT_EQ(Article("g", {"Subject: me too", "Lines: 2"}), killfile::kKill);
  EXPECT_EQ(Article("g", {"Lines: 2", "Subject: me too"}), killfile::kKill);
  EXPECT_EQ(Article("g", {"Subject: me too"}), killfile::kKill);  // no count: 0
  EXPECT_EQ(Article("g", {"Subject: me too", "Lines: 40"}), killfile::kNoDecision);
  EXPECT_EQ(Article("g", {"Subject: other", "Lines: 2"}), killfile::kNoDecision);
}

TEST_F(KillfileTest, UnknownSettingsAreLoggedWhenTheSectionIsLoadedAndGiveWayToDefaults) {
  Write(
      "[Group1]\nGroupPattern=comp.*\nAction=Drop\nLines=3\nLinesMode=few\nPattern1=any\n"
      "[any]\nLines=2\nLinesMode=sideways\nFilter1=Subject: *\n"
      "[Group2]\nGroupPattern=alt.*\nAction=kill\nLines=4\nLinesMode=disabled\n");
  ASSERT_TRUE(kill_.Load(path_));
  EXPECT_TRUE(log_.lines.empty());  // nothing is read at Load but the patterns

  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  const std::vector<std::string> expected = {
      "Bad killfile setting [Group1]Type=DROP, HEADER assumed",
      "Invalid killfile setting [Group1]LinesMode=FEW",
      "Invalid killfile setting [any]LinesMode=SIDEWAYS",
  };
  EXPECT_EQ(log_.lines, expected);
  EXPECT_EQ(log_.levels, std::vector<int>(3, kLogError));
  // HEADER, no line test (an article of 1 line is not picked out by it), and
  // the filter without its line condition.
  EXPECT_EQ(Article("comp.lang.c", {"Lines: 1"}), killfile::kNoDecision);
  EXPECT_EQ(Article("comp.lang.c", {"Lines: 1", "Subject: x"}), killfile::kHeader);

  // A section is loaded once; "disabled" and a known action need no word.
  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  ASSERT_TRUE(kill_.SelectGroup("alt.test"));
  EXPECT_EQ(log_.lines, expected);
}

TEST_F(KillfileTest, EnabledDecidesWhetherTheFirstMatchingSectionAppliesToTheGroup) {
  struct Case {
    const char* enabled;  // null: no Enabled key
    bool applies;
  } const cases[] = {
      {nullptr, true}, {"YES", true}, {"yes", true}, {"1", true}, {"12", true},
      {"NO", false},   {"no", false}, {"0", false},  {"000", false},
  };
  for (const Case& c : cases) {
    std::string text = "[Group1]\nGroupPattern=comp.*\nAction=KILL\nPattern1=all\n";
    if (c.enabled) text += std::string("Enabled=") + c.enabled + "\n";
    text += "[Group2]\nGroupPattern=*\nAction=KEEP\nPattern1=all\n[all]\nFilter1=*\n";
    Write(text);
    CKillfile kill(nullptr);
    ASSERT_TRUE(kill.Load(path_));
    EXPECT_EQ(kill.SelectGroup("comp.lang.c"), c.applies) << (c.enabled ? c.enabled : "(none)");
    kill.BeginArticle("comp.lang.c");
    kill.CheckHeader("comp.lang.c", "Subject: x");
    // A disabled section no longer matches: the next one decides.
    EXPECT_EQ(kill.Decide("comp.lang.c"), c.applies ? killfile::kKill : killfile::kKeep)
        << (c.enabled ? c.enabled : "(none)");
  }
}

TEST_F(KillfileTest, TheFirstMatchingSectionWithADecisionWins) {
  Write(
      "[Group1]\nGroupPattern=comp.*\nAction=KILL\nPattern1=spam\n"
      "[Group2]\nGroupPattern=*\nAction=KEEP\nPattern1=friends\n"
      "[spam]\nFilter1=Subject: *money*\n"
      "[friends]\nFilter1=From: *friend*\n");
  ASSERT_TRUE(kill_.Load(path_));
  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  EXPECT_EQ(Article("comp.lang.c", {"From: a friend", "Subject: money"}), killfile::kKill);
  EXPECT_EQ(Article("comp.lang.c", {"From: a friend", "Subject: hello"}), killfile::kKeep);
  EXPECT_EQ(Article("comp.lang.c", {"From: a stranger", "Subject: hello"}), killfile::kNoDecision);
  // In a group only the second section matches.
  ASSERT_TRUE(kill_.SelectGroup("alt.test"));
  EXPECT_EQ(Article("alt.test", {"From: a friend", "Subject: money"}), killfile::kKeep);
  EXPECT_EQ(Article("alt.test", {"From: a stranger", "Subject: money"}), killfile::kNoDecision);
}

TEST_F(KillfileTest, SectionDetailsAreReadWhenAGroupFirstNeedsThem) {
  Write(
      "[Group1]\nGroupPattern=comp.*\nAction=KEEP\nPattern1=one\n"
      "[Group2]\nGroupPattern=alt.*\nAction=KEEP\nPattern1=one\n"
      "[one]\nFilter1=Subject: one\n");
  ASSERT_TRUE(kill_.Load(path_));
  // Changed after Load: the details are read now, the group patterns were
  // read at Load.
  Write(
      "[Group1]\nGroupPattern=misc.*\nAction=KILL\nPattern1=two\n"
      "[Group2]\nGroupPattern=alt.*\nAction=HEADER\nPattern1=two\n"
      "[two]\nFilter1=Subject: two\n");
  EXPECT_FALSE(kill_.SelectGroup("misc.test"));
  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  EXPECT_EQ(Article("comp.lang.c", {"Subject: two"}), killfile::kKill);
  EXPECT_EQ(Article("comp.lang.c", {"Subject: one"}), killfile::kNoDecision);

  // A loaded section is not read again; one loaded later sees the file as
  // it is then, but a filter already read is shared, not read again.
  Write(
      "[Group1]\nGroupPattern=misc.*\nAction=KEEP\nPattern1=three\n"
      "[Group2]\nGroupPattern=alt.*\nAction=HEADER\nPattern1=two\nPattern2=three\n"
      "[two]\nFilter1=Subject: changed\n"
      "[three]\nFilter1=Subject: three\n");
  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  EXPECT_EQ(Article("comp.lang.c", {"Subject: two"}), killfile::kKill);
  EXPECT_EQ(Article("comp.lang.c", {"Subject: three"}), killfile::kNoDecision);
  ASSERT_TRUE(kill_.SelectGroup("alt.test"));
  EXPECT_EQ(Article("alt.test", {"Subject: two"}), killfile::kHeader);
  EXPECT_EQ(Article("alt.test", {"Subject: changed"}), killfile::kNoDecision);
  EXPECT_EQ(Article("alt.test", {"Subject: three"}), killfile::kHeader);
}

TEST_F(KillfileTest, AFilterNamedByTwoMatchingSectionsServesBoth) {
  // Both sections match and name the same filter (in another case): reset
  // and checked by both, it still says what the article held.
  Write(
      "[Group1]\nGroupPattern=comp.*\nAction=HEADER\nLines=10\nLinesMode=MORE\nPattern1=Spam\n"
      "[Group2]\nGroupPattern=*\nAction=KILL\nPattern1=SPAM\n"
      "[spam]\nFilter1=Subject: *money*\nFilter2=From: *\n");
  ASSERT_TRUE(kill_.Load(path_));
  ASSERT_TRUE(kill_.SelectGroup("comp.lang.c"));
  EXPECT_EQ(Article("comp.lang.c", {"From: x", "Subject: money", "Lines: 5"}), killfile::kHeader);
  EXPECT_EQ(Article("comp.lang.c", {"From: x", "Lines: 50"}), killfile::kHeader);
  EXPECT_EQ(Article("comp.lang.c", {"From: x", "Lines: 5"}), killfile::kNoDecision);
}

TEST_F(KillfileTest, SectionsAndTheirPatternsEndAtTheFirstGap) {
  struct Case {
    const char* text;
    const char* group;
    bool applies;
    int verdict;
  } const cases[] = {
      // Group3 is never reached.
      {"[Group1]\nGroupPattern=a\n[Group3]\nGroupPattern=*\nAction=KILL\nPattern1=all\n[all]\nFilter1=*\n", "b",
       false, killfile::kNoDecision},
      {"[Group1]\nGroupPattern=\n[Group2]\nGroupPattern=*\nAction=KILL\nPattern1=all\n[all]\nFilter1=*\n", "b", false,
       killfile::kNoDecision},
      {"[Group2]\nGroupPattern=*\nAction=KILL\nPattern1=all\n[all]\nFilter1=*\n", "b", false, killfile::kNoDecision},
      // Pattern2 after an empty Pattern1, Filter2 after a missing Filter1.
      {"[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=\nPattern2=all\n[all]\nFilter1=*\n", "b", true,
       killfile::kNoDecision},
      {"[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=all\n[all]\nFilter2=*\n", "b", true, killfile::kNoDecision},
      // A filter section without patterns is passed over, the next is used.
      {"[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=none\nPattern2=all\n[none]\nLines=2\n[all]\nFilter1=*\n", "b",
       true, killfile::kKill},
      // Quotes come off values; names and keys in any case.
      {"[group1]\ngrouppattern=\"b\"\naction=\"kill\"\npattern1=ALL\n[All]\nFILTER1=*\n", "B", true, killfile::kKill},
  };
  for (const Case& c : cases) {
    Write(c.text);
    CKillfile kill(nullptr);
    ASSERT_TRUE(kill.Load(path_));
    EXPECT_EQ(kill.SelectGroup(c.group), c.applies) << c.text;
    kill.BeginArticle(c.group);
    kill.CheckHeader(c.group, "Subject: x");
    EXPECT_EQ(kill.Decide(c.group), c.verdict) << c.text;
  }
}

// The setting names a killfile the run cannot use: it says so, and the
// groups are collected by their modes alone.
TEST_F(KillfileTest, WithoutAKillfileNoGroupIsFiltered) {
  const std::string absent = dir_ + "/absent.ini";
  struct Case {
    std::string path;
    std::string logged;
  } const cases[] = {
      {absent, "Killfile " + absent + " is missing: articles are collected unfiltered"},
      {dir_ + "/no/such/dir.ini", "Killfile " + dir_ + "/no/such/dir.ini is missing: articles are collected unfiltered"},
      {dir_, "Killfile " + dir_ + " cannot be read (not a regular file, or too large): articles are collected unfiltered"},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    CKillfile kill(&log);
    EXPECT_FALSE(kill.Load(c.path)) << c.path;
    EXPECT_EQ(log.lines, std::vector<std::string>{c.logged});
    EXPECT_FALSE(kill.SelectGroup("comp.lang.c"));
    kill.BeginArticle("comp.lang.c");
    kill.CheckHeader("comp.lang.c", "Subject: x");
    EXPECT_EQ(kill.Decide("comp.lang.c"), killfile::kNoDecision);
  }
}

// A NUL byte ends a line early for the reader's own programs, and a CR
// without LF splits it in two for some: such a line does not say what it
// seems to. The section holding it is not used at all (using the rest of
// a filter would kill more than the user asked for), and Load says so.
TEST_F(KillfileTest, LinesWithNulBytesOrBareCrsTakeTheirSectionOutOfUse) {
  using namespace std::string_literals;
  const std::string path = path_;
  struct Case {
    std::string text;
    std::vector<std::string> logged;
    std::string group;
    bool applies;
    std::vector<std::string> article;
    int verdict;
  } const cases[] = {
      // One pattern of a filter cut by a NUL: the filter alone would match
      // every article from sales.
      {"[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=f\n[f]\nFilter1=From: *sales*\nFilter2=Subject: *of\0fer*\n"s,
       {"Killfile " + path + " line 7 holds a NUL byte: section [f] is not used"},
       "misc.test", true, {"From: sales", "Subject: hello"}, killfile::kNoDecision},
      // A group section with a bare CR: the next section applies.
      {"[Group1]\r\nGroupPattern=comp.*\r\nAction=KILL\rPattern1=all\r\n"
       "[Group2]\r\nGroupPattern=*\r\nAction=KEEP\r\nPattern1=all\r\n[all]\r\nFilter1=*\r\n",
       {"Killfile " + path + " line 3 holds a CR without LF: section [Group1] is not used"},
       "comp.lang.c", true, {"Subject: x"}, killfile::kKeep},
      // In the header line itself; and before any section.
      {"x=\0\n[Group1]\rjunk\nGroupPattern=*\nAction=KILL\nPattern1=all\n[all]\nFilter1=*\n"s,
       {"Killfile " + path + " line 1 holds a NUL byte: the line is not used",
        "Killfile " + path + " line 2 holds a CR without LF: section [Group1] is not used"},
       "misc.test", false, {"Subject: x"}, killfile::kNoDecision},
      // A section name that is itself damaged is logged in a printable form.
      {"[Group1]\nGroupPattern=*\nAction=KILL\nPattern1=all\n[al\0l]\n[all]\nFilter1=*\n"s,
       {"Killfile " + path + " line 5 holds a NUL byte: section [al?l] is not used"},
       "misc.test", true, {"Subject: x"}, killfile::kKill},
  };
  for (const Case& c : cases) {
    Write(c.text);
    RecordingLog log;
    CKillfile kill(&log);
    EXPECT_FALSE(kill.Load(path_)) << c.text;
    EXPECT_EQ(log.lines, c.logged);
    EXPECT_EQ(kill.SelectGroup(c.group), c.applies) << c.text;
    kill.BeginArticle(c.group);
    for (const std::string& l : c.article) kill.CheckHeader(c.group, l);
    EXPECT_EQ(kill.Decide(c.group), c.verdict) << c.text;
    // Nothing is logged twice when the sections are read.
    EXPECT_EQ(log.lines, c.logged);
  }

  // A damaged file cannot flood the event log.
  std::string text = "[Group1]\nGroupPattern=*\n";
  for (int i = 0; i < 500; ++i) text += "Filter" + std::to_string(i + 1) + "=a\rb\n";
  Write(text);
  RecordingLog log;
  CKillfile kill(&log);
  EXPECT_FALSE(kill.Load(path_));
  ASSERT_EQ(log.lines.size(), 11u);
  EXPECT_EQ(log.lines.back(), "Killfile " + path + ": 490 more lines hold NUL bytes or CRs without LF");
}

// The killfile indexes its text itself: every value must read as the
// profile functions read it.
TEST_F(KillfileTest, ValuesReadAsTheProfileFunctionsReadThem) {
  const std::string text =
      "; comment\n"
      "GroupPattern=before any section\n"
      "[Group1]\n"
      "GroupPattern = \"quoted value\" \n"
      "Action=KILL\n"
      "action=KEEP\n"
      "  Pattern1\t=\tone\r\n"
      "Pattern2=\"\"\n"
      "Pattern3=three\n"
      "[ group1 ]\n"
      "Action=HEADER\n"
      "Extra=dup section\n"
      "[spam\n"
      "Inside=unclosed header\n"
      "[f]junk after\n"
      "Filter2=two\n"
      "filter1=one\n"
      "Filter01=zero one\n"
      "FILTER3=\"\"three\"\"\n"
      "Filter3=again\n"
      "Filter5=five\n"
      "#Filter4=commented\n"
      "[empty]\n"
      "[Long]\n"
      "Filter1=" + std::string(300, 'x') + "\n"
      "Filter2=\"\n"
      "Filter3=\"x\n";
  Write(text);
  const char* const sections[] = {"Group1", "GROUP1", "group1 ", "spam", "f", "F", "empty", "Long", "absent", ""};
  const char* const keys[] = {"GroupPattern", "Action", "Pattern1", "Pattern2", "Extra", "Inside",
                              "Filter1",      "Filter01", "Filter3", "Filter4", "filter5", ""};
  for (const char* s : sections) {
    for (const char* k : keys) {
      for (size_t limit : {size_t{4}, size_t{255}, platform::kProfileReadLimit}) {
        EXPECT_EQ(killfile::ReadValue(text, s, k, "dflt", limit), platform::GetProfileString(path_, s, k, "dflt", limit))
            << "[" << s << "]" << k << " " << limit;
      }
    }
    for (const char* prefix : {"Filter", "Pattern", "filter"}) {
      std::vector<std::string> expected;
      for (int n = 1;; ++n) {
        std::string v = platform::GetProfileString(path_, s, prefix + std::to_string(n), "", 255);
        if (v.empty()) break;
        expected.push_back(v);
      }
      EXPECT_EQ(killfile::ReadNumbered(text, s, prefix, 255), expected) << "[" << s << "]" << prefix;
    }
  }
  // The table is not trivially empty.
  EXPECT_EQ(killfile::ReadNumbered(text, "f", "Filter", 255),
            (std::vector<std::string>{"one", "two", "\"three\""}));
  EXPECT_EQ(killfile::ReadValue(text, "group1", "Action", "", 255), "KILL");
}

// Many sections and long filters load and decide as a few do (their speed
// and memory are measured in bench/killfile). The long filter is past the
// number of patterns kept with built tables, so both forms must match.
TEST_F(KillfileTest, ThousandsOfSectionsAndPatterns) {
  std::string text;
  const int groups = 20000;
  const int patterns = 5000;
  for (int n = 1; n <= groups; ++n) {
    text += "[Group" + std::to_string(n) + "]\nGroupPattern=g" + std::to_string(n) + ".*\nAction=KILL\n";
    text += "Pattern1=f" + std::to_string(n % 100) + "\n";
  }
  // The last section also names one long filter, many times over.
  for (int k = 2; k <= 1000; ++k) text += "Pattern" + std::to_string(k) + "=long\n";
  for (int f = 0; f < 100; ++f) text += "[f" + std::to_string(f) + "]\nFilter1=Subject: f" + std::to_string(f) + "\n";
  text += "[long]\n";
  for (int k = 1; k <= patterns; ++k) text += "Filter" + std::to_string(k) + "=* " + std::to_string(k) + " *\n";
  Write(text);
  ASSERT_TRUE(kill_.Load(path_));
  const std::string last = "g" + std::to_string(groups) + ".x";
  ASSERT_TRUE(kill_.SelectGroup(last));
  EXPECT_FALSE(kill_.SelectGroup("h.x"));
  EXPECT_EQ(Article(last, {"Subject: nothing"}), killfile::kNoDecision);
  // Every pattern of the long filter must match a line: one missing, early
  // or late in the filter, and the article stays.
  auto numbers = [&](int without) {
    std::string line = "X: ";
    for (int k = 1; k <= patterns; ++k)
      if (k != without) line += std::to_string(k) + " ";
    return line;
  };
  EXPECT_EQ(Article(last, {numbers(0)}), killfile::kKill);
  EXPECT_EQ(Article(last, {numbers(3)}), killfile::kNoDecision);
  EXPECT_EQ(Article(last, {numbers(patterns - 1)}), killfile::kNoDecision);
  EXPECT_EQ(Article(last, {"Subject: f0"}), killfile::kKill);
  EXPECT_EQ(Article(last, {"Subject: f1"}), killfile::kNoDecision);
  ASSERT_TRUE(kill_.SelectGroup("g4321.y"));
  EXPECT_EQ(Article("g4321.y", {"Subject: f21"}), killfile::kKill);
  EXPECT_EQ(Article("g4321.y", {"Subject: f0"}), killfile::kNoDecision);
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace

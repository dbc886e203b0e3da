// Reading scratchpads back message by message: memo records, rnews batch
// entries and article blocks, what a cut-off or foreign tail does, and the
// group of a batch.
#include "base/padreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Texts(const std::string& data, const std::vector<padreader::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(data.substr(e.offset, e.length));
  return out;
}

TEST(PadReader, MemoRecords) {
  // A plain header and a patched placeholder (blanks before the LF).
  const std::string pad = "Memo #1 (6)\nab\ncd\nMemo #2 (3)           \nxy\nMemo #3 (0)\n";
  std::vector<padreader::Entry> e;
  EXPECT_TRUE(padreader::ReadMemoRecords(pad, e));
  EXPECT_EQ(Texts(pad, e), (std::vector<std::string>{"ab\ncd\n", "xy\n", ""}));
}

TEST(PadReader, StopsAtWhatIsNoEntry) {
  struct Case {
    const char* name;
    std::string data;
    bool (*read)(std::string_view, std::vector<padreader::Entry>&);
    size_t whole;
  };
  const Case cases[] = {
      {"memo cut short", "Memo #1 (2)\nabMemo #2 (9)\nabc", padreader::ReadMemoRecords, 1},
      {"memo foreign tail", "Memo #1 (2)\nabgarbage\n", padreader::ReadMemoRecords, 1},
      {"rnews cut short", "#! rnews 2\r\nab#! rnews 5\r\nabc", padreader::ReadRnewsBatch, 1},
      {"rnews bad count", "#! rnews 2x\r\nab", padreader::ReadRnewsBatch, 0},
      {"rnews huge count", "#! rnews 99999999999999999999\r\n", padreader::ReadRnewsBatch, 0},
      {"article placeholder", "==========\na/b #1, from x, 5 chars, d\n----------\nhello==========\n",
       padreader::ReadArticleScratchpad, 1},
      {"article no dashes", "==========\na/b #1, from x, 5 chars, d\nhello", padreader::ReadArticleScratchpad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<padreader::Entry> e;
    EXPECT_FALSE(c.read(c.data, e));
    EXPECT_EQ(e.size(), c.whole);
  }
}

TEST(PadReader, RnewsBatch) {
  // A whole article's count is padded to nine places; a headers-only one is not.
  const std::string pad = "#! rnews 4        \r\nA\nB\n#! rnews 2\r\nH\n";
  std::vector<padreader::Entry> e;
  EXPECT_TRUE(padreader::ReadRnewsBatch(pad, e));
  EXPECT_EQ(Texts(pad, e), (std::vector<std::string>{"A\nB\n", "H\n"}));
}

TEST(PadReader, ArticleScratchpad) {
  // The sender may hold ", " and " chars, " itself; the length is the last.
  const std::string pad =
      "==========\ncomp/lang.c #12, from A, 3 chars, B, 4 chars, Dec 16 10:00 26      \n----------\nabcd"
      "==========\nalt/test #3, from x, 2 chars, Jan 01 00:00 70\nComment to 10\n----------\nhi";
  std::vector<padreader::Entry> e;
  EXPECT_TRUE(padreader::ReadArticleScratchpad(pad, e));
  EXPECT_EQ(Texts(pad, e), (std::vector<std::string>{"abcd", "hi"}));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].group, "comp.lang.c");
  EXPECT_EQ(e[1].group, "alt.test");
}

TEST(PadReader, BatchGroup) {
  auto batch = [](std::vector<std::string> articles) {
    std::string data;
    for (const auto& a : articles) data += "#! rnews " + std::to_string(a.size()) + "\r\n" + a;
    std::vector<padreader::Entry> e;
    EXPECT_TRUE(padreader::ReadRnewsBatch(data, e));
    return padreader::BatchGroup(data, e);
  };
  // Cross-posted articles: the group every one of them names.
  EXPECT_EQ(batch({"Newsgroups: a.x,b.y\n\nbody\n", "Subject: s\nNewsgroups: b.y\n\n"}), "b.y");
  EXPECT_EQ(batch({"Newsgroups: a.x, b.y\n\n", "Newsgroups: c.z\n\n"}), "a.x");
  // A folded header; a Newsgroups line in the body does not count.
  EXPECT_EQ(batch({"Newsgroups: a.x,\n b.y\n\n", "X: 1\n\nNewsgroups: a.x\n"}), "a.x");
  EXPECT_EQ(batch({"Subject: none\n\n"}), "");
  EXPECT_EQ(batch({}), "");
}

}  // namespace

// Memo records: the header forms both writers use, and where a scratchpad's
// last complete record ends.
#include "base/memorecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

// The text in an anonymous file, as LastCompleteRecordEnd reads files.
long EndOf(const std::string& text) {
  int fd = ::memfd_create("scratchpad", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  long end = memo::LastCompleteRecordEnd(fd);
  ::close(fd);
  return end;
}

// A record as the collectors leave it: placeholder, text, then the patch.
std::string Patched(int number, const std::string& text) {
  std::string header = memo::FormatPlaceholder(number);
  header.replace(memo::PatchOffset(header), memo::FormatPatch(text.size()).size(), memo::FormatPatch(text.size()));
  return header + text;
}

TEST(MemoRecord, HeaderForms) {
  EXPECT_EQ(memo::FormatHeader(3, 21), "Memo #3 (21)\n");
  EXPECT_EQ(memo::FormatHeader(1, 0), "Memo #1 (0)\n");
  const std::string placeholder = memo::FormatPlaceholder(12);
  EXPECT_EQ(placeholder, "Memo #12 (0)           \n");
  EXPECT_EQ(memo::PatchOffset(placeholder), 10u);
  // The patch covers the placeholder from "(" on up to, not including, its
  // line feed, whatever the length; the largest 32-bit length fits.
  for (unsigned long length : {0ul, 7ul, 12345ul, 4294967295ul}) {
    SCOPED_TRACE(length);
    std::string patch = memo::FormatPatch(length);
    EXPECT_EQ(patch.size(), placeholder.size() - memo::PatchOffset(placeholder) - 1);
    std::string header = placeholder;
    header.replace(memo::PatchOffset(header), patch.size(), patch);
    unsigned long parsed = 1;
    size_t headerLength = 0;
    ASSERT_TRUE(memo::ParseHeader(header + "text", &parsed, &headerLength)) << header;
    EXPECT_EQ(parsed, length);
    EXPECT_EQ(headerLength, placeholder.size());
  }
  // What the collector wrote before these were shared: "%ld)" over the
  // placeholder, its blanks left as they were.
  EXPECT_EQ(Patched(4, "abc"), "Memo #4 (3)           \nabc");
}

// Applies the patch the way the POP3 collector does: overwrite from the
// offset.
std::string PatchedHeader(int memo, unsigned long bytes) {
  std::string h = memo::FormatPlaceholder(memo);
  std::string p = memo::FormatPatch(bytes);
  h.replace(memo::PatchOffset(h), p.size(), p);
  return h;
}

TEST(MemoRecord, PlaceholderAndPatch) {
  EXPECT_EQ(memo::FormatPlaceholder(7), "Memo #7 (0)           \n");
  EXPECT_EQ(memo::PatchOffset(memo::FormatPlaceholder(7)), std::string("Memo #7 (").size());
  EXPECT_EQ(PatchedHeader(1, 0), "Memo #1 (0)           \n");
  EXPECT_EQ(PatchedHeader(1, 123), "Memo #1 (123)         \n");
  EXPECT_EQ(PatchedHeader(12, 20480), "Memo #12 (20480)       \n");
  // The largest 32-bit count still leaves the LF in place.
  EXPECT_EQ(PatchedHeader(3, 4294967295UL), "Memo #3 (4294967295)  \n");
}

TEST(MemoRecord, ParseHeader) {
  struct Case {
    const char* text;
    bool ok;
    unsigned long length;
    size_t headerLength;
  } cases[] = {
      {"Memo #1 (5)\nhello", true, 5, 12},
      {"Memo #1 (5)   \n", true, 5, 15},
      {"Memo #1 (0)           \n", true, 0, 23},
      {"Memo #1 (5)", false, 0, 0},          // no line feed yet
      {"Memo #1 (5) x\n", false, 0, 0},
      {"Memo #1 (5)\r\n", false, 0, 0},
      {"Memo #1 ()\n", false, 0, 0},
      {"Memo # (5)\n", false, 0, 0},
      {"Memo #-1 (5)\n", false, 0, 0},
      {"Memo #1 (-5)\n", false, 0, 0},
      {"Memo #1  (5)\n", false, 0, 0},
      {"memo #1 (5)\n", false, 0, 0},
      {"Memo #1 (99999999999999999999999)\n", false, 0, 0},  // beyond any length
      {"Memo #1 (5)\n", true, 5, 12},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long length = 0;
    size_t headerLength = 0;
    EXPECT_EQ(memo::ParseHeader(c.text, &length, &headerLength), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(headerLength, c.headerLength);
    }
  }
  // Blanks before the line feed are allowed, but not without end.
  EXPECT_FALSE(memo::ParseHeader("Memo #1 (5)" + std::string(200, ' ') + "\n", nullptr, nullptr));
}

TEST(MemoRecord, LastCompleteRecordEnd) {
  const std::string one = memo::FormatHeader(1, 6) + "hello\n";
  const std::string two = memo::FormatHeader(2, 4) + "bye\n";
  const std::string big = memo::FormatHeader(3, 70000) + std::string(70000, 'b');
  const std::string placeholder = memo::FormatPlaceholder(4);
  struct Case {
    const char* name;
    std::string text;
    size_t end;
  } cases[] = {
      {"empty file", "", 0},
      {"one record", one, one.size()},
      {"records of both writers", one + Patched(2, "x\n") + two, one.size() + Patched(2, "x\n").size() + two.size()},
      {"a long text is skipped, not read", one + big + two, one.size() + big.size() + two.size()},
      {"text shorter than its header says", one + memo::FormatHeader(2, 50) + "short\n", one.size()},
      {"a long text cut off", one + big.substr(0, 5000), one.size()},
      {"header cut off", one + "Memo #2 (1", one.size()},
      {"header without its line feed at the end", one + "Memo #2 (0)", one.size()},
      {"placeholder with part of a message after it", one + placeholder + "Subject: x\n", one.size()},
      {"placeholder first in the file, text after it", placeholder + "From: a\n", 0},
      {"placeholder then a header: an empty message", one + placeholder + two,
       one.size() + placeholder.size() + two.size()},
      {"placeholder at the end: an empty message, or one with nothing received yet", one + placeholder,
       one.size() + placeholder.size()},
      {"plain zero-length header, then text that is no header", one + "Memo #2 (0)\n" + "junk",
       one.size() + 12},
      {"junk first", "junk" + one, 0},
      {"junk after records", one + two + "\n\n", one.size() + two.size()},
      {"a header whose length is beyond the file", memo::FormatHeader(1, 4294967295ul) + "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndOf(c.text), static_cast<long>(c.end));
    // What is kept is whole: read again, it ends at its own end.
    EXPECT_EQ(EndOf(c.text.substr(0, c.end)), static_cast<long>(c.end));
  }
}

TEST(MemoRecord, UnreadableFile) {
  EXPECT_EQ(memo::LastCompleteRecordEnd(-1), -1);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(memo::LastCompleteRecordEnd(fd), -1);  // a read of a directory fails
  ::close(fd);
}

}  // namespace

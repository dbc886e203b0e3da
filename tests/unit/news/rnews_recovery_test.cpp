// What start-up keeps of an rnews batch that a killed run left unqueued:
// every entry up to the last complete one, whatever the collector was in
// the middle of writing when it died.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news/nntpgwait.h"

// Start-up's reader of rnews batches (src/app/pending.cpp).
namespace rnews {
long LastCompleteEntryEnd(int fd);
}

namespace {

long CompleteEnd(const std::string& bytes) {
  char name[] = "/tmp/sk_rnews_XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  long end = rnews::LastCompleteEntryEnd(fd);
  ::close(fd);
  ::unlink(name);
  return end;
}

TEST(RnewsRecovery, KeepsEntriesUpToTheLastCompleteOne) {
  const std::string whole = "Subject: a\n\nbody\n";                     // 17 bytes
  const std::string wholeEntry = nntp::RnewsWholeCountLine(17) + whole;  // as patched
  const std::string headers = "Subject: h\nFrom: x\n";                   // 19 bytes
  const std::string headerEntry = nntp::RnewsHeaderCountLine(19) + headers;
  const long two = static_cast<long>(wholeEntry.size() + headerEntry.size());
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 0},
      {wholeEntry + headerEntry, two},
      // The article being written: its count is still the placeholder.
      {wholeEntry + headerEntry + nntp::RnewsWholeCountLine(0) + "Subject: b\n\nhal", two},
      {wholeEntry + headerEntry + nntp::RnewsWholeCountLine(0), two},
      // Cut inside a count line, or inside the text it counts.
      {wholeEntry + headerEntry + "#! rne", two},
      {wholeEntry + headerEntry + "#! rnews 40\r\nSubject: short\n", two},
      {wholeEntry + headerEntry + nntp::RnewsWholeCountLine(1234) + whole, two},
      // Bytes that are no entry at all.
      {"garbage\r\n" + wholeEntry, 0},
      {wholeEntry + "#! rnews \r\nx", static_cast<long>(wholeEntry.size())},
      // Headers of an article that had none: complete, if odd.
      {nntp::RnewsHeaderCountLine(0) + wholeEntry, static_cast<long>(12 + wholeEntry.size())},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(CompleteEnd(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace

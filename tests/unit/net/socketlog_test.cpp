// The socket log's dump format, and what a secret shows as.
#include "net/socketlog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits at each CR LF and drops the terminator, so the empty line that closes an entry comes out
// as a last element "": "a\r\n\r\n" gives {"a", ""}. Empty text gives no elements.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find("\r\n", at);
    EXPECT_NE(eol, std::string::npos) << "every line ends in CR LF";
    // EXPECT_NE doesn't stop the function. Without the break, npos + 2 would wrap round to 1 and
    // the loop would start over near the front of the text.
    if (eol == std::string::npos) break;
    out.push_back(text.substr(at, eol - at));
    at = eol + 2;
  }
  return out;
}

TEST(SocketLogFormat, HeadingDumpLinesAndTheEmptyLineAfter) {
  struct Case {
    const char* name;
    std::string data;
    bool send;
    std::vector<std::string> want;
  };
  std::string all16 = "0123456789abcdef";
  const Case cases[] = {
      {"a short read",
       "220 X\r\n",
       false,
       {"asystskt.cpp:77 - Recv(41,7)", "32 32 30 20 58 0d 0a                              220 X..         ", ""}},
      {"one full line",
       all16,
       true,
       {"asystskt.cpp:77 - Send(41,16)", "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef", ""}},
      {"a second, short line",
       all16 + "!",
       true,
       {"asystskt.cpp:77 - Send(41,17)", "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef",
        "21                                                !               ", ""}},
      {"bytes outside 0x20..0x7e show as dots",
       std::string("\0\x1f\x7f\x80\xff~ ", 7),
       false,
       {"asystskt.cpp:77 - Recv(41,7)", "00 1f 7f 80 ff 7e 20                              .....~          ", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out = socketlog::FormatTransfer("asystskt.cpp", 77, tc.send, 41, tc.data);
    std::vector<std::string> lines = Lines(out);
    EXPECT_EQ(lines, tc.want);
    // Skips the heading and the closing empty line. Short dump lines are padded to full width: 16
    // bytes of three columns each, two more spaces, then 16 characters make 66. Writing i + 1 <
    // size, not i < size - 1, keeps an empty result from wrapping.
    for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 66u) << lines[i];
  }
  // The source is named without its directory, as __FILE__ may give it.
  EXPECT_EQ(Lines(socketlog::FormatTransfer("/src/net/asystskt.cpp", 77, false, 41, "x"))[0],
            "asystskt.cpp:77 - Recv(41,1)");
  EXPECT_EQ(socketlog::FormatNote("../src/net/sockettls.cpp", 9, "TLS", 41, "TLSv1.3"),
            "sockettls.cpp:9 - TLS(41) TLSv1.3\r\n\r\n");
}

// The secret starts at offset 5, right after "PASS ", which is where the test below starts its
// mask.
std::string PassLine(const std::string& secret) { return "PASS " + secret + "\r\n"; }

TEST(SocketLogFormat, ASecretShowsAsTheSameMaskWhateverItsLength) {
  // The mask covers the argument of the line: [5, 5 + length).
  const std::string expected = socketlog::FormatTransfer("f.cpp", 1, true, 3, PassLine("********"));
  // The heading counts the bytes as shown: 5 for "PASS ", 8 for the mask, 2 for CR LF.
  EXPECT_NE(expected.find("Send(3,15)"), std::string::npos) << expected;
  // Shorter than the mask, as long as it, and longer; the last two would fill several dump lines
  // if shown, yet must come out as one.
  for (const std::string& secret :
       std::vector<std::string>{"x", "hunter2", "8letters", std::string(40, 's'), std::string(100, 'q')}) {
    SCOPED_TRACE(secret.size());
    std::string data = PassLine(secret);
    std::string out =
        socketlog::FormatTransfer("f.cpp", 1, true, 3, data, 5, 5 + static_cast<ptrdiff_t>(secret.size()));
    // Heading count and dump alike: nothing tells how long the secret was.
    EXPECT_EQ(out, expected);
  }
}

TEST(SocketLogFormat, MaskRangesAreClippedToTheBytesOfTheTransfer) {
  struct Case {
    const char* name;
    std::string data;
    ptrdiff_t from, to;
    std::string shown;  // the character column, trimmed
  };
  // The range is half open and cut to the data: -3 to 4 over "cret\r\n" becomes 0 to 4, so the
  // mask replaces four bytes and CR LF stays as two dots. Where nothing is left after the cut, or
  // from equals to, no mask appears at all.
  const Case cases[] = {
      // A write that carries the end of a secret (the start went earlier).
      {"starts before the data", "cret\r\n", -3, 4, "********.."},
      // A write cut in the middle of a secret.
      {"ends after the data", "PASS sec", 5, 12, "PASS ********"},
      {"all of the data", "secret", -1, 99, "********"},
      {"behind the data", "\r\n", 2, 6, ".."},
      {"before the data", "\r\n", -4, 0, ".."},
      {"empty", "USER bob", 3, 3, "USER bob"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> lines = Lines(socketlog::FormatTransfer("f.cpp", 1, true, 3, tc.data, tc.from, tc.to));
    // Stops here if there is no dump line, since lines[1] is read next.
    ASSERT_GE(lines.size(), 2u);
    // The character column starts after 16 * 3 + 2 = 50 columns of hex and spacing.
    std::string column = lines[1].substr(50);
    column.erase(column.find_last_not_of(' ') + 1);
    EXPECT_EQ(column, tc.shown);
    // The heading must agree with the masked text, not the data: "cret\r\n" has 6 bytes but counts
    // as 10.
    EXPECT_NE(lines[0].find("Send(3," + std::to_string(tc.shown.size()) + ")"), std::string::npos) << lines[0];
  }
}

}  // namespace

// The status rows as text: the layout shared by the panel and the lines
// printed when it closes, and what a row may pass on to the terminal.
#include "session/statuspanel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The rows and rates are parallel, matched by index in the order Status, POP3, SMTP Tx, SMTP Rx,
// NNTP. The captions are not part of the model; the formatter adds them.
PanelModel Model() {
  PanelModel m;
  m.title = std::string(kWindowTitle) + "net";
  m.rows = {"Active...", "Idle", "Idle", "Disabled", "Idle"};
  m.rates = {"2400cps", "0cps", "0cps", "0cps", "2400cps"};
  return m;
}

TEST(StatusRows, CaptionTextAndRightAlignedRate) {
  struct Case {
    int row;
    std::string text;
    int width;
    std::string line;
  };
  // The caption takes 9 columns. In the last case, width 30 less 9, less the 4 of "0cps" and one
  // separating space, leaves 16 columns: "Receiving messag".
  const Case cases[] = {
      {0, "Active...", 30, " Status: Active...     2400cps"},
      {1, "Idle", 24, "   POP3: Idle       0cps"},
      {2, "Idle", 24, "SMTP Tx: Idle       0cps"},
      // Too long for the width: the text is cut, the rate stays whole.
      {3, "Receiving message text from a far host", 30, "SMTP Rx: Receiving messag 0cps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PanelModel m = Model();
    m.rows[static_cast<size_t>(c.row)] = c.text;
    std::string line = FormatRowLine(m, c.row, c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.size(), static_cast<size_t>(c.width));
  }
}

TEST(StatusRows, APeersControlCharactersNeverReachTheTerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Caret notation flips bit 0x40: 0x1b becomes ^[, 0x07 becomes ^G and 0x7f becomes ^?. Bytes
  // from 0x80 up pass unchanged, so UTF-8 text survives.
  const Case cases[] = {
      {"-ERR \x1b]0;owned\x07 bad password", "-ERR ^[]0;owned^G bad password"},
      {"a\rb\nc\td\x7f", "a^Mb^Jc^Id^?"},
      {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(VisibleText(c.text), c.shown);
    PanelModel m = Model();
    m.rows[1] = c.text;
    // Width 80 leaves room for the longest case, so nothing is cut and the whole text can be
    // found.
    std::string line = FormatRowLine(m, 1, 80);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    // Without the cast, a signed char would make the UTF-8 bytes negative and fail them as below
    // 0x20.
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
  }
}

TEST(StatusRows, TheSummaryIsTheTitleAndOneLinePerRow) {
  PanelModel m = Model();
  m.title = std::string(kWindowTitle) + "n\x1bt";
  m.rows[1] = "-ERR \x1b[1mloud\r\n";
  std::string text = SummaryText(m);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Must stop the test here: npos + 1 wraps to 0, and the loop would start over without end.
    ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The title and five rows; the CR LF inside the POP3 text must not add a line. The indexing
  // below relies on this count.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(kWindowTitle) + "n^[t");
  const char* expected[] = {" Status: Active...", "   POP3: -ERR ^[[1mloud^M^J", "SMTP Tx: Idle", "SMTP Rx: Disabled",
                            "   NNTP: Idle"};
  for (size_t row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    const std::string& line = lines[row + 1];
    EXPECT_EQ(line.rfind(expected[row], 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - m.rates[row].size()), m.rates[row]);
    EXPECT_EQ(line.size(), lines[1].size());  // rates right-aligned in one column
  }
  for (char ch : text) EXPECT_FALSE(ch != '\n' && (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f));
}

}  // namespace

// The status rows as text: the layout shared by the panel and the lines
// printed when it closes, and what a row may pass on to the terminal.
#include "session/statuspanel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
    std::string line = FormatRowLine(m, 1, 80);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
  }
}

}  // namespace

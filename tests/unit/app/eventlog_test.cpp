/*
 * Checks the log that CInternetApp writes to net/net.log, mostly byte for byte, and the message
 * texts behind it. The fixture prepares a scratch folder and configures the app; Open then creates
 * the log and notes the size of its header. The table tests make one logging call at a time and
 * compare only the bytes it appended, so a call's output must be in the file when it returns.
 * Further tests cover the header's layout and length limits, the file's mode and its refusal to
 * follow links, and logging when no log could be opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "unit/base/scratch.h"

namespace {

class EventLog : public ::testing::Test {
 protected:
  // The net folder has to exist before the log is opened, since opening does not create it. The
  // log is not opened here, so that a test can first put a file of its own in its place.
  void SetUp() override {
    dir_.Put("HOLLIBAR.INI", "");
    dir_.MakeDir("net");
    app_.Configure("net /user=fred", dir_ / "skylark");
  }
  // What the log holds after its header.
  std::string Body() const {
    std::string all = dir_.Get("net/net.log");
    // The clamp matters when the file is shorter than the noted header: substr throws for a start
    // past the end, while a start at the end gives an empty string.
    return all.substr(std::min(headerSize_, all.size()));
  }
  void Open() {
    ASSERT_TRUE(app_.OpenEventLog());
    // Until this is set headerSize_ is 0 and Body() returns the header too, so call Open() first.
    headerSize_ = dir_.Get("net/net.log").size();
  }

  ScratchDir dir_;
  CInternetApp app_;
  size_t headerSize_ = 0;
};

TEST_F(EventLog, LinesByteForByte) {
  Open();
  // Longer than the 511 characters a message may have. The source tag is added after the cut, so
  // it still appears whole.
  const std::string longArg(600, 'x');
  // Log takes a text number and LogText a literal format; before that, both take source path,
  // line, level and socket error. The path shrinks to its last part, lower-cased and without
  // extension, so "C:\\src\\session\\Interdlg.cpp" with 968 gives "(interdlg #968)". The socket
  // error shows only at kLogSocketError: 10055 at kLogError adds no WS_ERR part.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"information has no tag", [&] { app_.Log("/src/app/Internet.cpp", 356, kLogInfo, 0, 12202, "10:28:37"); },
       "Connect completed at 10:28:37 (internet #356)\r\n"},
      {"error, Windows path",
       [&] { app_.Log("C:\\src\\session\\Interdlg.cpp", 968, kLogError, 0, 12106, "Foo"); },
       "ERR Unknown script command Foo (interdlg #968)\r\n"},
      {"socket error",
       [&] { app_.Log("/build/../src/mail/pop3clnt.cpp", 130, kLogSocketError, 10055, 12302); },
       "ERR Can't create socket.WS_ERR(10055), Winsock is out of buffer space (pop3clnt #130)\r\n"},
      {"socket error without text", [&] { app_.Log("x.cpp", 1, kLogSocketError, 99, 12302); },
       "ERR Can't create socket.WS_ERR(99),  (x #1)\r\n"},
      {"socket error number ignored below level 4", [&] { app_.Log("x.cpp", 2, kLogError, 10055, 12302); },
       "ERR Can't create socket. (x #2)\r\n"},
      {"debug tag", [&] { app_.LogText("x.cpp", 3, kLogDebug, 0, "d"); }, "DBG d (x #3)\r\n"},
      {"unknown level", [&] { app_.LogText("x.cpp", 4, 7, 0, "q"); }, "??? q (x #4)\r\n"},
      {"level zero", [&] { app_.LogText("x.cpp", 4, 0, 0, "q"); }, "??? q (x #4)\r\n"},
      {"CR LF not doubled", [&] { app_.LogText("x.cpp", 5, kLogInfo, 0, "%s", "line\r\n"); }, "line (x #5)\r\n"},
      {"lone LF kept", [&] { app_.LogText("x.cpp", 6, kLogInfo, 0, "%s", "line\n"); }, "line\n (x #6)\r\n"},
      {"lone CR kept", [&] { app_.LogText("x.cpp", 7, kLogInfo, 0, "%s", "line\r"); }, "line\r (x #7)\r\n"},
      {"peer text stays text", [&] { app_.Log("X.CPP", 8, kLogInfo, 0, 12202, "%s%n%d"); },
       "Connect completed at %s%n%d (x #8)\r\n"},
      {"literal format", [&] { app_.LogText("Internet.cpp", 9, kLogError, 0, "Can't create %s", "/a/success.log"); },
       "ERR Can't create /a/success.log (internet #9)\r\n"},
      {"no extension, no directory", [&] { app_.LogText("Makefile", 10, kLogInfo, 0, "m"); }, "m (makefile #10)\r\n"},
      {"dotted directory", [&] { app_.LogText("/a.b/c", 11, kLogInfo, 0, "m"); }, "m (c #11)\r\n"},
      {"message cut at 511", [&] { app_.LogText("x.cpp", 12, kLogInfo, 0, "%s", longArg.c_str()); },
       std::string(511, 'x') + " (x #12)\r\n"},
      {"number without text writes nothing", [&] { app_.Log("x.cpp", 13, kLogError, 0, 12999); }, ""},
      {"name lookup error text", [&] { app_.Log("h.cpp", 14, kLogSocketError, 11001, 12302); },
       "ERR Can't create socket.WS_ERR(11001), Name lookup - Authoritative answer: Host not found (h #14)\r\n"},
  };
  for (const Case& c : cases) {
    // The size before the call marks where its output starts; a case that should write nothing
    // then compares an empty rest with "".
    size_t before = dir_.Get("net/net.log").size();
    c.call();
    EXPECT_EQ(dir_.Get("net/net.log").substr(before), c.want) << c.name;
  }
}

TEST_F(EventLog, PeerTextCannotMakeLinesOfItsOwn) {
  Open();
  // A greeting as a hostile server might send it: line ends that would
  // start lines of the importer's framing, and terminal escape sequences.
  const std::string greeting = "+OK ready\r\n!end\r\n!start folders/inbox QN\r\nFrom: boss\n\x1b[2J\x1b]0;title\x07\t\x7f";
  // The expected texts use caret notation, the control byte with bit 0x40 flipped: CR (0x0d)
  // becomes ^M, LF ^J, ESC (0x1b) ^[, and DEL (0x7f) ^?. Bytes from 0x80 up, such as the UTF-8
  // pair in "caf\xc3\xa9", stay as they are.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"argument of a numbered text", [&] { app_.Log("pop3clnt.cpp", 1, kLogInfo, 0, 12500, greeting.c_str()); },
       "Connected to +OK ready^M^J!end^M^J!start folders/inbox QN^M^JFrom: boss^J^[[2J^[]0;title^G^I^? (pop3clnt #1)\r\n"},
      {"literal format, at socket level",
       [&] { app_.LogText("smtpclnt.cpp", 2, kLogSocketError, 10054, "Reply %s.", "x\r\n!end\ry"); },
       "ERR Reply x^M^J!end^My.WS_ERR(10054), The connection was dropped by the other end (smtpclnt #2)\r\n"},
      {"a final CR LF is still left out", [&] { app_.LogText("x.cpp", 3, kLogInfo, 0, "%s", "a\nb\r\n"); },
       "a^Jb (x #3)\r\n"},
      {"NUL cannot be passed, other bytes pass as they are",
       [&] { app_.LogText("x.cpp", 4, kLogInfo, 0, "%s", "\x01 caf\xc3\xa9 ~"); }, "^A caf\xc3\xa9 ~ (x #4)\r\n"},
  };
  for (const Case& c : cases) {
    size_t before = dir_.Get("net/net.log").size();
    c.call();
    EXPECT_EQ(dir_.Get("net/net.log").substr(before), c.want) << c.name;
  }
  // Whatever was logged, every line of the log after the header is one of
  // ours: it ends in CR LF and holds no other line break.
  std::string body = Body();
  size_t lines = 0;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    // Rules out an empty line and keeps nl - 1 in range; with a line feed at position 0 it would
    // wrap around.
    ASSERT_GT(nl, pos);
    EXPECT_EQ(body[nl - 1], '\r');
    EXPECT_EQ(body.substr(pos, nl - 1 - pos).find('\r'), std::string::npos);
  }
  // One line for each case, although the greeting alone carries four line feeds.
  EXPECT_EQ(lines, std::size(cases));
}

// The header is taken apart from the front: each matched piece is cut off and the next check
// starts on the rest, so the order of the fields is tested too.
TEST_F(EventLog, HeaderLines) {
  Open();
  std::string all = dir_.Get("net/net.log");
  std::string dir = dir_.path();
  std::smatch m;
  std::regex started("^Connect-Started-At: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2}-"
                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  ASSERT_TRUE(std::regex_search(all, m, started)) << all;
  std::string rest = m.suffix();
  // The word size follows the build: 8-byte pointers give "64bit version".
  std::string bits = std::to_string(sizeof(void*) * 8);
  std::string want1 = "Quillon: Internet Communications Module (" + bits + "bit version)\nBuild-Mode: RELEASE\n";
  ASSERT_EQ(rest.substr(0, want1.size()), want1);
  rest = rest.substr(want1.size());
  // The day may be padded with a space instead of a zero, as in "Jan  5".
  std::regex built("^Build-Time: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] [0-9]{4} "
                   "[0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  ASSERT_TRUE(std::regex_search(rest, m, built)) << rest;
  rest = m.suffix();
  // The scratch path already ends in a slash, so file and folder names are appended directly.
  std::regex tail("^Command-Line: net /user=fred\nExe-Path: " + dir + "\nIni-File: " + dir +
                  "HOLLIBAR.INI\nService: net\nService-Path: " + dir + "net/\nService-Section: service net\n"
                  "Winsock: [^\n]*\nWS-Status: [^\n]*\n\n\n$");
  // regex_match must consume the whole rest, so nothing may follow the two empty lines that close
  // the header.
  EXPECT_TRUE(std::regex_match(rest, tail)) << rest;
  // Header lines end in a bare LF, unlike the logged lines, which end in CR LF.
  EXPECT_EQ(all.find('\r'), std::string::npos);
}

TEST(EventLogHeader, OverlongFieldIsCutButKeepsItsLine) {
  ScratchDir dir;
  dir.Put("HOLLIBAR.INI", "");
  dir.MakeDir("net");
  CInternetApp app;
  // Long enough to overrun the space for one header line, whatever the text in front of it.
  const std::string user(400, 'u');
  app.Configure("net /user=" + user, dir / "skylark");
  ASSERT_TRUE(app.OpenEventLog());
  std::string all = dir.Get("net/net.log");
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(all.substr(pos, nl - pos));
  const char* tags[] = {"Connect-Started-At: ", "Quillon: ", "Build-Mode: ", "Build-Time: ", "Command-Line: ",
                        "Exe-Path: ",           "Ini-File: ", "Service: ",   "Service-Path: ", "Service-Section: ",
                        "Winsock: ",            "WS-Status: "};
  // The tagged lines plus two empty ones. A cut that lost the line feed would join the command
  // line to Exe-Path and make the count one short.
  ASSERT_EQ(lines.size(), std::size(tags) + 2) << all;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test.
  for (size_t i = 0; i < std::size(tags); ++i) EXPECT_EQ(lines[i].rfind(tags[i], 0), 0u) << lines[i];
  // The command line fills the buffer: 255 characters with the line feed.
  std::string want = "Command-Line: net /user=" + user;
  // "Command-Line: net /user=" takes 24 characters, which leaves room for 230 of the 400 u's
  // before the line feed.
  EXPECT_EQ(lines[4], want.substr(0, 254));
  EXPECT_EQ(lines[5], "Exe-Path: " + dir.path());
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "");
}

TEST_F(EventLog, OwnerOnlyTruncatedAndNoLinks) {
  // An older log, longer than the new header and readable by others: opening must both empty it
  // and tighten its mode to 0600.
  dir_.Put("net/net.log", std::string(10000, 'o'));
  ::chmod((dir_ / "net/net.log").c_str(), 0644);
  Open();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "net/net.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Looks for eleven o's in a row, which the old filler would contain and the header's own words
  // do not.
  EXPECT_EQ(dir_.Get("net/net.log").find('o' + std::string(10, 'o')), std::string::npos);

  // A link in the log's place is not followed: no log, and the target
  // keeps its text.
  CInternetApp other;
  ::unlink((dir_ / "net/net.log").c_str());
  // The target has text of its own, so that truncating or writing through the link would show.
  dir_.Put("victim", "keep");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "net/net.log").c_str()), 0);
  other.Configure("", dir_ / "skylark");
  EXPECT_FALSE(other.OpenEventLog());
  EXPECT_FALSE(other.EventLogOpen());
  // After the refused open this call must be dropped, and not reach the target by way of the link.
  other.LogText("x.cpp", 1, kLogInfo, 0, "not written");
  EXPECT_EQ(dir_.Get("victim"), "keep");
}

TEST(EventLogClosed, CallsDoNothing) {
  ScratchDir dir;
  CInternetApp app;
  app.Configure("", dir / "skylark");  // no net/ folder: the log cannot be made
  EXPECT_FALSE(app.OpenEventLog());
  // Both ways of logging must return quietly when there is no open file behind them.
  app.Log("x.cpp", 1, kLogError, 0, 12106, "x");
  app.LogText("x.cpp", 1, kLogError, 0, "x");
  EXPECT_EQ(dir.Get("net/net.log"), "");
}

TEST(MessageTexts, FormatMessageText) {
  CInternetApp app;
  char buf[256];
  // The result is the text's length without the terminating NUL: "1234cps" is 7.
  EXPECT_EQ(app.FormatMessageText(buf, 12403, 1234L), 7);
  EXPECT_STREQ(buf, "1234cps");
  // Old content in the buffer shows that an unknown number empties it and does not merely return
  // 0.
  strcpy(buf, "old");
  EXPECT_EQ(app.FormatMessageText(buf, 12999), 0);
  EXPECT_STREQ(buf, "");
  std::string longArg(400, 'y');
  // The 256-byte buffer holds 255 characters and the NUL. "Connected to " takes 13 of them, so 242
  // of the 400 y's remain.
  EXPECT_EQ(app.FormatMessageText(buf, 12500, longArg.c_str()), 255);
  EXPECT_EQ(std::string(buf), "Connected to " + std::string(255 - 13, 'y'));
  EXPECT_EQ(app.MessageText(12434, 3, 7, 1024L), "Retrieving msg 3 of 7, 1024 bytes");
  EXPECT_EQ(app.MessageText(10061), "Connection refused by remote end");
  // 104 is looked up as a text number here, not as the system's errno of the same value.
  EXPECT_EQ(app.MessageText(104), "Windows sockets initialization failed.");
}

}  // namespace

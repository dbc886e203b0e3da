// The reply script's pieces: field readers, keyword matching, recipient
// splitting and line splitting. replyscript_load_test: the loader with a
// sink that writes down every call; replyscript_read_test: whole scripts
// read into the clients' queues.
#include "session/replyscript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using replyscript::Command;

TEST(ReplyScriptFields, ReadInOrder) {
  struct Case {
    const char* line;
    const char* kinds;  // 's' string field, 'i' integer field
    std::vector<std::string> values;
  };
  // A quoted field ends at its closing quote, and what follows up to the comma is skipped. An
  // integer takes its leading digits, so 42xyz is 42, while x9 and -5 are 0. A number too large is
  // held at 2147483647.
  const std::vector<Case> cases = {
      {R"("a","b")", "ss", {"a", "b"}},
      {R"(  "x""y""",z)", "ss", {"x\"y\"", ""}},
      {R"("""")", "s", {"\""}},
      {R"("abc" junk ,"d")", "ss", {"abc", "d"}},
      {R"(12,"t")", "ss", {"", "t"}},  // a bare number where a string is expected
      {R"("t",42xyz,"u")", "sis", {"t", "42", "u"}},
      {R"("t",   7 ,"u")", "sis", {"t", "7", "u"}},
      {R"("t",x9,"u")", "sis", {"t", "0", "u"}},
      {R"("t",-5,"u")", "sis", {"t", "0", "u"}},
      {R"("only")", "ssi", {"only", "", "0"}},  // missing fields at the end
      {R"("unterminated)", "ss", {"unterminated", ""}},
      {"", "si", {"", "0"}},
      {R"("a,b",c,"d")", "sss", {"a,b", "", "d"}},
      {R"(,"second")", "ss", {"", "second"}},
      {"99999999999999999999,1", "ii", {"2147483647", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view line(c.line);
    size_t pos = 0;
    std::vector<std::string> got;
    // Both readers move the same position, so each call picks up behind the comma the last one
    // passed. A missing field yields an empty string or 0.
    for (const char* k = c.kinds; *k; ++k)
      got.push_back(*k == 's' ? replyscript::ReadStringField(line, pos)
                              : std::to_string(replyscript::ReadIntField(line, pos)));
    EXPECT_EQ(got, c.values);
    // Reading more fields than the line has must not push the position past its end.
    EXPECT_LE(pos, line.size());
  }
}

TEST(ReplyScriptFields, AQuotedFieldWithoutItsClosingQuoteIsMarked) {
  struct Case {
    const char* line;
    bool unterminated;
  };
  // In the fourth case the doubled quote counts as content, so the comma and the b stay inside the
  // field and it never closes. In the fifth the first field is bare and only the second is left
  // open.
  const std::vector<Case> cases = {
      {R"("a","b")", false},  {R"("a""b")", false}, {R"("a)", true},
      {R"("a"",b)", true},    {R"(x,"b)", true},     {R"("")", false},
      {R"(,,)", false},       {R"(")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view line(c.line);
    size_t pos = 0;
    // Shared by both reads: an open first field sets it, and the second read, by then at the end
    // of the line, must not clear it.
    bool unterminated = false;
    replyscript::ReadStringField(line, pos, &unterminated);
    replyscript::ReadStringField(line, pos, &unterminated);
    EXPECT_EQ(unterminated, c.unterminated);
  }
}

TEST(ReplyScriptFields, LoggableLineShowsNulBytesAndCutsLongLines) {
  // The length 6 counts the NUL; without it the string would end after "u@la".
  EXPECT_EQ(replyscript::LoggableLine(std::string("u@la\0b", 6)), "u@la^@b");
  EXPECT_EQ(replyscript::LoggableLine("short"), "short");
  std::string shown = replyscript::LoggableLine(std::string(100000, 'x'));
  // Cut to 200 characters, with three dots added to show that more followed.
  EXPECT_EQ(shown, std::string(200, 'x') + "...");
}

TEST(ReplyScriptFields, KeywordsMatchByPrefixInTableOrder) {
  struct Case {
    const char* line;
    Command command;
    size_t fieldsAt;
  };
  // The position is the length of the matched keyword, so "Sayings" is Say with its fields
  // starting at "ings". Case and a leading blank both matter, and no match gives position 0.
  const std::vector<Case> cases = {
      {"MailTo \"a\"", Command::MailTo, 6},
      {"MailCC \"a\"", Command::MailCC, 6},
      {"End Sub", Command::EndSub, 7},
      {"End Subroutine", Command::EndSub, 7},
      {"RefreshNewsgroups", Command::RefreshNewsgroups, 17},
      {"GetMessage x", Command::GetMessage, 10},
      {"Sayings", Command::Say, 3},
      {"Say", Command::Say, 3},
      {"Comment", Command::Comment, 7},
      {"GetWaitingMessages", Command::GetWaitingMessages, 18},
      {"SendMail", Command::SendMail, 8},
      {"AttachFile", Command::AttachFile, 10},
      {"GetGroupArticles", Command::GetGroupArticles, 16},
      {"CancelArticle", Command::CancelArticle, 13},
      {" MailTo", Command::None, 0},
      {"mailto", Command::None, 0},
      {"Sub Script()", Command::None, 0},
      {"End", Command::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A value no case expects, so a position left unset would show.
    size_t at = 99;
    EXPECT_EQ(replyscript::MatchCommand(c.line, at), c.command);
    EXPECT_EQ(at, c.fieldsAt);
  }
}

TEST(ReplyScriptFields, RecipientSplitting) {
  struct Attach {
    const char* text;
    std::vector<std::string> items;
  };
  // A semicolon divides only when no comma is left in the remaining text. "a;b,c" is cut at its
  // comma and keeps "a;b" whole, while "a,b;c" is cut at the comma first and then at the
  // semicolon. Empty items are dropped and blanks kept.
  const std::vector<Attach> attach = {
      {"a;b,c", {"a;b", "c"}}, {"a,b;c", {"a", "b", "c"}}, {",x", {"x"}},
      {";a;;b", {"a", "b"}},   {"", {}},                   {" a , b", {" a ", " b"}},
      {"a", {"a"}},            {"a,", {"a"}},
  };
  for (const Attach& c : attach) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replyscript::SplitAttachRecipients(c.text), c.items);
  }

  struct Mail {
    const char* text;
    const char* first;
    const char* cc;
    bool hasCc;
  };
  // Only the first comma divides. The flag reports that there was a comma, so "a," and "a" both
  // have an empty copy list but differ in the flag.
  const std::vector<Mail> mail = {
      {"a,b,c", "a", "b,c", true}, {"a", "a", "", false}, {",b", "", "b", true}, {"a,", "a", "", true}};
  for (const Mail& c : mail) {
    SCOPED_TRACE(c.text);
    std::string first, cc;
    bool hasCc = false;
    replyscript::SplitMailRecipients(c.text, first, cc, hasCc);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(cc, c.cc);
    EXPECT_EQ(hasCc, c.hasCc);
  }
}

TEST(ReplyScriptFields, LinesEndAtCrLfOrEitherAlone) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // the non-empty ones
  };
  const std::vector<Case> cases = {
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\rB", {"A", "B"}},
      {"A\nB\n", {"A", "B"}},
      {"A\r\r\n\nB", {"A", "B"}},
      {"x\ny\rz", {"x", "y", "z"}},
      // A CR LF cut between two reads is still one line end.
      {std::string(4095, 'p') + "\r\nB", {std::string(4095, 'p'), "B"}},
      {"", {}},
      {std::string(5000, 'q') + "\r" + "t", {std::string(5000, 'q'), "t"}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Everything is written before anything reads, so a case must fit into the pipe or this call
    // would wait for good.
    ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Closed before reading, so the reader finds the end of the data instead of waiting for more.
    close(fds[1]);
    replyscript::LineReader reader(fds[0]);
    std::vector<std::string> got;
    std::string line;
    bool error = false;
    // Blank lines are dropped here, as in "A\r\r\n\nB", where extra line ends stand between A and
    // B.
    while (!reader.AtEnd() && reader.ReadLine(line, error))
      if (!line.empty()) got.push_back(line);
    close(fds[0]);
    EXPECT_FALSE(error);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ReplyScriptFields, CrLfMakesOneLineEndNotTwo) {
  // Empty lines are skipped by the loader, but the reader itself must not
  // see a second, empty line in a CR LF, wherever the read cut it.
  for (size_t cut : {size_t{1}, size_t{4095}, size_t{4096}}) {
    SCOPED_TRACE(cut);
    // With a cut of 4095 the CR is byte 4096 and the LF byte 4097; with 4096 the CR itself is byte
    // 4097. A cut of 1 keeps the pair well inside the first bytes.
    std::string bytes = std::string(cut, 'a') + "\r\nb\r\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    replyscript::LineReader reader(fds[0]);
    std::vector<std::string> got;
    std::string line;
    bool error = false;
    while (!reader.AtEnd() && reader.ReadLine(line, error)) got.push_back(line);
    close(fds[0]);
    // Empty lines are kept in this loop, so a CR LF counted twice would show as an extra item
    // between the two.
    EXPECT_EQ(got, (std::vector<std::string>{std::string(cut, 'a'), "b"}));
  }
}

TEST(ReplyScriptFields, ReadErrorReturnsWhatWasRead) {
  // A directory cannot be read: the first read fails.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  replyscript::LineReader reader(fd);
  // Starts filled, so the check below shows that a failed read clears the line and does not leave
  // old text in it.
  std::string line = "stale";
  bool error = false;
  EXPECT_FALSE(reader.ReadLine(line, error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(line.empty());
  // A loop that tests AtEnd also stops after an error and does not read again.
  EXPECT_TRUE(reader.AtEnd());
  close(fd);
}

}  // namespace

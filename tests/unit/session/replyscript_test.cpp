// The reply script: field readers, keyword matching, recipient splitting,
// line splitting, and whole scripts read into the clients' queues.
#include "session/replyscript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

using replyscript::Command;

// The cases fix how lenient the field readers are: leading blanks are skipped, a doubled quote
// stands for one quote, and text between a closing quote and the comma is dropped, so "abc" junk
// ,"d" gives abc and d. An unquoted string field reads as empty but still uses up its place. An
// integer takes its leading digits, so 42xyz is 42, while x9 and -5 give 0 and a value too big for
// an int stops at 2147483647.
TEST(ReplyScriptFields, ReadInOrder) {
  struct Case {
    const char* line;
    const char* kinds;  // 's' string field, 'i' integer field
    std::vector<std::string> values;
  };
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
    // One position runs through the whole line: each reader starts where the one before it
    // stopped, so the order of the calls decides which field is which.
    size_t pos = 0;
    std::vector<std::string> got;
    // Integers are turned back into text so that one vector can hold both kinds of field.
    for (const char* k = c.kinds; *k; ++k)
      got.push_back(*k == 's' ? replyscript::ReadStringField(line, pos)
                              : std::to_string(replyscript::ReadIntField(line, pos)));
    EXPECT_EQ(got, c.values);
    // Reading fields past the end, as "only" with three reads does, must not push the position
    // beyond the line, or the next read would start out of range.
    EXPECT_LE(pos, line.size());
  }
}

// Two fields are read from each line with one shared flag. For "a without a closing quote the
// first read sets it and the second, already at the end, must leave it set; for x,"b only the
// second read can set it. In "a"",b the doubled quote is a literal quote, so the field stays open
// to the end of the line.
TEST(ReplyScriptFields, AQuotedFieldWithoutItsClosingQuoteIsMarked) {
  struct Case {
    const char* line;
    bool unterminated;
  };
  const std::vector<Case> cases = {
      {R"("a","b")", false},  {R"("a""b")", false}, {R"("a)", true},
      {R"("a"",b)", true},    {R"(x,"b)", true},     {R"("")", false},
      {R"(,,)", false},       {R"(")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view line(c.line);
    size_t pos = 0;
    bool unterminated = false;
    replyscript::ReadStringField(line, pos, &unterminated);
    replyscript::ReadStringField(line, pos, &unterminated);
    EXPECT_EQ(unterminated, c.unterminated);
  }
}

TEST(ReplyScriptFields, LoggableLineShowsNulBytesAndCutsLongLines) {
  // The length 6 is given because the text holds a NUL byte; built from the literal alone, the
  // string would stop after u@la.
  EXPECT_EQ(replyscript::LoggableLine(std::string("u@la\0b", 6)), "u@la^@b");
  EXPECT_EQ(replyscript::LoggableLine("short"), "short");
  std::string shown = replyscript::LoggableLine(std::string(100000, 'x'));
  // The cut keeps 200 characters and adds three dots, so a line of 100000 shows as 203.
  EXPECT_EQ(shown, std::string(200, 'x') + "...");
}

// A keyword matches when the line begins with it, with case and leading blanks counting, and
// whatever follows is left for the field readers. "Sayings" therefore runs Say with fields read
// from offset 3, at "ings". "End" alone matches nothing, since the keyword is the whole of "End
// Sub".
TEST(ReplyScriptFields, KeywordsMatchByPrefixInTableOrder) {
  struct Case {
    const char* line;
    Command command;
    size_t fieldsAt;
  };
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
    // The odd start value shows that the offset is written even when nothing matches, where it
    // must come back as 0.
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
  // A semicolon separates only when no comma comes after it: "a;b,c" keeps "a;b" whole, while
  // "a,b;c" falls into three. Empty items are dropped, but blanks around an address are kept.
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
    // Tells "a," from "a": both leave the copy text empty, but only the first had a comma. The
    // copy text itself is not split here, so "a,b,c" gives "b,c" in one piece.
    bool hasCc;
  };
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

// Each case goes through a pipe, as the reader works on a file descriptor. Empty lines are left
// out of the comparison, so "A\r\r\n\nB" only has to yield A and B; the next test is the one that
// counts empty lines.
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
    // Everything is written before anything is read, on the same thread, so a case has to fit in
    // the pipe's buffer or this write would block for good. The longest here is 5002 bytes.
    ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Closing the write end is what lets the reader see the end of the input; with it open, the
    // last read would wait forever.
    close(fds[1]);
    replyscript::LineReader reader(fds[0]);
    std::vector<std::string> got;
    std::string line;
    bool error = false;
    while (!reader.AtEnd() && reader.ReadLine(line, error))
      if (!line.empty()) got.push_back(line);
    close(fds[0]);
    EXPECT_FALSE(error);
    EXPECT_EQ(got, c.lines);
  }
}

// With a cut of 4095 the CR is byte 4096 and the LF byte 4097, so a reader that fetches 4096 bytes
// at a time gets them in two reads and has to remember the CR. The cuts of 1 and 4096 put both
// characters on the same side of that border.
TEST(ReplyScriptFields, CrLfMakesOneLineEndNotTwo) {
  // Empty lines are skipped by the loader, but the reader itself must not
  // see a second, empty line in a CR LF, wherever the read cut it.
  for (size_t cut : {size_t{1}, size_t{4095}, size_t{4096}}) {
    SCOPED_TRACE(cut);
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
    // Nothing is filtered here, so a split CR LF would show up as an extra empty string. The final
    // CR LF must also leave the reader at its end, or the loop would add an empty third line.
    EXPECT_EQ(got, (std::vector<std::string>{std::string(cut, 'a'), "b"}));
  }
}

TEST(ReplyScriptFields, ReadErrorReturnsWhatWasRead) {
  // A directory cannot be read: the first read fails.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  replyscript::LineReader reader(fd);
  // The old content shows that a failed read clears the caller's string, so a line from an earlier
  // call cannot be taken for a new one.
  std::string line = "stale";
  bool error = false;
  EXPECT_FALSE(reader.ReadLine(line, error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(line.empty());
  // After an error the reader counts as finished, which is what stops a loop that tests AtEnd
  // before each ReadLine.
  EXPECT_TRUE(reader.AtEnd());
  close(fd);
}

// The loader on its own, with a sink that writes down every call.
class RecordingSink : public replyscript::Sink {
 public:
  // One string per call, in the order the loader makes them, so comparing the whole vector checks
  // order, fields and the absence of further calls at once.
  std::vector<std::string> calls;
  // Tags whose MailTo makes no message record.
  std::vector<std::string> noRecordFor;

  bool MailTo(const replyscript::Mail& m) override {
    // The cc part is written only when hasCc is set, which keeps a mail without copies distinct
    // from one whose copy text is empty.
    calls.push_back("MailTo " + m.tag + " to=" + m.firstRecipient + (m.hasCc ? " cc=" + m.cc : "") +
                    " flag=" + std::to_string(m.flag) + " subject=" + m.subject + " file=" + m.messageFile);
    // The result tells the loader whether there is a message that a following MailCC can add to;
    // after false it must hold such a line back.
    return std::find(noRecordFor.begin(), noRecordFor.end(), m.tag) == noRecordFor.end();
  }
  void MailCC(const std::string& cc) override { calls.push_back("MailCC " + cc); }
  void RefreshNewsgroups(const std::string& tag, const std::string& file) override {
    calls.push_back("RefreshNewsgroups " + tag + " " + file);
  }
  void GetMessage(const replyscript::ArticleRequest& r) override {
    calls.push_back("GetMessage " + r.tag + " " + r.group + " " + r.article + " " + r.number + " " + r.comment);
  }
  void PostArticle(const replyscript::Post& p) override {
    calls.push_back(std::string(p.isReply ? "Reply " : "Post ") + p.tag + " " + p.newsgroups + " " + p.subject +
                    " " + p.articleFile);
  }
  void GetWaitingMessages(const std::string& tag) override { calls.push_back("GetWaitingMessages " + tag); }
  void AttachFile(const AttachmentRequest& r) override {
    std::string to;
    for (const auto& x : r.recipients) to += "[" + x + "]";
    calls.push_back("AttachFile " + r.tag + " " + r.sourcePath + " " + to + " " + r.sender + " " + r.encoding);
  }
  void GetGroupArticles(const std::string& tag, const std::string& group, char mode) override {
    // The mode is logged as a number because it can be '\0', which would otherwise put a NUL byte
    // into the text; an empty mode field shows as 0.
    calls.push_back("GetGroupArticles " + tag + " " + group + " " + std::to_string(static_cast<int>(mode)));
  }
  void CancelArticle(const replyscript::Cancel& c) override {
    calls.push_back("CancelArticle " + c.tag + " " + c.newsgroups + " " + c.sender + " " + c.replyTo + " " +
                    c.articleId);
  }
  void UnknownCommand(const std::string& line) override { calls.push_back("unknown " + line); }
  void ReadError() override { calls.push_back("read error"); }
  void OutOfMemory() override { calls.push_back("out of memory"); }
  void BadLine(const std::string& line, const char* why) override {
    // The line is passed through LoggableLine, so a NUL shows as ^@ and a long line is cut.
    // Expected strings have to go through the same function to match.
    calls.push_back(std::string("bad (") + why + ") " + replyscript::LoggableLine(line));
  }
  // Files whose names start with "missing" cannot be read.
  bool FileReadable(const std::string& path) override { return path.rfind("missing", 0) != 0; }
};

// Should opening a FIFO wait for a writer after all, this opens one after a
// while, so that the test fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { Watch(); }) {}
  ~FifoWatchdog() { Release(); }
  // Ends the watch; true when the FIFO had to be opened for a writer.
  bool Release() {
    {
      // The flag is set under the mutex so that the change cannot fall between the watcher's test
      // of it and the start of its wait, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    cv_.notify_one();
    // Release runs twice when a test calls it and the destructor follows; the second time the
    // thread is already joined, and joining again would throw.
    if (thread_.joinable()) thread_.join();
    // Read only after the join, when the watcher can no longer write it, so no lock is needed.
    return hadToRelease_;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a Release that comes before this wait begins as well as spurious
    // wakeups. The wait returns true once the test has finished and false only when 20 seconds
    // pass first.
    if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; })) return;
    hadToRelease_ = true;
    // If a reader is stuck in its own open, this open succeeds and wakes it, and the close that
    // follows gives it end of file. If no one is reading, O_NONBLOCK makes the call fail at once,
    // so the watcher cannot hang either.
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool hadToRelease_ = false;
  // Must stay the last member: members are built in order of declaration, and the thread starts in
  // the constructor and uses the mutex, the condition variable and both flags straight away.
  std::thread thread_;
};

// Gives each loader test a directory of its own and no window or clients, so that what
// LoadReplyScript does can be judged from the sink's calls alone.
class ReplyScriptLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/sk_script_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the path is handed back. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// A MailCC depends on the MailTo before it: t1 and t4 made records, so theirs are passed on, even
// the empty one, while those after t2 and t3 are dropped without a call. Say and Comment both
// arrive as PostArticle and differ only in isReply. End Sub ends the reading, so the "late" line
// is never seen.
TEST_F(ReplyScriptLoad, EachCommandReachesTheSinkWithItsFields) {
  std::string path = Write("REPLY.EBS",
                           "Sub Script()\r\n"
                           "MailTo \"t1\",\"a@x,b@y,c@z\",3,\"Hi\",\"m1\"\r\n"
                           "MailCC \"d@w\"\r\n"
                           "MailTo \"t2\",\"e@v\",0,\"\",\"m2\"\r\n"
                           "MailCC \"lost1\"\r\n"  // t2 made no record
                           "MailTo \"t3\",\"f@u\",0,\"\",\"\"\r\n"
                           "MailCC \"lost2\"\r\n"  // t3 had no message file: not even offered
                           "MailTo \"t4\",\"g@t\",1,\"\",\"m4\"\r\n"
                           "MailCC \"\"\r\n"
                           "Say \"t5\",\"grp\",\"x\",1,\"S\",\"a.txt\"\r\n"
                           "Comment \"t6\",\"grp\",\"x\",\"y\",2,\"Re\",\"r.txt\"\r\n"
                           "RefreshNewsgroups \"t7\",\"g.lst\"\r\n"
                           "GetMessage \"t8\",\"grp\",\"<1@x>\",\"10\",\"0\"\r\n"
                           "GetWaitingMessages \"t9\"\r\n"
                           "SendMail\r\n"
                           "AttachFile \"t10\",\"/p\",\"a,b;c\",\"me\",\"MIME\"\r\n"
                           "GetGroupArticles \"t11\",\"grp\",\"\"\r\n"
                           "CancelArticle \"t12\",\"grp\",\"me\",\"re\",\"<id>\"\r\n"
                           "Bogus line\r\n"
                           "End Sub\r\n"
                           "GetWaitingMessages \"late\"\r\n");
  RecordingSink sink;
  sink.noRecordFor = {"t2"};
  // The result speaks for the file and not for its lines: it is kRead although one line is bad and
  // another unknown.
  EXPECT_EQ(replyscript::LoadReplyScript(path, sink), replyscript::LoadResult::kRead);
  // What is absent matters as well: SendMail makes no call, and neither do the two lost MailCC
  // lines.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{
                            "MailTo t1 to=a@x cc=b@y,c@z flag=3 subject=Hi file=m1",
                            "MailCC d@w",
                            "MailTo t2 to=e@v flag=0 subject= file=m2",
                            "bad (a field it needs is missing) MailTo \"t3\",\"f@u\",0,\"\",\"\"",
                            "MailTo t4 to=g@t flag=1 subject= file=m4",
                            "MailCC ",
                            "Post t5 grp S a.txt",
                            "Reply t6 grp Re r.txt",
                            "RefreshNewsgroups t7 g.lst",
                            "GetMessage t8 grp <1@x> 10 0",
                            "GetWaitingMessages t9",
                            "AttachFile t10 /p [a][b][c] me MIME",
                            "GetGroupArticles t11 grp 0",
                            "CancelArticle t12 grp me re <id>",
                            "unknown Bogus line",
                        }));
}

// Each line is placed between two that work, so the test shows both that it is reported with the
// right reason and that the reading goes on after it. A bad line is reported once and its command
// does not reach the sink.
TEST_F(ReplyScriptLoad, LinesThatCannotBeCarriedOutAreReportedAndTheOthersRun) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL byte in the middle.
    std::string line;
    const char* why;  // null: the line runs
  };
  const char* kMissing = "a field it needs is missing";
  const char* kQuote = "a quoted field has no closing quote";
  const char* kFile = "a file it names cannot be read";
  const char* kNul = "it holds a NUL byte";
  // In the case with the quote missing after a@x, the recipient field runs on to the quote before
  // s and becomes "a@x,0,". The rest up to the next comma is skipped, "m" is read as the number,
  // and nothing is left for the message file. The quotes pair up by chance, so the reason is a
  // missing field and not an open quote. Recipients of ";;" count as missing too, since no address
  // is left after splitting, but GetWaitingMessages runs without its tag.
  const std::vector<Case> cases = {
      {"MailTo \"t\",\"a@x\",0,\"s\",\"m\"", nullptr},
      {"MailTo \"t\",\"a@x\"", kMissing},
      {"MailTo \"t\",\"\",0,\"s\",\"m\"", kMissing},
      {"MailTo \"t\",\"a@x\",0,\"s\",\"missing.txt\"", kFile},
      {"MailTo \"t\",\"a@x,0,\"s\",\"m\"", kMissing},  // the quote runs on to "s"
      {"MailTo \"t\",\"a@x\",0,\"s\",\"m", kQuote},
      {std::string("MailTo \"t\",\"u@la") + '\0' + "b.test\",0,\"s\",\"m\"", kNul},
      {"MailCC \"b@x", kQuote},
      {"RefreshNewsgroups \"t\"", kMissing},
      {"RefreshNewsgroups \"t\",\"g.lst\"", nullptr},
      {"GetMessage \"t\",\"grp\"", kMissing},
      {"Say \"t\",\"grp\",\"x\",1,\"S\",\"missing.txt\"", kFile},
      {"Say \"t\",\"\",\"x\",1,\"S\",\"a.txt\"", kMissing},
      {"Comment \"t\",\"grp\",\"x\",\"y\",2,\"Re\"", kMissing},
      {"AttachFile \"t\",\"missing.bin\",\"a@x\",\"me\",\"MIME\"", kFile},
      {"AttachFile \"t\",\"/p\",\";;\",\"me\",\"MIME\"", kMissing},
      {"GetGroupArticles \"t\",\"\",\"h\"", kMissing},
      {"CancelArticle \"t\",\"grp\",\"me\",\"re\"", kMissing},
      {"GetWaitingMessages \"t", kQuote},
      {"GetWaitingMessages", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(replyscript::LoggableLine(c.line));
    std::string path = Write("REPLY.EBS", "Sub Script()\r\nGetWaitingMessages \"before\"\r\n" + c.line +
                                              "\r\nGetWaitingMessages \"after\"\r\nEnd Sub\r\n");
    RecordingSink sink;
    replyscript::LoadReplyScript(path, sink);
    // Has to be fatal: front, back and the index below would be out of range on a shorter vector.
    ASSERT_EQ(sink.calls.size(), 3u);
    EXPECT_EQ(sink.calls.front(), "GetWaitingMessages before");
    EXPECT_EQ(sink.calls.back(), "GetWaitingMessages after");
    if (c.why)
      EXPECT_EQ(sink.calls[1], std::string("bad (") + c.why + ") " + replyscript::LoggableLine(c.line));
    else
      EXPECT_EQ(sink.calls[1].rfind("bad", 0), std::string::npos) << sink.calls[1];
  }
}

TEST_F(ReplyScriptLoad, AMailCcAfterARefusedMailToHasNothingToAddTo) {
  std::string path = Write("REPLY.EBS",
                           "Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"m\"\r\nMailCC \"b@x\"\r\n"
                           "MailTo \"u\",\"c@x\",0,\"s\",\"missing\"\r\nMailCC \"d@x\"\r\nEnd Sub\r\n");
  RecordingSink sink;
  replyscript::LoadReplyScript(path, sink);
  // Three calls and not four: the refused MailTo also ends the hold on the message before it.
  // Otherwise d@x would be added to the copies of the mail for a@x.
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[1], "MailCC b@x");
  EXPECT_EQ(sink.calls[2].rfind("bad (a file it names cannot be read)", 0), 0u) << sink.calls[2];
}

// Every path that is not a plain file must be turned away without a read and without blocking,
// each with a result the caller can tell apart. Opening a FIFO for reading normally waits for a
// writer, which is why the watchdog runs alongside.
TEST_F(ReplyScriptLoad, OnlyARegularFileIsReadAndNothingWaits) {
  const std::string script = "Sub Script()\r\nGetWaitingMessages \"t\"\r\nEnd Sub\r\n";
  std::string regular = Write("regular", script);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The link points at a script that would load, so its refusal shows that the link itself is
  // judged and not its target.
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  // The first line lacks its parentheses, which is enough for the file not to count as a script.
  std::string notScript = Write("other", "Sub Script\r\nGetWaitingMessages \"t\"\r\n");

  FifoWatchdog watchdog(fifo);

  struct Case {
    std::string path;
    replyscript::LoadResult result;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {regular, replyscript::LoadResult::kRead, 1},
      {fifo, replyscript::LoadResult::kNotRegular, 0},
      {folder, replyscript::LoadResult::kNotRegular, 0},
      {link, replyscript::LoadResult::kNotRegular, 0},
      {dir_ + "/missing", replyscript::LoadResult::kAbsent, 0},
      {notScript, replyscript::LoadResult::kNotScript, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    EXPECT_EQ(replyscript::LoadReplyScript(c.path, sink), c.result);
    EXPECT_EQ(sink.calls.size(), c.calls);
  }
  // Called here instead of leaving it to the destructor, because the answer is needed: true would
  // mean that the loader sat in open until the watcher let it go.
  EXPECT_FALSE(watchdog.Release()) << "opening the FIFO waited for a writer";
}

// The loader is entered with an open descriptor here, since by path a folder is refused as not
// regular before any read. Reading a folder's descriptor fails at once, and the only call expected
// is the single error.
TEST_F(ReplyScriptLoad, AReadErrorIsReportedOnceAndEndsTheReading) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  RecordingSink sink;
  replyscript::LoadReplyScriptFrom(fd, sink);
  ::close(fd);
  EXPECT_EQ(sink.calls, std::vector<std::string>{"read error"});
}

// Whole scripts, read by the status window into its clients.
class ReplyScriptRead : public SessionTest {
 protected:
  // Settings and script have to be in place before this call. It builds a new window each time, so
  // a test that reads several scripts does not see queues left by the one before.
  void Read() {
    dlg_ = std::make_unique<CInternetDlg>(loop_, nullptr);
    dlg_->ReadReplyScript();
  }
  // Declared before the window so that it is destroyed after it; the window is built on a
  // reference to this loop.
  platform::EventLoop loop_;
  std::unique_ptr<CInternetDlg> dlg_;
};

TEST_F(ReplyScriptRead, EveryCommandReachesItsQueue) {
  // Both counters show up in results below: the two mails get identifiers 41 and 42, and the
  // cancel file is can0007 because the temp file number is raised before it is used.
  Configure("Next Message Id=41\r\nNext Temp File=6\r\n");
  // The files the commands will read are there: a line naming a missing
  // one is refused.
  for (const char* name : {"m1.txt", "m2.txt", "art.txt", "re.txt"})
    std::ofstream(dir_ + name) << "x";
  const std::string d = dir_;
  WriteScript(
      "Sub Script()\r\n"
      "MailTo \"t1\",\"a@x, b@y,c@z\",3,\"Hello \"\"you\"\"\",\"" + d + "m1.txt\"\r\n"
      "MailCC \"d@w\"\r\n"
      "MailTo \"t2\",\"e@v\",0,\"\",\"" + d + "m2.txt\"\r\n"
      "\r\n"
      "MailTo \"t3\",\"\",0,\"No\",\"" + d + "m3.txt\"\r\n"
      "MailCC \"ignored@w\"\r\n"
      "SendMail\r\n"
      "Sayings \"t4\",\"grp.one\",\"x\",1,\"Subj\",\"" + d + "art.txt\"\r\n"
      "Comment \"t5\",\"grp.two\",\"x\",\"y\",2,\"Re: S\",\"" + d + "re.txt\"\r\n"
      "RefreshNewsgroups \"t6\",\"groups.lst\"\r\n"
      "GetMessage \"g1\",\"grp.a\",\"<1@x>\",\"10\",\"0\"\r\n"
      "GetWaitingMessages \"t7\"\r\n"
      "GetMessage \"g2\",\"grp.b\",\"22\",\"11\",\"5\"\r\n"
      "GetMessage \"g3\",\"grp.a\",\"33\",\"12\",\"0\"\r\n"
      "GetMessage \"g4\",\"grp.a\",\"44\",\"13\",\"0\"\r\n"
      "GetGroupArticles \"t8\",\"grp.h\",\"hdrs\"\r\n"
      "GetGroupArticles \"t9\",\"grp.e\",\"\"\r\n"
      "CancelArticle \"t11\",\"grp.c\",\"me@here\",\"reply@here\",\"<abc@host>\"\r\n"
      " MailTo \"bad\"\r\n"
      "End Sub\r\n"
      "MailTo \"late\",\"z@z\",0,\"\",\"late.txt\"\r\n");
  Read();

  const auto& mail = dlg_->SmtpClient().Messages();
  // Of the three MailTo lines only two are queued, as t3 names no recipient.
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0]->Tag(), "t1");
  EXPECT_EQ(mail[0]->FirstRecipient(), "a@x");
  // The copies come from two places: the rest of the recipient field, with the blank before b@y
  // removed, and then the MailCC line that follows.
  EXPECT_EQ(mail[0]->CopyRecipients(), (std::vector<std::string>{"b@y", "c@z", "d@w"}));
  EXPECT_EQ(mail[0]->Flag(), 3);
  EXPECT_EQ(mail[0]->Subject(), "Hello \"you\"");
  EXPECT_EQ(mail[0]->MessageFile(), dir_ + "m1.txt");
  EXPECT_EQ(mail[1]->FirstRecipient(), "e@v");
  EXPECT_TRUE(mail[1]->CopyRecipients().empty());  // the MailCC after t3 had no record
  // Consecutive identifiers, and the counter moved past both.
  EXPECT_EQ(mail[0]->IdNumber(), 41u);
  EXPECT_EQ(mail[1]->IdNumber(), 42u);
  EXPECT_EQ(Setting("Next Message Id"), "43");
  // Set here because mail was queued and the settings do not turn it off; the tests further down
  // show it unset with no mail and with the setting at NO.
  EXPECT_TRUE(dlg_->CheckTwicePending());

  const auto& cmds = dlg_->NntpClient().Commands();
  // Six commands from the whole script: Say, Comment, the group list, the first GetMessage,
  // GetWaitingMessages and the cancel. The later GetMessage lines hang on the first one, and
  // GetGroupArticles only records a mode for its group.
  ASSERT_EQ(cmds.size(), 6u);
  auto* say = dynamic_cast<CNntpPostCommand*>(cmds[0].get());
  ASSERT_NE(say, nullptr);
  // "Sayings" runs Say with its fields read from "ings ...": the tag field
  // is not quoted, so it is empty and swallows "t4".
  EXPECT_EQ(say->Tag(), "");
  EXPECT_EQ(say->Newsgroups(), "grp.one");
  EXPECT_EQ(say->Subject(), "Subj");
  EXPECT_EQ(say->FilePath(), dir_ + "art.txt");
  EXPECT_FALSE(say->IsReply());
  auto* comment = dynamic_cast<CNntpPostCommand*>(cmds[1].get());
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->Tag(), "t5");
  EXPECT_EQ(comment->Newsgroups(), "grp.two");
  EXPECT_EQ(comment->Subject(), "Re: S");
  EXPECT_EQ(comment->FilePath(), dir_ + "re.txt");
  // Both verbs make the same command type, so this flag is what sets a Comment apart from a Say.
  EXPECT_TRUE(comment->IsReply());
  EXPECT_FALSE(comment->IsCancel());
  auto* list = dynamic_cast<CNntpGroupListCommand*>(cmds[2].get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->TargetPath(), "groups.lst");
  EXPECT_EQ(list->TempPath(), dir_ + "allgroup.tmp");
  auto* first = dynamic_cast<CNntpGetMessageCommand*>(cmds[3].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Tag(), "g1");
  EXPECT_EQ(first->Article(), "<1@x>");
  EXPECT_EQ(first->Number(), "10");
  EXPECT_EQ(first->Comment(), "0");
  EXPECT_NE(dynamic_cast<CNntpGetWaitingCommand*>(cmds[4].get()), nullptr);
  EXPECT_EQ(cmds[4]->Tag(), "t7");
  auto* cancel = dynamic_cast<CNntpPostCommand*>(cmds[5].get());
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->Tag(), "t11");
  EXPECT_EQ(cancel->Newsgroups(), "grp.c");
  EXPECT_EQ(cancel->Subject(), "Cancel request");
  EXPECT_TRUE(cancel->IsCancel());
  EXPECT_FALSE(cancel->IsReply());
  EXPECT_EQ(cancel->FilePath(), dir_ + "spool/can0007.dat");
  // The cancel article is written while the script is read: the sender fills both Sender and From,
  // the identifier goes into the Control line, and an empty line parts the headers from the text,
  // which has no line end of its own.
  EXPECT_EQ(ReadFile(cancel->FilePath()),
            "Sender: me@here\r\nFrom: me@here\r\nReply-To: reply@here\r\nControl: cancel <abc@host>\r\n\r\n"
            "Message cancelled by author");
  struct stat st {};
  ASSERT_EQ(::stat(cancel->FilePath().c_str(), &st), 0);
  // The mask drops the file type bits from the mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the first article request is queued; the others follow it, each
  // group's requests together.
  std::vector<std::string> order;
  for (auto* r : dlg_->NntpClient().ArticleRequests()) order.push_back(r->Tag());
  // g1, g3 and g4 ask for grp.a and g2 for grp.b. The order is what results when g3 is put
  // directly behind g1, ahead of g2, and g4 then directly behind g1 again, so the later request of
  // a group comes before the earlier one.
  EXPECT_EQ(order, (std::vector<std::string>{"g1", "g4", "g3", "g2"}));

  const auto& modes = dlg_->NntpClient().GroupModes();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].tag, "t8");
  // The mode is the first character of its field, so "hdrs" gives 'h'. An empty field is stored as
  // '\0', which stays distinct from the 'x' returned for a group that no line named.
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.h"), 'h');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.e"), '\0');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.none"), 'x');

  std::string log = EventLog();
  EXPECT_NE(log.find("ERR "), std::string::npos);
  // Two blanks before MailTo: one belongs to the message, the other is the line's own leading
  // blank, which kept it from matching the keyword.
  EXPECT_NE(log.find("Unknown script command  MailTo \"bad\""), std::string::npos) << log;
  EXPECT_EQ(log.find("late"), std::string::npos);
}

TEST_F(ReplyScriptRead, AnAttachmentReachesTheEncoder) {
  // Its own script: the encoder queues the sections it makes on the sender.
  Configure("");
  std::ofstream(dir_ + "pic.bin") << "x";
  WriteScript("Sub Script()\r\nAttachFile \"t10\",\"" + dir_ + "pic.bin\",\";a@x;;b@y\",\"me@here\",\"MIME\"\r\n");
  Read();
  ASSERT_EQ(dlg_->Attachments().size(), 1u);
  const AttachmentRequest& at = dlg_->Attachments()[0];
  EXPECT_EQ(at.tag, "t10");
  EXPECT_EQ(at.sourcePath, dir_ + "pic.bin");
  // The empty items around the semicolons are gone by the time the request is stored. The script
  // has no End Sub either; the end of the file closes it just as well.
  EXPECT_EQ(at.recipients, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(at.sender, "me@here");
  EXPECT_EQ(at.encoding, "MIME");
  EXPECT_EQ(app_->FailureCount("Script"), 0);
}

TEST_F(ReplyScriptRead, LinesNotCarriedOutAreLoggedWithTheLineAndFailTheRun) {
  Configure("");
  std::ofstream(dir_ + "ok.txt") << "x";
  WriteScript("Sub Script()\n"
              "BogusVerb 1,2\n"
              "MailTo \"t\",\"a@x\"\n"
              "Say \"s\",\"grp\",\"x\",1,\"S\",\"" + dir_ + "gone.txt\"\n" +
              std::string("MailTo \"n\",\"u@la") + '\0' + "b.test\",0,\"s\",\"" + dir_ + "ok.txt\"\n"
              "MailTo \"q\",\"a@x\",0,\"s\",\"" + dir_ + "ok.txt\n"
              "MailTo \"good\",\"a@x\",0,\"s\",\"" + dir_ + "ok.txt\"\n"
              "End Sub\n");
  Read();
  // Only the sound line is queued, and nothing was sent to a cut address.
  const auto& mail = dlg_->SmtpClient().Messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0]->Tag(), "good");
  EXPECT_TRUE(dlg_->NntpClient().Commands().empty());
  std::string log = EventLog();
  for (const std::string& expected : {
           std::string("ERR Unknown script command BogusVerb 1,2"),
           std::string("ERR Script line not carried out, a field it needs is missing: MailTo \"t\",\"a@x\""),
           "ERR Script line not carried out, a file it names cannot be read: Say \"s\",\"grp\",\"x\",1,\"S\",\"" +
               dir_ + "gone.txt\"",
           std::string("ERR Script line not carried out, it holds a NUL byte: MailTo \"n\",\"u@la^@b.test\""),
           std::string("ERR Script line not carried out, a quoted field has no closing quote: MailTo \"q\""),
       })
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  // One failure for each refused line: the unknown verb, the missing fields, the unreadable file,
  // the NUL byte and the open quote. The sound line adds none.
  EXPECT_EQ(app_->FailureCount("Script"), 5);
}

TEST_F(ReplyScriptRead, LineFeedLineEndsAreReadLikeCrLf) {
  Configure("");
  std::ofstream(dir_ + "f") << "x";
  WriteScript("Sub Script()\nMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "f\"\nEnd Sub\nMailTo \"late\"\n");
  Read();
  ASSERT_EQ(dlg_->SmtpClient().Messages().size(), 1u);
  EXPECT_EQ(dlg_->SmtpClient().Messages()[0]->Tag(), "t");
  // This also shows that End Sub stops the reading: the "late" line lacks most of its fields and
  // would have been logged as an error had it been read.
  EXPECT_EQ(EventLog().find("ERR "), std::string::npos) << EventLog();
  EXPECT_EQ(app_->FailureCount("Script"), 0);
}

TEST_F(ReplyScriptRead, ScriptsThatRunNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The header has to be the first line and match in case. A file that fails this is passed over
  // quietly, with no error in the log, and a header further down does not rescue it.
  const std::vector<Case> cases = {
      {"wrong first line", "sub script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"f\"\r\n"},
      {"commands before the header", "MailTo \"t\",\"a@x\",0,\"s\",\"f\"\r\nSub Script()\r\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("");
    WriteScript(c.bytes);
    Read();
    EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
    EXPECT_FALSE(dlg_->CheckTwicePending());
    EXPECT_EQ(EventLog().find("ERR "), std::string::npos);
  }
  // No script at all.
  Configure("");
  Read();
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
}

TEST_F(ReplyScriptRead, ReadErrorIsLoggedAndEndsTheReading) {
  // A script that opens but cannot be read: a folder of that name.
  Configure("");
  ASSERT_EQ(::mkdir((dir_ + "net/REPLY.EBS").c_str(), 0700), 0);
  Read();
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  std::string log = EventLog();
  size_t at = log.find("ERR Error reading reply.ebs");
  ASSERT_NE(at, std::string::npos) << log;
  // The match at "at" begins with "ERR ", so the text searched for here starts at at + 4. Starting
  // from at + 5 skips that one and finds only a second report.
  EXPECT_EQ(log.find("Error reading reply.ebs", at + 5), std::string::npos) << log;
}

TEST_F(ReplyScriptRead, AFifoInPlaceOfTheScriptIsRefusedWithALogLine) {
  Configure("");
  const std::string fifo = dir_ + "net/REPLY.EBS";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoWatchdog watchdog(fifo);
  Read();
  EXPECT_FALSE(watchdog.Release()) << "opening the FIFO waited for a writer";
  EXPECT_TRUE(dlg_->NntpClient().Commands().empty());
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  // The FIFO gets the same opening words as other reading errors, followed by its path and the
  // reason.
  EXPECT_NE(EventLog().find("ERR Error reading reply.ebs: " + fifo + " is not a regular file, not read"),
            std::string::npos)
      << EventLog();
}

TEST_F(ReplyScriptRead, CancelFileThatCannotBeMadeIsLoggedAndStillQueued) {
  Configure("Next Temp File=0\r\n");
  // With the folder gone the cancel file cannot be created. rmdir works only on an empty folder,
  // so this has to come before anything is spooled.
  ASSERT_EQ(::rmdir((dir_ + "spool").c_str()), 0);
  WriteScript("Sub Script()\r\nCancelArticle \"t\",\"grp\",\"me@here\",\"me@here\",\"<a@b>\"\r\nEnd Sub\r\n");
  Read();
  const std::string name = dir_ + "spool/can0001.dat";
  EXPECT_NE(EventLog().find("ERR Can't create temp msg file " + name), std::string::npos) << EventLog();
  // The post is queued all the same; it fails when its file cannot be read.
  const auto& cmds = dlg_->NntpClient().Commands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* cancel = dynamic_cast<CNntpPostCommand*>(cmds[0].get());
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->IsCancel());
  // The command keeps the name chosen for the file even though the file was never made; with the
  // counter at 0 that is number 1.
  EXPECT_EQ(cancel->FilePath(), name);
}

TEST_F(ReplyScriptRead, NoEndSubRunsToTheEndAndCheckTwiceFollowsTheSetting) {
  Configure("Pop3 Check Twice=NO\r\n");
  // Lone carriage returns, a file name in another case, no End Sub.
  std::ofstream(dir_ + "f") << "x";
  std::ofstream(dir_ + "g") << "x";
  std::string script = "Sub Script()\rMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "f\"\rMailTo \"u\",\"b@x\",0,\"s\",\"" +
                       dir_ + "g\"";
  // Written directly and not through WriteScript, so that the script sits under a lower case name.
  std::ofstream(dir_ + "net/reply.ebs", std::ios::binary) << script;
  Read();
  // Two messages mean that the last line counts although neither a line end nor an End Sub follows
  // it.
  EXPECT_EQ(dlg_->SmtpClient().Messages().size(), 2u);
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

TEST_F(ReplyScriptRead, MailToWithoutFileQueuesNothingAndStillLeavesCheckTwiceUnset) {
  Configure("");
  WriteScript("Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"\"\r\nMailCC \"b@x\"\r\nEnd Sub\r\n");
  Read();
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  // The settings are the defaults under which queued mail does set it, so what decides here is
  // that nothing was queued: the MailTo has no message file, and the MailCC after it has no record
  // to add to.
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

}  // namespace

// The reply script's loader on its own: what reaches its sink, what is
// reported, and what it refuses to read (anything but a regular file, a
// read error).
#include "session/replyscript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "unit/session/session_fixture.h"

namespace {

using replyscript::Command;

// The loader on its own, with a sink that writes down every call.
class RecordingSink : public replyscript::Sink {
 public:
  std::vector<std::string> calls;
  // Tags whose MailTo makes no message record.
  std::vector<std::string> noRecordFor;

  bool MailTo(const replyscript::Mail& m) override {
    calls.push_back("MailTo " + m.tag + " to=" + m.firstRecipient + (m.hasCc ? " cc=" + m.cc : "") +
                    " flag=" + std::to_string(m.flag) + " subject=" + m.subject + " file=" + m.messageFile);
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
    calls.push_back(std::string("bad (") + why + ") " + replyscript::LoggableLine(line));
  }
  // Files whose names start with "missing" cannot be read.
  bool FileReadable(const std::string& path) override { return path.rfind("missing", 0) != 0; }
};

class ReplyScriptLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_script_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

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
  EXPECT_EQ(replyscript::LoadReplyScript(path, sink), replyscript::LoadResult::kRead);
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

TEST_F(ReplyScriptLoad, LinesThatCannotBeCarriedOutAreReportedAndTheOthersRun) {
  struct Case {
    std::string line;
    const char* why;  // null: the line runs
  };
  const char* kMissing = "a field it needs is missing";
  const char* kQuote = "a quoted field has no closing quote";
  const char* kFile = "a file it names cannot be read";
  const char* kNul = "it holds a NUL byte";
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
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[1], "MailCC b@x");
  EXPECT_EQ(sink.calls[2].rfind("bad (a file it names cannot be read)", 0), 0u) << sink.calls[2];
}

TEST_F(ReplyScriptLoad, OnlyARegularFileIsReadAndNothingWaits) {
  const std::string script = "Sub Script()\r\nGetWaitingMessages \"t\"\r\nEnd Sub\r\n";
  std::string regular = Write("regular", script);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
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
  EXPECT_FALSE(watchdog.Release()) << "opening the FIFO waited for a writer";
}

TEST_F(ReplyScriptLoad, AReadErrorIsReportedOnceAndEndsTheReading) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  RecordingSink sink;
  replyscript::LoadReplyScriptFrom(fd, sink);
  ::close(fd);
  EXPECT_EQ(sink.calls, std::vector<std::string>{"read error"});
}

}  // namespace

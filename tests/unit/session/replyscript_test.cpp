// The reply script: field readers, keyword matching, recipient splitting,
// line splitting, and whole scripts read into the clients' queues.
#include "session/replyscript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

using replyscript::Command;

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
    size_t pos = 0;
    std::vector<std::string> got;
    for (const char* k = c.kinds; *k; ++k)
      got.push_back(*k == 's' ? replyscript::ReadStringField(line, pos)
                              : std::to_string(replyscript::ReadIntField(line, pos)));
    EXPECT_EQ(got, c.values);
    EXPECT_LE(pos, line.size());
  }
}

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

TEST(ReplyScriptFields, LinesEndAtCarriageReturnsAndDropLineFeeds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // the non-empty ones
  };
  const std::vector<Case> cases = {
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\rB", {"A", "B"}},
      {"A\nB\n", {"AB"}},
      {"A\r\r\n\nB", {"A", "B"}},
      {"x\ny\rz", {"xy", "z"}},
      {"", {}},
      {std::string(5000, 'q') + "\r" + "t", {std::string(5000, 'q'), "t"}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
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

TEST(ReplyScriptFields, ReadErrorReturnsWhatWasRead) {
  // A directory cannot be read: the first read fails.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  replyscript::LineReader reader(fd);
  std::string line = "stale";
  bool error = false;
  EXPECT_FALSE(reader.ReadLine(line, error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(line.empty());
  EXPECT_TRUE(reader.AtEnd());
  close(fd);
}

// Whole scripts, read by the status window into its clients.
class ReplyScriptRead : public SessionTest {
 protected:
  void Read() {
    dlg_ = std::make_unique<CInternetDlg>(loop_, nullptr);
    dlg_->ReadReplyScript();
  }
  platform::EventLoop loop_;
  std::unique_ptr<CInternetDlg> dlg_;
};

TEST_F(ReplyScriptRead, EveryCommandReachesItsQueue) {
  Configure("Next Message Id=41\r\nNext Temp File=6\r\n");
  WriteScript(
      "Sub Script()\r\n"
      "MailTo \"t1\",\"a@x, b@y,c@z\",3,\"Hello \"\"you\"\"\",\"m1.txt\"\r\n"
      "MailCC \"d@w\"\r\n"
      "MailTo \"t2\",\"e@v\",0,\"\",\"m2.txt\"\r\n"
      "\r\n"
      "MailTo \"t3\",\"\",0,\"No\",\"m3.txt\"\r\n"
      "MailCC \"ignored@w\"\r\n"
      "SendMail\r\n"
      "Sayings \"t4\",\"grp.one\",\"x\",1,\"Subj\",\"art.txt\"\r\n"
      "Comment \"t5\",\"grp.two\",\"x\",\"y\",2,\"Re: S\",\"re.txt\"\r\n"
      "RefreshNewsgroups \"t6\",\"groups.lst\"\r\n"
      "GetMessage \"g1\",\"grp.a\",\"<1@x>\",\"10\",\"0\"\r\n"
      "GetWaitingMessages \"t7\"\r\n"
      "GetMessage \"g2\",\"grp.b\",\"22\",\"11\",\"5\"\r\n"
      "GetMessage \"g3\",\"grp.a\",\"33\",\"12\",\"0\"\r\n"
      "GetMessage \"g4\",\"grp.a\",\"44\",\"13\",\"0\"\r\n"
      "GetGroupArticles \"t8\",\"grp.h\",\"hdrs\"\r\n"
      "GetGroupArticles \"t9\",\"grp.e\",\"\"\r\n"
      "AttachFile \"t10\",\"/tmp/pic.bin\",\";a@x;;b@y\",\"me@here\",\"MIME\"\r\n"
      "CancelArticle \"t11\",\"grp.c\",\"me@here\",\"reply@here\",\"<abc@host>\"\r\n"
      " MailTo \"bad\"\r\n"
      "End Sub\r\n"
      "MailTo \"late\",\"z@z\",0,\"\",\"late.txt\"\r\n");
  Read();

  const auto& mail = dlg_->SmtpClient().Messages();
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0]->Tag(), "t1");
  EXPECT_EQ(mail[0]->FirstRecipient(), "a@x");
  EXPECT_EQ(mail[0]->CopyRecipients(), (std::vector<std::string>{"b@y", "c@z", "d@w"}));
  EXPECT_EQ(mail[0]->Flag(), 3);
  EXPECT_EQ(mail[0]->Subject(), "Hello \"you\"");
  EXPECT_EQ(mail[0]->MessageFile(), "m1.txt");
  EXPECT_EQ(mail[1]->FirstRecipient(), "e@v");
  EXPECT_TRUE(mail[1]->CopyRecipients().empty());  // the MailCC after t3 had no record
  // Consecutive identifiers, and the counter moved past both.
  EXPECT_EQ(mail[0]->IdNumber(), 41u);
  EXPECT_EQ(mail[1]->IdNumber(), 42u);
  EXPECT_EQ(Setting("Next Message Id"), "43");
  EXPECT_TRUE(dlg_->CheckTwicePending());

  const auto& cmds = dlg_->NntpClient().Commands();
  ASSERT_EQ(cmds.size(), 6u);
  auto* say = dynamic_cast<CNntpPostCommand*>(cmds[0].get());
  ASSERT_NE(say, nullptr);
  // "Sayings" runs Say with its fields read from "ings ...": the tag field
  // is not quoted, so it is empty and swallows "t4".
  EXPECT_EQ(say->Tag(), "");
  EXPECT_EQ(say->Newsgroups(), "grp.one");
  EXPECT_EQ(say->Subject(), "Subj");
  EXPECT_EQ(say->FilePath(), "art.txt");
  EXPECT_FALSE(say->IsReply());
  auto* comment = dynamic_cast<CNntpPostCommand*>(cmds[1].get());
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->Tag(), "t5");
  EXPECT_EQ(comment->Newsgroups(), "grp.two");
  EXPECT_EQ(comment->Subject(), "Re: S");
  EXPECT_EQ(comment->FilePath(), "re.txt");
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
  EXPECT_EQ(ReadFile(cancel->FilePath()),
            "Sender: me@here\r\nFrom: me@here\r\nReply-To: reply@here\r\nControl: cancel <abc@host>\r\n\r\n"
            "Message cancelled by author");
  struct stat st {};
  ASSERT_EQ(::stat(cancel->FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the first article request is queued; the others follow it, each
  // group's requests together.
  std::vector<std::string> order;
  for (auto* r : dlg_->NntpClient().ArticleRequests()) order.push_back(r->Tag());
  EXPECT_EQ(order, (std::vector<std::string>{"g1", "g4", "g3", "g2"}));

  const auto& modes = dlg_->NntpClient().GroupModes();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].tag, "t8");
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.h"), 'h');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.e"), '\0');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.none"), 'x');

  ASSERT_EQ(dlg_->Attachments().size(), 1u);
  const AttachmentRequest& at = dlg_->Attachments()[0];
  EXPECT_EQ(at.tag, "t10");
  EXPECT_EQ(at.sourcePath, "/tmp/pic.bin");
  EXPECT_EQ(at.recipients, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(at.sender, "me@here");
  EXPECT_EQ(at.encoding, "MIME");

  std::string log = EventLog();
  EXPECT_NE(log.find("ERR "), std::string::npos);
  EXPECT_NE(log.find("Unknown script command  MailTo \"bad\""), std::string::npos) << log;
  EXPECT_EQ(log.find("late"), std::string::npos);
}

TEST_F(ReplyScriptRead, ScriptsThatRunNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"line feeds only make one line", "Sub Script()\nMailTo \"t\",\"a@x\",0,\"s\",\"f\"\nEnd Sub\n"},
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
  EXPECT_EQ(log.find("Error reading reply.ebs", at + 5), std::string::npos) << log;
}

TEST_F(ReplyScriptRead, CancelFileThatCannotBeMadeIsLoggedAndStillQueued) {
  Configure("Next Temp File=0\r\n");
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
  EXPECT_EQ(cancel->FilePath(), name);
}

TEST_F(ReplyScriptRead, NoEndSubRunsToTheEndAndCheckTwiceFollowsTheSetting) {
  Configure("Pop3 Check Twice=NO\r\n");
  // Lone carriage returns, a file name in another case, no End Sub.
  std::string script = "Sub Script()\rMailTo \"t\",\"a@x\",0,\"s\",\"f\"\rMailTo \"u\",\"b@x\",0,\"s\",\"g\"";
  std::ofstream(dir_ + "net/reply.ebs", std::ios::binary) << script;
  Read();
  EXPECT_EQ(dlg_->SmtpClient().Messages().size(), 2u);
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

TEST_F(ReplyScriptRead, MailToWithoutFileQueuesNothingAndStillLeavesCheckTwiceUnset) {
  Configure("");
  WriteScript("Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"\"\r\nMailCC \"b@x\"\r\nEnd Sub\r\n");
  Read();
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

}  // namespace

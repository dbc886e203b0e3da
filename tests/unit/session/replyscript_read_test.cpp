// Whole reply scripts, read by the status window into its clients' queues:
// every command, attachments, lines not carried out, line ends, scripts
// that run nothing, read errors and what is not a regular file.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

// Whole scripts, read by the status window into its clients.
class ReplyScriptRead : public SessionTest {
 protected:
  // Builds a new window and reads the script directly, without running the window or the loop, so
  // the tests see the queues just as the reading left them. Configure has to come first, and so
  // does the script file the test wants read.
  void Read() {
    dlg_ = std::make_unique<CInternetDlg>(loop_, nullptr);
    dlg_->ReadReplyScript();
  }
  // Declared before the window, so it is destroyed after the window that was built on it.
  platform::EventLoop loop_;
  std::unique_ptr<CInternetDlg> dlg_;
};

TEST_F(ReplyScriptRead, EveryCommandReachesItsQueue) {
  // Both counters show up in the results: the two queued mails get 41 and 42, and the cancel file
  // is numbered 7, one past the stored 6.
  Configure("Next Message Id=41\r\nNext Temp File=6\r\n");
  // The files the commands will read are there: a line naming a missing
  // one is refused.
  for (const char* name : {"m1.txt", "m2.txt", "art.txt", "re.txt"})
    std::ofstream(dir_ + name) << "x";
  const std::string d = dir_;
  // Two lines test where reading starts and stops: the MailTo with a leading blank is not a known
  // command, and the one after End Sub must not run at all.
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
  // The messages are t1 and t2. The t3 line has no recipient, and its file was not created above,
  // so it leaves no record.
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0]->Tag(), "t1");
  EXPECT_EQ(mail[0]->FirstRecipient(), "a@x");
  // The first address of "a@x, b@y,c@z" is the recipient and the rest become copies, without the
  // blank before b@y. The MailCC line then adds d@w to the message queued just before it.
  EXPECT_EQ(mail[0]->CopyRecipients(), (std::vector<std::string>{"b@y", "c@z", "d@w"}));
  EXPECT_EQ(mail[0]->Flag(), 3);
  // A doubled quote inside a quoted field stands for one quote character.
  EXPECT_EQ(mail[0]->Subject(), "Hello \"you\"");
  EXPECT_EQ(mail[0]->MessageFile(), dir_ + "m1.txt");
  EXPECT_EQ(mail[1]->FirstRecipient(), "e@v");
  EXPECT_TRUE(mail[1]->CopyRecipients().empty());  // the MailCC after t3 had no record
  // Consecutive identifiers, and the counter moved past both.
  EXPECT_EQ(mail[0]->IdNumber(), 41u);
  EXPECT_EQ(mail[1]->IdNumber(), 42u);
  EXPECT_EQ(Setting("Next Message Id"), "43");
  // Queued mail sets this when the settings do not mention Pop3 Check Twice.
  EXPECT_TRUE(dlg_->CheckTwicePending());

  const auto& cmds = dlg_->NntpClient().Commands();
  // The six are the two posts, the group list, g1, the waiting request and the cancel post. The
  // other article requests are checked through ArticleRequests and the GetGroupArticles lines
  // through GroupModes.
  ASSERT_EQ(cmds.size(), 6u);
  auto* say = dynamic_cast<CNntpPostCommand*>(cmds[0].get());
  // Stops the test before the pointer is used if the command is of another class.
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
  // Say and Comment both queue the same class; this flag tells them apart. The Comment line also
  // has one more string before its number.
  EXPECT_TRUE(comment->IsReply());
  EXPECT_FALSE(comment->IsCancel());
  auto* list = dynamic_cast<CNntpGroupListCommand*>(cmds[2].get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->TargetPath(), "groups.lst");
  // The target name is kept as the script gave it, while the temporary file is placed in the
  // message folder.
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
  // This subject does not come from the script line. The article's identifier goes into the
  // Control line of the file instead.
  EXPECT_EQ(cancel->Subject(), "Cancel request");
  EXPECT_TRUE(cancel->IsCancel());
  EXPECT_FALSE(cancel->IsReply());
  EXPECT_EQ(cancel->FilePath(), dir_ + "spool/can0007.dat");
  // The third field of the script line supplies both Sender and From, the fourth Reply-To and the
  // fifth the article to cancel. The text after the blank line has no line end.
  EXPECT_EQ(ReadFile(cancel->FilePath()),
            "Sender: me@here\r\nFrom: me@here\r\nReply-To: reply@here\r\nControl: cancel <abc@host>\r\n\r\n"
            "Message cancelled by author");
  struct stat st {};
  ASSERT_EQ(::stat(cancel->FilePath().c_str(), &st), 0);
  // The file type bits are masked off, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the first article request is queued; the others follow it, each
  // group's requests together.
  std::vector<std::string> order;
  for (auto* r : dlg_->NntpClient().ArticleRequests()) order.push_back(r->Tag());
  // The script order is g1, g2, g3, g4, with only g2 in grp.b. The result fits each later grp.a
  // request going directly behind g1: g1 g2, then g1 g3 g2, then g1 g4 g3 g2.
  EXPECT_EQ(order, (std::vector<std::string>{"g1", "g4", "g3", "g2"}));

  const auto& modes = dlg_->NntpClient().GroupModes();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].tag, "t8");
  // The mode is the first letter of "hdrs". An empty mode field gives a zero character, which
  // stays distinct from the 'x' returned for a group no line named.
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.h"), 'h');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.e"), '\0');
  EXPECT_EQ(dlg_->NntpClient().GroupMode("grp.none"), 'x');

  std::string log = EventLog();
  EXPECT_NE(log.find("ERR "), std::string::npos);
  // The two blanks before MailTo are the one after the message text and the line's own leading
  // blank.
  EXPECT_NE(log.find("Unknown script command  MailTo \"bad\""), std::string::npos) << log;
  EXPECT_EQ(log.find("late"), std::string::npos);
}

TEST_F(ReplyScriptRead, AnAttachmentReachesTheEncoder) {
  // Its own script: the encoder queues the sections it makes on the sender.
  Configure("");
  std::ofstream(dir_ + "pic.bin") << "x";
  // The recipient list has a leading and a doubled semicolon; the empty items between them are
  // dropped, leaving two addresses. There is no End Sub, so the end of the file ends the script.
  WriteScript("Sub Script()\r\nAttachFile \"t10\",\"" + dir_ + "pic.bin\",\";a@x;;b@y\",\"me@here\",\"MIME\"\r\n");
  Read();
  ASSERT_EQ(dlg_->Attachments().size(), 1u);
  const AttachmentRequest& at = dlg_->Attachments()[0];
  EXPECT_EQ(at.tag, "t10");
  EXPECT_EQ(at.sourcePath, dir_ + "pic.bin");
  EXPECT_EQ(at.recipients, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(at.sender, "me@here");
  EXPECT_EQ(at.encoding, "MIME");
  EXPECT_EQ(app_->FailureCount("Script"), 0);
}

TEST_F(ReplyScriptRead, LinesNotCarriedOutAreLoggedWithTheLineAndFailTheRun) {
  Configure("");
  std::ofstream(dir_ + "ok.txt") << "x";
  // Five faulty lines come before the good one, so the good one also shows that a refused line
  // does not end the reading. The NUL is added as a single character because a literal converted
  // to a string would stop at it. The file ok.txt exists, so a missing file cannot be why the NUL
  // line is refused.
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
  // Each reason has its own text, followed by the line itself. The NUL byte is shown as ^@, and
  // the unclosed line is compared only up to its first field.
  for (const std::string& expected : {
           std::string("ERR Unknown script command BogusVerb 1,2"),
           std::string("ERR Script line not carried out, a field it needs is missing: MailTo \"t\",\"a@x\""),
           "ERR Script line not carried out, a file it names cannot be read: Say \"s\",\"grp\",\"x\",1,\"S\",\"" +
               dir_ + "gone.txt\"",
           std::string("ERR Script line not carried out, it holds a NUL byte: MailTo \"n\",\"u@la^@b.test\""),
           std::string("ERR Script line not carried out, a quoted field has no closing quote: MailTo \"q\""),
       })
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  // One failure for each of the five refused lines.
  EXPECT_EQ(app_->FailureCount("Script"), 5);
}

TEST_F(ReplyScriptRead, LineFeedLineEndsAreReadLikeCrLf) {
  Configure("");
  std::ofstream(dir_ + "f") << "x";
  // The line after End Sub lacks fields, so carrying it out would log an error. The check for no
  // ERR below therefore also shows that reading stopped.
  WriteScript("Sub Script()\nMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "f\"\nEnd Sub\nMailTo \"late\"\n");
  Read();
  ASSERT_EQ(dlg_->SmtpClient().Messages().size(), 1u);
  EXPECT_EQ(dlg_->SmtpClient().Messages()[0]->Tag(), "t");
  EXPECT_EQ(EventLog().find("ERR "), std::string::npos) << EventLog();
  EXPECT_EQ(app_->FailureCount("Script"), 0);
}

TEST_F(ReplyScriptRead, ScriptsThatRunNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The header must be the first line and match in case. Otherwise the mail lines are passed over
  // without an error in the log.
  const std::vector<Case> cases = {
      {"wrong first line", "sub script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"f\"\r\n"},
      {"commands before the header", "MailTo \"t\",\"a@x\",0,\"s\",\"f\"\r\nSub Script()\r\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh application, so no queue or setting carries over from the one before.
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
  // The match begins at "ERR ", so the message text starts at at + 4. Searching from at + 5 skips
  // that first one and finds only a second report, which would mean the failed read was tried
  // again.
  EXPECT_EQ(log.find("Error reading reply.ebs", at + 5), std::string::npos) << log;
}

TEST_F(ReplyScriptRead, AFifoInPlaceOfTheScriptIsRefusedWithALogLine) {
  Configure("");
  const std::string fifo = dir_ + "net/REPLY.EBS";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Must exist before Read: a plain blocking open of a FIFO for reading waits until someone opens
  // it for writing, and nobody else here does.
  FifoWatchdog watchdog(fifo);
  Read();
  // True would mean the watchdog had to open the FIFO itself, so a refusal that came only after
  // such a wait still fails the test.
  EXPECT_FALSE(watchdog.Release()) << "opening the FIFO waited for a writer";
  EXPECT_TRUE(dlg_->NntpClient().Commands().empty());
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  EXPECT_NE(EventLog().find("ERR Error reading reply.ebs: " + fifo + " is not a regular file, not read"),
            std::string::npos)
      << EventLog();
}

TEST_F(ReplyScriptRead, CancelFileThatCannotBeMadeIsLoggedAndStillQueued) {
  Configure("Next Temp File=0\r\n");
  // With its folder gone the cancel file cannot be created. The removal works only while the
  // folder is still empty, so it comes before Read.
  ASSERT_EQ(::rmdir((dir_ + "spool").c_str()), 0);
  WriteScript("Sub Script()\r\nCancelArticle \"t\",\"grp\",\"me@here\",\"me@here\",\"<a@b>\"\r\nEnd Sub\r\n");
  Read();
  // The stored counter 0 gives number 1, padded to four digits.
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
  std::ofstream(dir_ + "f") << "x";
  std::ofstream(dir_ + "g") << "x";
  std::string script = "Sub Script()\rMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "f\"\rMailTo \"u\",\"b@x\",0,\"s\",\"" +
                       dir_ + "g\"";
  // Written directly because WriteScript uses the upper-case name.
  std::ofstream(dir_ + "net/reply.ebs", std::ios::binary) << script;
  Read();
  // The second line ends at the end of the file, without a line end, and is still carried out.
  EXPECT_EQ(dlg_->SmtpClient().Messages().size(), 2u);
  // Mail was queued, so only the NO in the settings keeps this unset.
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

TEST_F(ReplyScriptRead, MailToWithoutFileQueuesNothingAndStillLeavesCheckTwiceUnset) {
  Configure("");
  // With an empty file name no record is made, so the MailCC line has nothing to add its address
  // to.
  WriteScript("Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"\"\r\nMailCC \"b@x\"\r\nEnd Sub\r\n");
  Read();
  EXPECT_TRUE(dlg_->SmtpClient().Messages().empty());
  // The settings are the default that sets this in the first test; here it stays unset because no
  // message was queued.
  EXPECT_FALSE(dlg_->CheckTwicePending());
}

}  // namespace

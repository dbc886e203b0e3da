// AttachFile in a reply script runs the attachment encoder while the script
// is read: its sections are on the SMTP sender's queue, in script order
// with the mail around them, before the next line is read.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

class AttachFileScript : public SessionTest {
 protected:
  platform::EventLoop loop_;
  std::unique_ptr<CInternetDlg> dlg_;
};

TEST_F(AttachFileScript, SectionsQueuedInScriptOrder) {
  Configure("Max Mime Size=10\r\nNext Temp File=0\r\n");
  // 351 full lines at 131 a section: three sections.
  std::string bytes(57 * 351 + 20, 'q');
  std::ofstream(dir_ + "pic.gif", std::ios::binary) << bytes;
  std::ofstream(dir_ + "m1.txt") << "x";
  std::ofstream(dir_ + "m3.txt") << "x";
  WriteScript("Sub Script()\r\n"
              "MailTo \"t1\",\"a@x\",0,\"Before\",\"" + dir_ + "m1.txt\"\r\n"
              "AttachFile \"t2\",\"" + dir_ + "pic.gif\",\"ann@x;bob@y\",\"me@here\",\"Mime\"\r\n"
              "MailTo \"t3\",\"c@x\",0,\"After\",\"" + dir_ + "m3.txt\"\r\n"
              "AttachFile \"t4\",\"" + dir_ + "missing.bin\",\"d@x\",\"me@here\",\"uu\"\r\n"
              "End Sub\r\n");
  dlg_ = std::make_unique<CInternetDlg>(loop_, nullptr);
  dlg_->ReadReplyScript();

  const auto& messages = dlg_->SmtpClient().Messages();
  ASSERT_EQ(messages.size(), 5u);
  struct Want {
    const char* tag;
    const char* to;
    std::string subject;
  } want[] = {{"t1", "a@x", "Before"},
              {"", "ann@x", "pic.gif, MIME encoded section 1 of 3"},
              {"", "ann@x", "pic.gif, MIME encoded section 2 of 3"},
              {"t2", "ann@x", "pic.gif, MIME encoded section 3 of 3"},
              {"t3", "c@x", "After"}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]->Tag(), want[i].tag);
    EXPECT_EQ(messages[i]->FirstRecipient(), want[i].to);
    EXPECT_EQ(messages[i]->Subject(), want[i].subject);
  }
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(messages[i]->CopyRecipients(), (std::vector<std::string>{"bob@y"}));
    EXPECT_EQ(messages[i]->MessageFile(), dir_ + "spool/bin000" + std::to_string(i) + ".dat");
    EXPECT_NE(ReadFile(messages[i]->MessageFile()).find("number=" + std::to_string(i) + "; total=3"),
              std::string::npos);
  }
  // An attachment whose source cannot be read never reaches the encoder:
  // its line fails with the line itself in the log.
  EXPECT_NE(EventLog().find("Script line not carried out, a file it names cannot be read: AttachFile \"t4\",\"" +
                            dir_ + "missing.bin\""),
            std::string::npos)
      << EventLog();
}

}  // namespace

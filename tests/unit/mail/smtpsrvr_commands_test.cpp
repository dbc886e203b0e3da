// The receiver's command table and argument extraction, and the whole
// command conversation as the pure dialogue object plays it: every row of
// the table with its reply, status text and log entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mail/smtprxcmd.h"

using smtprx::AddressStatus;
using smtprx::Dialogue;
using smtprx::Outcome;
using smtprx::Verb;

namespace {

TEST(SmtpRxCommands, ClassifiesByTheLineStartInTableOrder) {
  struct Case {
    std::string line;
    Verb verb;
  };
  const std::vector<Case> cases = {
      {"\r\n", Verb::kEmpty},
      {"HELP\r\n", Verb::kHelp},
      {"help me please\r\n", Verb::kHelp},
      {"QUIT\r\n", Verb::kQuit},
      {"quitting time\r\n", Verb::kQuit},
      {"HELO x\r\n", Verb::kHelo},
      {"helo mail.example\r\n", Verb::kHelo},
      {"HeLo\r\n", Verb::kHelo},
      {"HELOS\r\n", Verb::kHelo},
      {"MAIL FROM:<a@b>\r\n", Verb::kMailFrom},
      {"mail from:<a@b>\r\n", Verb::kMailFrom},
      {"MAIL FROM <a@b>\r\n", Verb::kUnknown},  // the colon belongs to the word
      {"MAIL  FROM:<a@b>\r\n", Verb::kUnknown},
      {"RCPT TO:<a@b>\r\n", Verb::kRcptTo},
      {"Rcpt To:x\r\n", Verb::kRcptTo},
      {"DATA\r\n", Verb::kData},
      {"database\r\n", Verb::kData},
      {"RSET\r\n", Verb::kRset},
      {"NOOP\r\n", Verb::kNoop},
      {"SEND FROM:<a>\r\n", Verb::kUnimplemented},
      {"soml from:<a>\r\n", Verb::kUnimplemented},
      {"SAML FROM:\r\n", Verb::kUnimplemented},
      {"VRFY postmaster\r\n", Verb::kUnimplemented},
      {"vrfy\r\n", Verb::kUnimplemented},
      {"EXPN list\r\n", Verb::kUnimplemented},
      {"TURN\r\n", Verb::kUnimplemented},
      {"SEND\r\n", Verb::kUnknown},
      {"EHLO x\r\n", Verb::kUnknown},
      {"ABC\r\n", Verb::kUnknown},
      {"HEL\r\n", Verb::kUnknown},
      {"\n", Verb::kUnknown},
      {"\r", Verb::kUnknown},
      {"", Verb::kUnknown},
      {" HELO x\r\n", Verb::kUnknown},
      {std::string("\0HELO\r\n", 7), Verb::kUnknown},
      {std::string("HELO\0x\r\n", 8), Verb::kHelo},
      // Only ASCII letters change case: a byte above 0x7F never matches.
      {"\xc8" "ELO x\r\n", Verb::kUnknown},
      // A piece of an over-long line, without its line end.
      {"RCPT TO:<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", Verb::kRcptTo},
      {"aaaaaaaaaaaaaaaaaaaaaa>\r\n", Verb::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(smtprx::ClassifyCommand(c.line), c.verb) << "line: " << c.line;
}

TEST(SmtpRxCommands, HeloNameEndsBeforeBlankControlOrHighByte) {
  struct Case {
    std::string line;
    bool blank;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"HELO mail.example\r\n", true, "mail.example"},
      {"helo mail.example\r\n", true, "mail.example"},
      {"HELO \r\n", true, ""},
      {"HELO\r\n", false, ""},
      {"HELOmail\r\n", false, "ail"},
      {"HELO\tmail\r\n", false, "mail"},
      {"HELO a b c\r\n", true, "a"},
      {"HELO  two-blanks\r\n", true, ""},
      {"HELO name\tx\r\n", true, "name"},
      {std::string("HELO na\0me\r\n", 12), true, "na"},
      {"HELO caf\xe9.example\r\n", true, "caf"},
      {"HELO del\x7f" "x\r\n", true, "del"},
      {"HELO ~!#$%^&*()[]{}<>\r\n", true, "~!#$%^&*()[]{}<>"},
      {"HELO cut-without-line-end", true, "cut-without-line-end"},
      {"HELO", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smtprx::HeloHasBlank(c.line), c.blank) << c.line;
    EXPECT_EQ(smtprx::HeloName(c.line), c.name) << c.line;
  }
}

TEST(SmtpRxCommands, AddressIsBetweenFirstOpenAndNextClose) {
  struct Case {
    std::string line;
    AddressStatus status;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"MAIL FROM:<joe@example.test>\r\n", AddressStatus::kOk, "joe@example.test"},
      {"MAIL FROM: <joe@example.test>\r\n", AddressStatus::kOk, "joe@example.test"},
      {"MAIL FROM:<>\r\n", AddressStatus::kOk, ""},
      {"MAIL FROM:<a> SIZE=100\r\n", AddressStatus::kOk, "a"},
      {"RCPT TO:<a<b>c>\r\n", AddressStatus::kOk, "a<b"},
      {"RCPT TO:<\"odd name\"@example.test>\r\n", AddressStatus::kOk, "\"odd name\"@example.test"},
      {"RCPT TO:x>y<z>\r\n", AddressStatus::kOk, "z"},
      {"RCPT TO:joe@example.test\r\n", AddressStatus::kNoOpen, ""},
      {"RCPT TO:joe>\r\n", AddressStatus::kNoOpen, ""},
      {"RCPT TO:<joe@example.test\r\n", AddressStatus::kNoClose, ""},
      {"RCPT TO:><joe\r\n", AddressStatus::kNoClose, ""},
      {std::string("RCPT TO:<a\0b>\r\n", 15), AddressStatus::kOk, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::string_view address;
    EXPECT_EQ(smtprx::ExtractAddress(c.line, &address), c.status) << c.line;
    if (c.status == AddressStatus::kOk) {
      EXPECT_EQ(address, c.address) << c.line;
    }
  }
}

TEST(SmtpRxCommands, HelpIsTenLinesWithTheirExactSpacing) {
  const std::vector<std::string> want = {
      "214-Commands accepted",
      "214-",
      "214-HELO  RCPT TO:  MAIL FROM:  NOOP  DATA",
      "214-HELP  RSET      QUIT",
      "214-",
      "214-Commands unsupported",
      "214-",
      "214-VRFY  SEND FROM:  SOML FROM:  EXPN",
      "214-TURN  SAML FROM:",
      "214 ",
  };
  Dialogue d;
  Outcome out = d.Handle("HELP\r\n", nullptr);
  EXPECT_EQ(out.replies, want);
  EXPECT_EQ(out.logId, 12231u);
  EXPECT_TRUE(out.statusFromLog);
  EXPECT_FALSE(out.close);
}

TEST(SmtpRxCommands, ReadyLineCarriesHostAndTimeInTheCLocaleWithTheZoneName) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2026-12-16 12:34:56 UTC, a Wednesday: 13:34:56 in central Europe.
  EXPECT_EQ(smtprx::ReadyLine("rx.lab.test", 1797424496), "220 rx.lab.test SMTP server ready at Wed, 16 Dec 26 13:34:56 CET");
  // Summer time names its own zone.
  EXPECT_EQ(smtprx::ReadyTime(1782995696), "Thu, 02 Jul 26 14:34:56 CEST");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(smtprx::ReadyTime(1797424496), "Wed, 16 Dec 26 12:34:56 UTC");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ---------------------------------------------------------------------------
// The conversation, row by row.

struct Row {
  std::string line;
  std::vector<std::string> replies;
  unsigned logId;
  std::string arg;
  // "=" for the log entry's own text, else the literal status ("" none).
  std::string status;
};

// Plays rows on one dialogue; recipients at example.test are ours.
void Play(Dialogue& d, const std::vector<Row>& rows) {
  auto ours = [](const std::string& a) { return a.size() >= 13 && a.substr(a.size() - 13) == "@example.test"; };
  for (const Row& r : rows) {
    SCOPED_TRACE("line: " + r.line);
    Outcome out = d.Handle(r.line, ours);
    EXPECT_EQ(out.replies, r.replies);
    EXPECT_EQ(out.logId, r.logId);
    EXPECT_EQ(out.arg, r.arg);
    if (r.status == "=") {
      EXPECT_TRUE(out.statusFromLog);
    } else {
      EXPECT_FALSE(out.statusFromLog);
      EXPECT_EQ(out.status, r.status);
    }
    EXPECT_EQ(out.close, out.verb == Verb::kQuit);
    EXPECT_EQ(out.startData, !out.replies.empty() && out.replies[0].starts_with("354"));
  }
}

const char kBad[] = "503 Bad sequence of commands";

TEST(SmtpRxDialogue, OutOfSequenceCommandsBeforeAndAfterHelo) {
  Dialogue d;
  EXPECT_EQ(d.ClientName(), "unknown");
  Play(d, {
              {"\r\n", {}, 0, "", ""},
              {"MAIL FROM:<a@b>\r\n", {kBad}, 12235, "", "="},
              {"RCPT TO:<joe@example.test>\r\n", {kBad}, 12243, "", "="},
              {"DATA\r\n", {kBad}, 12229, "", "="},
              {"HELO\r\n", {"501 Syntax error, missing space"}, 12237, "", "="},
              {"HELO\tx\r\n", {"501 Syntax error, missing space"}, 12237, "", "="},
              {"helo mail.example\r\n", {"250 Welcome mail.example"}, 12226, "mail.example", "="},
              {"HELO other.example\r\n", {kBad}, 0, "", "Unexpected HELO"},
              {"HELO\r\n", {kBad}, 0, "", "Unexpected HELO"},
              {"RCPT TO:<joe@example.test>\r\n", {kBad}, 12243, "", "="},
              {"DATA\r\n", {kBad}, 12229, "", "="},
              {"NOOP\r\n", {"250 OK"}, 0, "", "No-op received"},
              {"RSET\r\n", {"250 OK"}, 0, "", "Reset received"},
              {"VRFY joe\r\n", {"502 Command not implemented"}, 12227, "VRFY joe", "="},
              {"TURN\r\n", {"502 Command not implemented"}, 12227, "TURN", "="},
              {"ABC\r\n", {"500 Syntax error, unrecognised command"}, 12228, "ABC", "="},
              {"EHLO x\r\n", {"500 Syntax error, unrecognised command"}, 12228, "EHLO x", "="},
          });
  // The second HELO left the first name, and RSET did not undo the greeting.
  EXPECT_EQ(d.ClientName(), "mail.example");
  EXPECT_TRUE(d.Greeted());
  Outcome quit = d.Handle("QUIT\r\n", nullptr);
  EXPECT_EQ(quit.replies, std::vector<std::string>{"221 Goodbye mail.example"});
  EXPECT_TRUE(quit.close);
  EXPECT_EQ(quit.logId, 12248u);
}

TEST(SmtpRxDialogue, TransactionWithRecipientsAcceptedAndRejected) {
  Dialogue d;
  Play(d, {
              {"HELO sender.test\r\n", {"250 Welcome sender.test"}, 12226, "sender.test", "="},
              {"MAIL FROM:<>\r\n", {"250 OK"}, 12232, "", "="},
              // Empty brackets open no transaction.
              {"RCPT TO:<joe@example.test>\r\n", {kBad}, 12243, "", "="},
              {"MAIL FROM:joe\r\n", {"501 Syntax error, missing '<'"}, 12233, "", "="},
              {"MAIL FROM:<joe\r\n", {"501 Syntax error, missing '>'"}, 12234, "", "="},
              {"Mail From: <ann@far.test>\r\n", {"250 OK"}, 12232, "ann@far.test", "="},
              {"MAIL FROM:<again@far.test>\r\n", {kBad}, 12235, "", "="},
              {"DATA\r\n", {kBad}, 12229, "", "="},
              {"RCPT TO:joe\r\n", {"501 Syntax error, missing '<'"}, 12240, "", "="},
              {"RCPT TO:<joe\r\n", {"501 Syntax error, missing '>'"}, 12241, "", "="},
              {"RCPT TO:<bob@elsewhere.test>\r\n",
               {"551 User not local, please try <bob@elsewhere.test>"},
               12242,
               "bob@elsewhere.test",
               "Receipient bob@elsewhere.test rejected"},
              {"rcpt to: <Joe@example.test>\r\n", {"250 OK"}, 12239, "Joe@example.test", "="},
              {"RCPT TO:<sue@example.test> NOTIFY=NEVER\r\n", {"250 OK"}, 12239, "sue@example.test", "="},
              {"DATA\r\n",
               {"354 Start mail input, end with <CR><LF>.<CR><LF>"},
               12244,
               "",
               "Receiving msg text, 0 bytes"},
          });
  EXPECT_EQ(d.Sender(), "ann@far.test");
  EXPECT_EQ(d.Recipients(), (std::vector<std::string>{"Joe@example.test", "sue@example.test"}));
  d.EndTransaction();
  EXPECT_TRUE(d.Sender().empty());
  EXPECT_TRUE(d.Recipients().empty());
  // Greeted still: the next transaction needs no HELO.
  Play(d, {
              {"MAIL FROM:<b@far.test>\r\n", {"250 OK"}, 12232, "b@far.test", "="},
              {"RCPT TO:<joe@example.test>\r\n", {"250 OK"}, 12239, "joe@example.test", "="},
              {"RSET\r\n", {"250 OK"}, 0, "", "Reset received"},
              {"DATA\r\n", {kBad}, 12229, "", "="},
              {"RCPT TO:<joe@example.test>\r\n", {kBad}, 12243, "", "="},
          });
}

TEST(SmtpRxDialogue, ClientTextIsQuotedWithoutItsLineEnd) {
  Dialogue d;
  Outcome out = d.Handle("HELLO %s %n\r\n", nullptr);
  EXPECT_EQ(out.logId, 12228u);
  EXPECT_EQ(out.arg, "HELLO %s %n");
  // A piece of an over-long line has no line end to take away.
  out = d.Handle(std::string(253, 'x'), nullptr);
  EXPECT_EQ(out.arg, std::string(253, 'x'));
  EXPECT_EQ(smtprx::WithoutLineEnd("a\r"), "a");
  EXPECT_EQ(smtprx::WithoutLineEnd("a\n"), "a");
  EXPECT_EQ(smtprx::WithoutLineEnd("a\n\r\n"), "a\n");
}

}  // namespace

// With a certificate, EHLO lists STARTTLS and STARTTLS is taken outside a
// transaction; once secured the conversation starts again from the greeting
// and STARTTLS is neither listed nor taken. Without one, EHLO and STARTTLS
// stay unknown commands (as the table always had them).
TEST(SmtpRxDialogue, StartTlsOnlyWhenOfferedAndOnlyOnce) {
  Dialogue plain;
  Play(plain, {
                  {"STARTTLS\r\n", {"500 Syntax error, unrecognised command"}, 12228, "STARTTLS", "="},
              });
  Dialogue d;
  d.SetTlsOffered(true);
  auto accepted = [](const std::string&) { return true; };
  Outcome ehlo = d.Handle("ehlo client.test\r\n", accepted);
  EXPECT_EQ(ehlo.verb, Verb::kEhlo);
  EXPECT_EQ(ehlo.replies, (std::vector<std::string>{"250-Welcome client.test", "250 STARTTLS"}));
  EXPECT_EQ(d.ClientName(), "client.test");
  // Inside a transaction, or with a parameter, STARTTLS is refused.
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
  Outcome midway = d.Handle("STARTTLS\r\n", accepted);
  EXPECT_EQ(midway.replies, std::vector<std::string>{kBad});
  EXPECT_FALSE(midway.startTls);
  EXPECT_EQ(d.Handle("RSET\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
  EXPECT_FALSE(d.Handle("STARTTLS now\r\n", accepted).startTls);
  Outcome go = d.Handle("StartTLS\r\n", accepted);
  EXPECT_EQ(go.verb, Verb::kStartTls);
  EXPECT_EQ(go.replies, std::vector<std::string>{"220 Ready to start TLS"});
  EXPECT_TRUE(go.startTls);

  d.Secured();
  EXPECT_FALSE(d.Greeted());
  EXPECT_EQ(d.ClientName(), "unknown");
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{kBad});
  EXPECT_EQ(d.Handle("EHLO client.test\r\n", accepted).replies, std::vector<std::string>{"250 Welcome client.test"});
  Outcome again = d.Handle("STARTTLS\r\n", accepted);
  EXPECT_EQ(again.replies, std::vector<std::string>{kBad});
  EXPECT_FALSE(again.startTls);
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
}

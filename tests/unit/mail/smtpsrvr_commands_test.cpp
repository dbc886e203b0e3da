// The receiver's command table and argument extraction, and the whole
// command conversation as the pure dialogue object plays it: every row of
// the table with its reply, status text and log entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mail/smtprxcmd.h"
#include "net/linecut.h"

using smtprx::AddressStatus;
using smtprx::Dialogue;
using smtprx::Outcome;
using smtprx::Verb;

namespace {

// Checks the protocol half of the SMTP receiver with plain strings and no socket. The free
// functions that classify a line and pull out its argument come first, then the Dialogue that uses
// such results to turn each command into an Outcome: replies, log entry, status text, and flags
// for closing, data or TLS. A Dialogue keeps the greeting, sender, recipients and refusal count
// between Handle calls, so rows and calls within a test depend on their order. After a 354 the
// tests call EndTransaction, and after the 220 for TLS they call Secured, since Handle does not
// take those steps itself. CommandLines stands in front of this and cuts a byte stream into the
// lines Handle expects.
TEST(SmtpRxCommands, ClassifiesByTheLineStartInTableOrder) {
  struct Case {
    std::string line;
    Verb verb;
  };
  // Matching looks only at how the line starts, so trailing text is harmless: "HELOS" is still
  // kHelo and "database" still kData, while "HEL" is too short. kEmpty needs the CR LF pair, not a
  // bare CR or LF. Strings with a NUL inside are built with an explicit length, because the plain
  // constructor would stop at the NUL. The byte 0xC8 is 'H' (0x48) with the top bit set, so it
  // would match if that bit were ignored; its literal is split because the E after it would
  // otherwise be read as a hex digit.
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

// The name starts at offset 5 whatever byte stands at offset 4, so "HELOmail" gives "ail". It runs
// to the first blank, control byte, DEL or byte above 0x7F, or to the end of the text. With two
// blanks the second one is already at offset 5, and the name is empty. A bare "HELO" has no offset
// 5 and must also give an empty name.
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
    // The two answers are independent: with a tab after HELO the name is still found, yet
    // HeloHasBlank says false. The dialogue relies on that second answer to reply 501 to
    // "HELO\tx".
    EXPECT_EQ(smtprx::HeloHasBlank(c.line), c.blank) << c.line;
    EXPECT_EQ(smtprx::HeloName(c.line), c.name) << c.line;
  }
}

// The search for '>' starts only after the first '<', so in "x>y<z>" the early '>' is skipped and
// the address is "z". Brackets do not nest: "<a<b>c>" ends at the first '>' and gives "a<b". A
// missing '<' is reported even if a '>' is present. Empty brackets are valid and differ from both
// failures by their status, not by the address.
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
    // The address is compared only on success; after a failure the test promises nothing about
    // what the view holds.
    if (c.status == AddressStatus::kOk) {
      EXPECT_EQ(address, c.address) << c.line;
    }
  }
}

// In SMTP a hyphen after the code means that more lines follow and a space marks the last one. So
// nine lines start with "214-" and the tenth is "214 " with its trailing blank, which a client
// needs to see to know that the reply is over.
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
  // HELP is answered before any HELO, and the recipient check may be null here because this
  // command names no recipient.
  Outcome out = d.Handle("HELP\r\n", nullptr);
  EXPECT_EQ(out.replies, want);
  EXPECT_EQ(out.logId, 12231u);
  EXPECT_TRUE(out.statusFromLog);
  EXPECT_FALSE(out.close);
}

TEST(SmtpRxCommands, ReadyLineCarriesHostAndTimeInTheCLocaleWithTheZoneName) {
  const char* old = getenv("TZ");
  // The value is copied now because setenv may overwrite or free the text that getenv pointed to.
  // The old pointer is used afterwards only to tell whether TZ was set.
  std::string saved = old ? old : "";
  // This is a POSIX rule string, so the test needs no installed zone database. The sign is
  // reversed from common usage: CET-1 lies one hour east of UTC. Summer time runs from the last
  // Sunday in March to the last Sunday in October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library read TZ again; a conversion that does not do so itself would keep using
  // the previous zone.
  tzset();
  // 2026-12-16 12:34:56 UTC, a Wednesday: 13:34:56 in central Europe.
  EXPECT_EQ(smtprx::ReadyLine("rx.lab.test", 1797424496), "220 rx.lab.test SMTP server ready at Wed, 16 Dec 26 13:34:56 CET");
  // Summer time names its own zone.
  EXPECT_EQ(smtprx::ReadyTime(1782995696), "Thu, 02 Jul 26 14:34:56 CEST");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(smtprx::ReadyTime(1797424496), "Wed, 16 Dec 26 12:34:56 UTC");
  // A variable that was not set is removed again, since the C library treats a missing TZ and a
  // blank one differently. The checks above are EXPECTs, which do not leave the function, so this
  // also runs after a failed comparison and later tests keep their zone.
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
  // Zero goes with a literal or blank status, as for NOOP, because there is then no log entry
  // whose text "=" could refer to.
  unsigned logId;
  std::string arg;
  // "=" for the log entry's own text, else the literal status ("" none).
  std::string status;
};

// Plays rows on one dialogue; recipients at example.test are ours.
void Play(Dialogue& d, const std::vector<Row>& rows) {
  // The suffix is 13 characters long, and the size is tested first because size() - 13 would wrap
  // round for a shorter address. The comparison respects case, and only the domain counts.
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
    // In these rows only QUIT may close the session. A list of rows therefore has to stay below
    // twenty refusals in total on one dialogue, or the closing 421 would break this check.
    EXPECT_EQ(out.close, out.verb == Verb::kQuit);
    // The data phase must start exactly when 354 is sent. The empty CR LF line has no reply at
    // all, hence the test before replies[0].
    EXPECT_EQ(out.startData, !out.replies.empty() && out.replies[0].starts_with("354"));
  }
}

const char kBad[] = "503 Bad sequence of commands";

// A HELO that fails for its missing blank leaves the client ungreeted, so the next correct one is
// still welcomed. Once greeted, order is judged before syntax: a bare HELO now gets 503, not 501.
// The rows hold 13 error replies, so seven more would reach the limit that ends a session.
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

// DATA is refused while no recipient has been accepted, even with a sender in place. Syntax errors
// and the 551 for a foreign address leave the open transaction as it was, so later recipients
// still join it. Text after the '>' is ignored, and an address keeps its letter case, as "Joe"
// shows.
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
  // Sender and recipients are still there after the 354, so they can be used while the message is
  // stored; they go only when the transaction is ended.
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
  // Percent signs come through exactly as sent, because client text travels as an argument of the
  // log entry and not as part of a format.
  EXPECT_EQ(out.arg, "HELLO %s %n");
  // Long client text is cut short for the log and the status row, and
  // control bytes cannot start lines of their own there.
  out = d.Handle(std::string(253, 'x'), nullptr);
  // Of 253 bytes the first 100 are kept and three dots added, 103 characters in all. Text of
  // exactly 100 bytes, tested further down, gets no dots.
  EXPECT_EQ(out.arg, std::string(100, 'x') + "...");
  out = d.Handle("ABC\nfake log line\r\x1b[2J\r\n", nullptr);
  // Only the final CR LF is removed. The inner LF, the CR and the escape byte become one '?' each,
  // so the text keeps its length but stays on one line.
  EXPECT_EQ(out.arg, "ABC?fake log line??[2J");
  EXPECT_EQ(d.Handle("HELO x\r\n", nullptr).arg, "x");
  out = d.Handle(std::string("MAIL FROM:<a\rb\0c@d>\r\n", 21), nullptr);
  EXPECT_EQ(out.replies, std::vector<std::string>{"250 OK"});
  EXPECT_EQ(out.arg, "a?b?c@d");
  // The replacement concerns only what is shown and logged: the sender itself keeps all seven raw
  // bytes, including the CR and the NUL.
  EXPECT_EQ(d.Sender(), std::string("a\rb\0c@d", 7));
  EXPECT_EQ(smtprx::Quoted(std::string(100, 'q')), std::string(100, 'q'));
  // NUL and DEL are replaced, but a byte above 0x7F passes unchanged.
  EXPECT_EQ(smtprx::Quoted(std::string("a\0b\x7f\xe9", 5)), "a?b?\xe9");
  EXPECT_EQ(smtprx::WithoutLineEnd("a\r"), "a");
  EXPECT_EQ(smtprx::WithoutLineEnd("a\n"), "a");
  // At most one line end is removed, so the LF before the final CR LF stays.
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
  // Offering TLS is what turns EHLO and STARTTLS into known commands; the dialogue above, without
  // it, answers 500.
  d.SetTlsOffered(true);
  auto accepted = [](const std::string&) { return true; };
  Outcome ehlo = d.Handle("ehlo client.test\r\n", accepted);
  EXPECT_EQ(ehlo.verb, Verb::kEhlo);
  // The hyphen and the space again mark the continued and the last line. When STARTTLS is no
  // longer listed, the welcome becomes the last line and takes the space.
  EXPECT_EQ(ehlo.replies, (std::vector<std::string>{"250-Welcome client.test", "250 STARTTLS"}));
  EXPECT_EQ(d.ClientName(), "client.test");
  // Inside a transaction, or with a parameter, STARTTLS is refused.
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
  Outcome midway = d.Handle("STARTTLS\r\n", accepted);
  EXPECT_EQ(midway.replies, std::vector<std::string>{kBad});
  // A refusal has to leave this flag down, since it is what tells the caller to begin the
  // handshake.
  EXPECT_FALSE(midway.startTls);
  // Ends the transaction first, so that the refusal on the next line can only come from the
  // parameter.
  EXPECT_EQ(d.Handle("RSET\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
  EXPECT_FALSE(d.Handle("STARTTLS now\r\n", accepted).startTls);
  Outcome go = d.Handle("StartTLS\r\n", accepted);
  EXPECT_EQ(go.verb, Verb::kStartTls);
  EXPECT_EQ(go.replies, std::vector<std::string>{"220 Ready to start TLS"});
  EXPECT_TRUE(go.startTls);

  // Stands for a finished handshake. What the client said in the clear is forgotten, including its
  // name, so MAIL FROM is out of sequence until a new EHLO.
  d.Secured();
  EXPECT_FALSE(d.Greeted());
  EXPECT_EQ(d.ClientName(), "unknown");
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{kBad});
  EXPECT_EQ(d.Handle("EHLO client.test\r\n", accepted).replies, std::vector<std::string>{"250 Welcome client.test"});
  Outcome again = d.Handle("STARTTLS\r\n", accepted);
  // The answer is 503 and not 500: with a certificate the word remains known, but it is out of
  // place on a secured connection. The refusal does not undo the greeting, as the next MAIL FROM
  // shows.
  EXPECT_EQ(again.replies, std::vector<std::string>{kBad});
  EXPECT_FALSE(again.startTls);
  EXPECT_EQ(d.Handle("MAIL FROM:<a@b>\r\n", accepted).replies, std::vector<std::string>{"250 OK"});
}

// ---------------------------------------------------------------------------
// Whole command lines, however the bytes arrive.

namespace {

using Event = smtprx::CommandLines::Event;

// What CommandLines makes of a stream: each line as "L:" + the line, each
// over-long one as "T:" + its first bytes' length.
std::vector<std::string> Events(smtprx::CommandLines& lines, std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    Event e;
    // Take reports how many bytes it used, and these are dropped before the next call. Bytes that
    // complete nothing yield neither of the two events below; the unfinished line stays in the
    // object passed in, so it can continue in a later call to Events.
    size_t n = lines.Take(data, &e);
    EXPECT_TRUE(n > 0 && n <= data.size());
    data.remove_prefix(n);
    if (e == Event::kLine) out.push_back("L:" + std::string(lines.Line()));
    if (e == Event::kTooLong) out.push_back("T:" + std::to_string(lines.Line().size()));
  }
  return out;
}

// The stream given all at once, a byte at a time, and in the pieces that
// the receiver's 1024-byte line requests cut it into.
std::vector<std::vector<std::string>> ThreeWays(const std::string& stream) {
  std::vector<std::vector<std::string>> all(3);
  // One object for each way of feeding, because each carries its own unfinished line from call to
  // call.
  smtprx::CommandLines whole, bytes, pieces;
  all[0] = Events(whole, stream);
  for (char c : stream) {
    auto got = Events(bytes, std::string_view(&c, 1));
    all[1].insert(all[1].end(), got.begin(), got.end());
  }
  std::string_view rest = stream;
  while (!rest.empty()) {
    // The length limit passed works out to 1021. A piece ends at a line end or at that limit, so a
    // long line arrives in several pieces.
    linecut::Cut cut = linecut::CutLine({}, "\r\n", 1024 - 2 - 1, rest);
    auto got = Events(pieces, rest.substr(0, cut.take));
    // A piece holds at most one command, and nothing after it.
    EXPECT_LE(got.size(), 2u);
    // Removing the two-character "L:" mark gives the line back, and the piece must end with it. If
    // bytes followed the command in the same piece, they would already have been taken when the
    // command is carried out.
    if (!got.empty() && got.back().starts_with("L:")) {
      EXPECT_TRUE(rest.substr(0, cut.take).ends_with(got.back().substr(2)));
    }
    all[2].insert(all[2].end(), got.begin(), got.end());
    rest.remove_prefix(cut.take);
  }
  return all;
}

TEST(SmtpRxCommandLines, LinesUpTo512BytesComeWholeLongerOnesNeverRun) {
  // The lengths sit around the limit of 512 bytes with CR LF: 510 + 2 just fits and 511 + 2 is one
  // too many. In the latter the CR is byte 512, so it must be remembered after the refusal for the
  // LF behind it to end the dropping. With 248 letters after "NOOP ", the word DATA starts at
  // offset 253 of a line that is 259 bytes long and therefore whole.
  const std::string x248(248, 'x'), x510(510, 'a'), x511(511, 'b'), x2000(2000, 'c');
  struct Case {
    std::string stream;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"NOOP\r\nDATA\r\n", {"L:NOOP\r\n", "L:DATA\r\n"}},
      // The tail of a long NOOP line is part of it, not a command.
      {"NOOP " + x248 + "DATA\r\n", {"L:NOOP " + x248 + "DATA\r\n"}},
      // 512 bytes with the CR LF: whole.
      {x510 + "\r\nQUIT\r\n", {"L:" + x510 + "\r\n", "L:QUIT\r\n"}},
      // 513: refused once, dropped to its CR LF; the next line is a line.
      {x511 + "\r\nDATA\r\n", {"T:512", "L:DATA\r\n"}},
      {"NOOP " + x2000 + "DATA\r\nRSET\r\n", {"T:512", "L:RSET\r\n"}},
      // Only CR LF ends the dropping: a bare CR or LF in it does not.
      {x2000 + "\rDATA\nDATA\r\n\r\n", {"T:512", "L:\r\n"}},
      // The CR as byte 512 of a long line, its LF right after.
      {x511 + "\r\nHELP\r\n", {"T:512", "L:HELP\r\n"}},
      {std::string(512, 'd') + "\r\nHELP\r\n", {"T:512", "L:HELP\r\n"}},
      {x510 + "\r" + x2000 + "\r\n", {"T:512"}},
      // A bare LF does not end a line either.
      {"NOOP\nDATA\r\n", {"L:NOOP\nDATA\r\n"}},
      {"\r\n\r\n", {"L:\r\n", "L:\r\n"}},
      // Two long lines in a row are two refusals.
      {x2000 + "\r\n" + x2000 + "\r\nNOOP\r\n", {"T:512", "T:512", "L:NOOP\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stream starts " + c.stream.substr(0, 40));
    // The same events are expected from all three ways of feeding, so the result may not depend on
    // where the stream is cut.
    for (const auto& got : ThreeWays(c.stream)) EXPECT_EQ(got, c.events);
  }
}

TEST(SmtpRxCommandLines, AtLineStartOnlyBetweenLines) {
  smtprx::CommandLines lines;
  Event e;
  EXPECT_TRUE(lines.AtLineStart());
  lines.Take("NO", &e);
  EXPECT_FALSE(lines.AtLineStart());
  lines.Take("OP\r\n", &e);
  EXPECT_EQ(e, Event::kLine);
  EXPECT_TRUE(lines.AtLineStart());
  // With 600 bytes and no CR LF the line is over the limit and being dropped. That still counts as
  // inside a line, and the CR LF below ends it without bringing back any of the text.
  lines.Take(std::string(600, 'z'), &e);
  EXPECT_FALSE(lines.AtLineStart());
  lines.Take("\r\n", &e);
  EXPECT_TRUE(lines.AtLineStart());
}

TEST(SmtpRxDialogue, LineTooLongIsRefusedWithOneReply) {
  Dialogue d;
  // The argument has the length at which CommandLines gives up on a line. Only its first 100 bytes
  // reach the note.
  Outcome out = d.LineTooLong(std::string(512, 'L'));
  EXPECT_EQ(out.verb, Verb::kTooLong);
  EXPECT_EQ(out.replies, std::vector<std::string>{"500 Line too long"});
  EXPECT_EQ(out.status, "Line too long");
  EXPECT_EQ(out.note, "Command line too long, refused: " + std::string(100, 'L') + "...");
  EXPECT_TRUE(out.refused);
  EXPECT_FALSE(out.close);
  // A line that never reached Handle counts towards the refusal limit all the same.
  EXPECT_EQ(d.Refused(), 1);
}

// The twentieth refused command, whatever the refusal, is answered and then
// followed by a 421 that closes the session; what is put off (452) or
// accepted does not count.
TEST(SmtpRxDialogue, TwentiethRefusedCommandClosesTheSession) {
  Dialogue d;
  auto ours = [](const std::string& a) { return a == "joe"; };
  // Each of these fails on a fresh dialogue for its own reason: unknown word, wrong order, missing
  // blank, unimplemented, wrong order again. None changes the state, so the list can be repeated.
  const std::vector<std::string> refused = {
      "ABC\r\n", "MAIL FROM:<a@b>\r\n", "HELO\r\n", "VRFY x\r\n", "DATA\r\n",
  };
  // A tally kept beside the dialogue's own: three rounds of five make 15, and the long line makes
  // 16.
  int count = 0;
  auto refuse = [&](const std::string& line) {
    Outcome out = d.Handle(line, ours);
    ++count;
    EXPECT_TRUE(out.refused) << line;
    return out;
  };
  for (int i = 0; i < 3; ++i)
    for (const auto& line : refused) {
      Outcome out = refuse(line);
      EXPECT_EQ(out.replies.size(), 1u) << line;
      EXPECT_FALSE(out.close) << line;
    }
  EXPECT_EQ(d.LineTooLong("x").replies, std::vector<std::string>{"500 Line too long"});
  ++count;
  EXPECT_EQ(d.Handle("HELO a\r\n", ours).replies, std::vector<std::string>{"250 Welcome a"});
  EXPECT_EQ(d.Handle("MAIL FROM:<s@t>\r\n", ours).replies, std::vector<std::string>{"250 OK"});
  for (int i = 0; i < 100; ++i) EXPECT_EQ(d.Handle("RCPT TO:<joe>\r\n", ours).replies[0], "250 OK");
  // These thirty go beyond the hundred recipients. Had they counted as refusals, 16 + 30 would
  // have passed the limit of twenty.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.Handle("RCPT TO:<joe>\r\n", ours).refused);
  EXPECT_EQ(d.Handle("NOOP\r\n", ours).replies, std::vector<std::string>{"250 OK"});
  // Clears the full recipient list, so that the unknown recipient below meets the address check
  // and is refused, rather than being put off.
  EXPECT_EQ(d.Handle("RSET\r\n", ours).replies, std::vector<std::string>{"250 OK"});
  EXPECT_EQ(d.Handle("MAIL FROM:<s@t>\r\n", ours).replies, std::vector<std::string>{"250 OK"});
  EXPECT_EQ(count, 16);
  EXPECT_EQ(refuse("RCPT TO:<nobody>\r\n").replies.size(), 1u);
  EXPECT_EQ(refuse("MAIL FROM:<again>\r\n").replies.size(), 1u);
  EXPECT_EQ(refuse("HELO b\r\n").replies.size(), 1u);
  EXPECT_EQ(d.Refused(), 19);
  // Refusal number twenty gets its own reply first and the 421 after it. Its log entry stays, but
  // the status text, normally taken from that entry, gives way to the reason for closing.
  Outcome last = refuse("EXPN all\r\n");
  EXPECT_EQ(last.replies,
            (std::vector<std::string>{"502 Command not implemented", "421 Too many errors, closing connection"}));
  EXPECT_TRUE(last.close);
  EXPECT_FALSE(last.statusFromLog);
  EXPECT_EQ(last.status, "Too many errors");
  EXPECT_EQ(last.note, "Closing the connection after 20 refused commands");
  // The command's own log entry stays.
  EXPECT_EQ(last.logId, 12227u);
}

TEST(SmtpRxDialogue, HundredRecipientsPerMessageTheRestPutOff) {
  Dialogue d;
  std::vector<std::string> asked;
  // Records each question, so the test can tell whether the address check was consulted at all.
  auto ours = [&](const std::string& a) {
    asked.push_back(a);
    return true;
  };
  d.Handle("HELO h\r\n", ours);
  d.Handle("MAIL FROM:<s@t>\r\n", ours);
  for (int i = 1; i <= 100; ++i) {
    Outcome out = d.Handle("RCPT TO:<u" + std::to_string(i) + "@lab.test>\r\n", ours);
    ASSERT_EQ(out.replies, std::vector<std::string>{"250 OK"}) << i;
  }
  Outcome over = d.Handle("RCPT TO:<u101@lab.test>\r\n", ours);
  EXPECT_EQ(over.replies, std::vector<std::string>{"452 Too many recipients"});
  EXPECT_FALSE(over.refused);
  EXPECT_EQ(over.status, "Too many recipients");
  EXPECT_EQ(over.note, "More than 100 recipients, put off from <u101@lab.test>");
  // Logged once per message.
  Outcome again = d.Handle("RCPT TO:<u102@lab.test>\r\n", ours);
  EXPECT_EQ(again.replies, std::vector<std::string>{"452 Too many recipients"});
  // The reply is repeated for each further recipient, but the note comes only with the first, so
  // one message cannot fill the log.
  EXPECT_EQ(again.note, "");
  // Still 100 after two more RCPT commands: once the list is full, the address check is not asked.
  EXPECT_EQ(asked.size(), 100u);
  EXPECT_EQ(d.Recipients().size(), 100u);
  EXPECT_EQ(d.Recipients().back(), "u100@lab.test");
  // Out of sequence and bad syntax are still told as such.
  EXPECT_EQ(d.Handle("RCPT TO:u103\r\n", ours).replies[0], "501 Syntax error, missing '<'");
  EXPECT_EQ(d.Handle("DATA\r\n", ours).replies[0], "354 Start mail input, end with <CR><LF>.<CR><LF>");
  d.EndTransaction();
  d.Handle("MAIL FROM:<s@t>\r\n", ours);
  // The limit belongs to the message: after EndTransaction the address put off before is accepted,
  // with no new HELO.
  EXPECT_EQ(d.Handle("RCPT TO:<u101@lab.test>\r\n", ours).replies, std::vector<std::string>{"250 OK"});
}

}  // namespace

// Sending ahead: what an EHLO reply offers, the groups the commands go out
// in, and the reading of the replies that come back in order, driven as the
// sender drives them (the next group planned from the DATA's reply).
#include "mail/smtppipe.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds the pieces to one fresh object in order, so the first piece is read as the line with the
// server's name. A piece need not be a whole line: some cases end one at a bare CR or in the
// middle of a word.
SmtpExtensions Read(const std::vector<std::string>& pieces) {
  SmtpExtensions e;
  for (const std::string& p : pieces) e.AddLine(p);
  return e;
}

// Joins the names in their stored order with single blanks, so one string comparison checks order,
// upper case and the dropping of repeats together: "LOGIN" followed by "LOGIN PLAIN login" must
// give "LOGIN PLAIN".
std::string Mechanisms(const SmtpExtensions& e) {
  std::string s;
  for (const std::string& m : e.authMechanisms) s += (s.empty() ? "" : " ") + m;
  return s;
}

TEST(SmtpExtensions, ReadsWhatTheServerOffers) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    // These four are filled by position in the rows below, so their order matters. size says that
    // the keyword was seen, with or without a usable value.
    bool pipelining, startTls, eightBit, size;
    // 0 stands for no SIZE line as well as for a value that is absent, cut off or not a number;
    // the size flag tells these apart.
    uint64_t sizeLimit;
    std::string auth;
  };
  // A limit too large for 64 bits is expected to stop at this value and not wrap round to a small
  // one, which would make the server look as if it took almost nothing.
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"postfix's reply",
       {"250-lab.test\r\n", "250-PIPELINING\r\n", "250-SIZE 10240000\r\n", "250-VRFY\r\n", "250-ETRN\r\n",
        "250-STARTTLS\r\n", "250-AUTH PLAIN LOGIN\r\n", "250-AUTH=PLAIN LOGIN\r\n", "250-ENHANCEDSTATUSCODES\r\n",
        "250-8BITMIME\r\n", "250-DSN\r\n", "250 CHUNKING\r\n"},
       true, true, true, true, 10240000, "PLAIN LOGIN"},
      {"the server's name only", {"250 lab.test\r\n"}, false, false, false, false, 0, ""},
      {"the first line offers nothing, whatever it says", {"250-PIPELINING\r\n", "250 SIZE 5\r\n"}, false, false,
       false, true, 5, ""},
      {"any letter case", {"250-x\r\n", "250-pipelining\r\n", "250-StartTls\r\n", "250 auth cram-md5 Plain\r\n"},
       true, true, false, false, 0, "CRAM-MD5 PLAIN"},
      {"the older AUTH= form, and each mechanism once",
       {"250-x\r\n", "250-AUTH=LOGIN\r\n", "250 AUTH LOGIN PLAIN login\r\n"}, false, false, false, false, 0,
       "LOGIN PLAIN"},
      {"other keywords with \"=\" are none we know", {"250-x\r\n", "250-PIPELINING=yes\r\n", "250 SIZE=100\r\n"},
       false, false, false, false, 0, ""},
      {"a keyword is a whole word", {"250-x\r\n", "250-PIPELININGX\r\n", "250 XSTARTTLS\r\n"}, false, false, false,
       false, 0, ""},
      {"blanks around the words", {"250-x\r\n", "250-  PIPELINING  \r\n", "250 AUTH   PLAIN   \r\n"}, true, false,
       false, false, 0, "PLAIN"},
      {"SIZE without a value", {"250-x\r\n", "250 SIZE\r\n"}, false, false, false, true, 0, ""},
      {"SIZE that is no number", {"250-x\r\n", "250 SIZE 12k\r\n"}, false, false, false, true, 0, ""},
      {"SIZE beyond 64 bits", {"250-x\r\n", "250 SIZE 99999999999999999999999\r\n"}, false, false, false, true,
       kMax, ""},
      {"a long run of digits that ends in a letter is no number",
       {"250-x\r\n", "250 SIZE 99999999999999999999999x\r\n"}, false, false, false, true, 0, ""},
      {"mechanism names of SASL only",
       {"250-x\r\n", "250 AUTH PLAIN a.b ABCDEFGHIJKLMNOPQRSTU ABCDEFGHIJKLMNOPQRST X_Y\r\n"}, false, false,
       false, false, 0, "PLAIN ABCDEFGHIJKLMNOPQRST X_Y"},
      {"the LF of a line end cut after its CR", {"250-x\r", "\n250-PIPELINING\r", "\n250 8BITMIME\r\n"}, true,
       false, true, false, 0, ""},
      {"a cut line: its last word is not read", {"250-x\r\n", "250-AUTH PLAIN LOG", "250 PIPELIN"}, false, false,
       false, false, 0, "PLAIN"},
      {"a cut line ending in a blank: its last word is whole", {"250-x\r\n", "250-AUTH PLAIN "}, false, false,
       false, false, 0, "PLAIN"},
      {"a cut SIZE: no value read", {"250-x\r\n", "250-SIZE 1024"}, false, false, false, true, 0, ""},
      {"short lines", {"250-x\r\n", "250\r\n", "25\r\n", "\r\n", "250-\r\n"}, false, false, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own object, since the parser keeps state between lines: whether the name
    // line has passed, and what a piece cut short has left open.
    SmtpExtensions e = Read(c.pieces);
    EXPECT_EQ(e.pipelining, c.pipelining);
    EXPECT_EQ(e.startTls, c.startTls);
    EXPECT_EQ(e.eightBitMime, c.eightBit);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.sizeLimit, c.sizeLimit);
    EXPECT_EQ(Mechanisms(e), c.auth);
  }
}

// Offers M0 to M39 in one line and expects the first sixteen to be kept, so a server cannot make
// the list grow without limit. The names past the bound are dropped, and the earlier ones stay
// usable.
TEST(SmtpExtensions, BoundedAndCleared) {
  SmtpExtensions e;
  e.AddLine("250-x\r\n");
  std::string many = "250 AUTH";
  for (int i = 0; i < 40; ++i) many += " M" + std::to_string(i);
  e.AddLine(many + "\r\n");
  // An ASSERT, since back() on an empty vector would be undefined.
  ASSERT_EQ(e.authMechanisms.size(), kSmtpMaxAuthMechanisms);
  EXPECT_EQ(e.authMechanisms.back(), "M15");
  // The lookup ignores letter case: "m3" finds the stored "M3". M16 is the first name past the
  // bound, so it counts as not offered although the server named it.
  EXPECT_TRUE(e.OffersAuth("m3"));
  EXPECT_FALSE(e.OffersAuth("M16"));
  // After STARTTLS the server is asked again: its first line is again its
  // name.
  e.Clear();
  // Mechanisms read before a Clear must not survive it: what a server offers before TLS says
  // nothing about what it offers afterwards.
  EXPECT_TRUE(e.authMechanisms.empty());
  e.AddLine("250-PIPELINING\r\n");
  e.AddLine("250 PIPELINING\r\n");
  EXPECT_TRUE(e.pipelining);
}

// Writes a group as one line for comparison. The message text is shown as a placeholder, since the
// plan marks where it goes and does not hold its content; a lone dot shows as its own text ".". An
// empty group gives an empty string.
std::string Texts(const std::vector<SmtpCommand>& group) {
  std::string s;
  for (const SmtpCommand& c : group)
    s += (s.empty() ? "" : "|") + (c.kind == SmtpCommandKind::kMessage ? std::string("<text>") : c.text);
  return s;
}

// A group is made of what the last DATA reply calls for, then either the next envelope or a QUIT.
// Nothing is planned behind a DATA, since what follows it depends on its reply.
TEST(PlanSmtpGroup, GroupsAsTheExtensionAllows) {
  const SmtpEnvelope two{"me@lab.test", {"a@x.test", "b@y.test"}};
  // The one usable address sits at index 1 between two empty ones, so a plan that counted the
  // RCPTs it wrote, instead of the places in the envelope, would give 0 and be caught below.
  const SmtpEnvelope holes{"me@lab.test", {"", "b@y.test", ""}};
  struct Case {
    const char* what;
    SmtpLead lead;
    // Null when no message is left; the lead then stands alone or has QUIT behind it.
    const SmtpEnvelope* next;
    // Takes effect when next is null. The rows that have both an envelope and true here expect no
    // QUIT, as the connection is still needed.
    bool quit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first envelope", SmtpLead::kNothing, &two, true,
       "MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|RCPT TO:<b@y.test>|DATA"},
      {"text, then the next envelope", SmtpLead::kMessage, &two, true,
       "<text>|MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|RCPT TO:<b@y.test>|DATA"},
      {"the last text, then QUIT", SmtpLead::kMessage, nullptr, true, "<text>|QUIT"},
      {"the last text, the connection held", SmtpLead::kMessage, nullptr, false, "<text>"},
      {"a lone dot for a message without recipients", SmtpLead::kEmpty, &two, true,
       ".|MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|RCPT TO:<b@y.test>|DATA"},
      {"RSET after a refused DATA", SmtpLead::kReset, &two, true,
       "RSET|MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|RCPT TO:<b@y.test>|DATA"},
      {"no RSET when only QUIT follows", SmtpLead::kReset, nullptr, true, "QUIT"},
      {"empty addresses get no RCPT", SmtpLead::kNothing, &holes, true,
       "MAIL FROM:<me@lab.test>|RCPT TO:<b@y.test>|DATA"},
      {"nothing at all", SmtpLead::kNothing, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Texts(PlanSmtpGroup(c.lead, c.next, c.quit)), c.want);
  }
  // The RCPTs know which recipient they carry.
  std::vector<SmtpCommand> g = PlanSmtpGroup(SmtpLead::kNothing, &holes, false);
  // MAIL, one RCPT and DATA. An ASSERT, because the lines below index all three.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[1].kind, SmtpCommandKind::kRcpt);
  // The index counts the skipped empty address too, so a refusal can be traced back to the right
  // entry of the envelope.
  EXPECT_EQ(g[1].recipient, 1);
  EXPECT_EQ(SmtpAwaitFor(g[0].kind), kSmtpMailReply);
  EXPECT_EQ(SmtpAwaitFor(g[1].kind), kSmtpRcptReply);
  EXPECT_EQ(SmtpAwaitFor(g[2].kind), kSmtpDataReply);
  // The text and the lone dot wait for the same reply: after a 354 the server answers once, at the
  // dot that ends the data, however much came before it.
  EXPECT_EQ(SmtpAwaitFor(SmtpCommandKind::kMessage), kSmtpEndOfDataReply);
  EXPECT_EQ(SmtpAwaitFor(SmtpCommandKind::kEmpty), kSmtpEndOfDataReply);
  EXPECT_EQ(SmtpAwaitFor(SmtpCommandKind::kQuit), kSmtpQuitReply);
  EXPECT_EQ(SmtpAwaitFor(SmtpCommandKind::kRset), kSmtpRsetReply);
}

// Short words for the expected transcripts below. The switch has no default, so a compiler that
// warns of unhandled enumerators can point out a new outcome; the return after it covers a value
// outside the enumeration.
const char* WhatName(SmtpMatch::What w) {
  switch (w) {
    case SmtpMatch::kAccepted:
      return "ok";
    case SmtpMatch::kRefused:
      return "REFUSED";
    case SmtpMatch::kFollows:
      return "follows";
    case SmtpMatch::kSendMessage:
      return "send";
    case SmtpMatch::kSendEmpty:
      return "empty";
    case SmtpMatch::kDelivered:
      return "DELIVERED";
    case SmtpMatch::kConnectionEnds:
      return "ENDS";
  }
  return "?";
}

// A RCPT carries its index, as in "RCPT1", because an envelope can hold several and the transcript
// must show which one was refused. TEXT and DOT stay distinct although both wait for the
// end-of-data reply.
std::string CommandName(const SmtpCommand& c) {
  switch (c.kind) {
    case SmtpCommandKind::kMail:
      return "MAIL";
    case SmtpCommandKind::kRcpt:
      return "RCPT" + std::to_string(c.recipient);
    case SmtpCommandKind::kData:
      return "DATA";
    case SmtpCommandKind::kMessage:
      return "TEXT";
    case SmtpCommandKind::kEmpty:
      return "DOT";
    case SmtpCommandKind::kRset:
      return "RSET";
    case SmtpCommandKind::kQuit:
      return "QUIT";
  }
  return "?";
}

struct Dialogue {
  std::vector<std::string> groups;   // each group's commands, "|" between
  std::vector<std::string> matches;  // "<message> <command> <what>"
  // What Abandon returned when a reply ended the connection; empty if none did.
  std::vector<size_t> abandoned;
  // Scripted replies that were not read, such as those behind a 421.
  size_t repliesLeft = 0;
};

// One connection as the sender runs it: the first envelope, then after each
// DATA's reply the group it leaves, with the next message's envelope, QUIT
// after the last. replies answer the commands in the order they went out.
Dialogue Drive(const std::vector<SmtpEnvelope>& messages, const std::vector<std::string>& replies) {
  Dialogue run;
  SmtpReplyMatcher matcher;
  // Reads messages[0] unchecked, so a case needs at least one message.
  std::vector<SmtpCommand> first = PlanSmtpGroup(SmtpLead::kNothing, &messages[0], true);
  run.groups.push_back(Texts(first));
  // The first number is the message that the lead belongs to, the second the message of the new
  // envelope. With no lead, both are 0 here.
  matcher.Sent(first, 0, 0);
  size_t r = 0;
  // The second condition keeps a script that is too short from being read past its end; the
  // missing matches then make the case fail.
  while (matcher.Waiting() > 0 && r < replies.size()) {
    // Checked before Reply, which takes the oldest unanswered command off the queue.
    EXPECT_EQ(matcher.NextAwait(), SmtpAwaitFor(matcher.Next().kind));
    SmtpMatch m = matcher.Reply(replies[r++]);
    EXPECT_EQ(m.line, replies[r - 1]);
    run.matches.push_back(std::to_string(m.message) + " " + CommandName(m.command) + " " + WhatName(m.what));
    // Nothing sent after this point will be answered. Abandon hands back the messages still open
    // and empties the queue, so the loop must not go on to plan another group.
    if (m.what == SmtpMatch::kConnectionEnds) {
      run.abandoned = matcher.Abandon();
      EXPECT_EQ(matcher.Waiting(), 0u);
      break;
    }
    // An envelope's group ends in DATA, so the queue is empty once that reply is read, and the
    // Sent below is what keeps the loop going. After replies to other commands there is nothing
    // new to send.
    if (m.command.kind != SmtpCommandKind::kData) continue;
    size_t next = m.message + 1;
    // LeadAfter turns the outcome into the next lead: "send" gives the text, "empty" a lone dot,
    // and a DATA refused after an earlier refusal an RSET, which the plan leaves out if just QUIT
    // follows.
    std::vector<SmtpCommand> group =
        PlanSmtpGroup(SmtpReplyMatcher::LeadAfter(m), next < messages.size() ? &messages[next] : nullptr, true);
    run.groups.push_back(Texts(group));
    // The lead still belongs to the message whose DATA was answered. After message 0 this is
    // Sent(group, 0, 1), so the text's reply reads "0 TEXT DELIVERED" and the next one "1 MAIL
    // ok". An RSET is counted with the new envelope, and a QUIT with the old message.
    matcher.Sent(group, m.message, next);
  }
  run.repliesLeft = replies.size() - r;
  return run;
}

// Within a transaction the first refusal is reported as REFUSED and later replies as "follows",
// even a 250, so a message fails once and for its real cause. The DATA reply still decides what
// must go out: a 354 has to be closed with a dot, while a refused DATA leaves nothing to close.
TEST(SmtpReplyMatcher, RepliesReadInOrder) {
  const SmtpEnvelope one{"me@lab.test", {"a@x.test"}};
  const SmtpEnvelope three{"me@lab.test", {"a@x.test", "b@x.test", "c@x.test"}};
  const std::string ok = "250 2.0.0 Ok";
  const std::string go = "354 End data with <CR><LF>.<CR><LF>";
  const std::string bye = "221 2.0.0 Bye";
  const std::string no = "550 5.1.1 <b@x.test>: Recipient address rejected";
  const std::string none = "554 5.5.1 Error: no valid recipients";
  // Ends the connection in answer to any command here but QUIT, where the end is expected anyway.
  const std::string closing = "421 4.4.2 lab.test Error: timeout exceeded";
  // DATA goes out before any RCPT reply is read, so the server may answer 354 even though a
  // recipient was refused; the cases with a lone dot come from this.
  const std::string envelope = "MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|DATA";
  const std::string envelope3 = "MAIL FROM:<me@lab.test>|RCPT TO:<a@x.test>|RCPT TO:<b@x.test>|RCPT TO:<c@x.test>|DATA";
  struct Case {
    const char* what;
    std::vector<SmtpEnvelope> messages;
    // One reply for each command in sending order. The first case needs nine: three for the first
    // envelope, four for the text and second envelope, two for the last text and QUIT.
    std::vector<std::string> replies;
    std::vector<std::string> groups;
    std::vector<std::string> matches;
    // Messages without a final outcome when the connection ended. A message whose text already got
    // its 250 is not among them, so it would not be sent twice.
    std::vector<size_t> abandoned;
  };
  const std::vector<Case> cases = {
      {"two messages: two round trips each, the second envelope behind the first text",
       {one, one},
       {ok, ok, go, ok, ok, ok, go, ok, bye},
       {envelope, "<text>|" + envelope, "<text>|QUIT"},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA send", "0 TEXT DELIVERED", "1 MAIL ok", "1 RCPT0 ok", "1 DATA send",
        "1 TEXT DELIVERED", "1 QUIT ok"},
       {}},
      {"a refused first recipient: the transaction stops there, as one at a time; no text",
       {three},
       {ok, no, ok, ok, go, "250 2.0.0 Ok: nothing", bye},
       {envelope3, ".|QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 RCPT1 follows", "0 RCPT2 follows", "0 DATA empty", "0 DOT follows",
        "0 QUIT ok"},
       {}},
      {"a refusal in the middle: the recipients before it get no text either",
       {three},
       {ok, ok, no, ok, go, "250 2.0.0 Ok: nothing", bye},
       {envelope3, ".|QUIT"},
       {"0 MAIL ok", "0 RCPT0 ok", "0 RCPT1 REFUSED", "0 RCPT2 follows", "0 DATA empty", "0 DOT follows",
        "0 QUIT ok"},
       {}},
      {"a second refusal in the same transaction is not logged: one at a time never sent it",
       {three},
       {ok, no, no, ok, none, bye},
       {envelope3, "QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 RCPT1 follows", "0 RCPT2 follows", "0 DATA follows", "0 QUIT ok"},
       {}},
      {"421 after a refusal still ends the connection",
       {three},
       {ok, no, closing},
       {envelope3},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 RCPT1 ENDS"},
       {0}},
      {"251 is not 250, as one at a time",
       {one},
       {ok, "251 2.1.5 forwarded", none, bye},
       {envelope, "QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 DATA follows", "0 QUIT ok"},
       {}},
      {"every recipient refused, DATA refused: nothing sent, RSET before the next envelope",
       {three, one},
       {ok, no, no, no, none, ok, ok, ok, go, ok, bye},
       {envelope3, "RSET|" + envelope, "<text>|QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 RCPT1 follows", "0 RCPT2 follows", "0 DATA follows", "1 RSET ok",
        "1 MAIL ok", "1 RCPT0 ok", "1 DATA send", "1 TEXT DELIVERED", "1 QUIT ok"},
       {}},
      {"every recipient refused, DATA taken anyway: a lone dot, no text",
       {one, one},
       {ok, no, go, "503 5.5.1 Error: no valid recipients", ok, ok, go, ok, bye},
       {envelope, ".|" + envelope, "<text>|QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 DATA empty", "0 DOT follows", "1 MAIL ok", "1 RCPT0 ok", "1 DATA send",
        "1 TEXT DELIVERED", "1 QUIT ok"},
       {}},
      {"a refused MAIL: its RCPTs and DATA only follow from it",
       {three},
       {"553 5.7.1 <me@lab.test>: Sender address rejected", "503 5.5.1 Error: need MAIL command",
        "503 5.5.1 Error: need MAIL command", "250 2.1.5 Ok (a confused server)", go, "250 what", bye},
       {envelope3, ".|QUIT"},
       {"0 MAIL REFUSED", "0 RCPT0 follows", "0 RCPT1 follows", "0 RCPT2 follows", "0 DATA empty", "0 DOT follows",
        "0 QUIT ok"},
       {}},
      {"552 after the data fails that message only; the next goes on",
       {one, one},
       {ok, ok, go, "552 5.3.4 Message size exceeds fixed limit", ok, ok, go, ok, bye},
       {envelope, "<text>|" + envelope, "<text>|QUIT"},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA send", "0 TEXT REFUSED", "1 MAIL ok", "1 RCPT0 ok", "1 DATA send",
        "1 TEXT DELIVERED", "1 QUIT ok"},
       {}},
      {"DATA refused with a recipient taken: logged",
       {one},
       {ok, ok, "451 4.3.0 Error: queue file write error", bye},
       {envelope, "QUIT"},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA REFUSED", "0 QUIT ok"},
       {}},
      {"421 in the middle of the envelope: the rest is never answered",
       {three},
       {ok, ok, closing, ok, go},
       {envelope3},
       {"0 MAIL ok", "0 RCPT0 ok", "0 RCPT1 ENDS"},
       {0}},
      {"421 to the first text: the second envelope, sent behind it, is abandoned too",
       {one, one},
       {ok, ok, go, closing},
       {envelope, "<text>|" + envelope},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA send", "0 TEXT ENDS"},
       {0, 1}},
      {"421 to the second envelope's MAIL: the first message stays delivered",
       {one, one},
       {ok, ok, go, ok, closing},
       {envelope, "<text>|" + envelope},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA send", "0 TEXT DELIVERED", "1 MAIL ENDS"},
       {1}},
      {"RSET refused: the connection is not trusted further",
       {one, one},
       {ok, no, none, "500 what", ok},
       {envelope, "RSET|" + envelope},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 DATA follows", "1 RSET ENDS"},
       {1}},
      {"QUIT takes any reply, 421 too",
       {one},
       {ok, ok, go, ok, closing},
       {envelope, "<text>|QUIT"},
       {"0 MAIL ok", "0 RCPT0 ok", "0 DATA send", "0 TEXT DELIVERED", "0 QUIT ok"},
       {}},
      {"no recipient to give: the DATA's refusal is the message's own",
       {SmtpEnvelope{"me@lab.test", {""}}},
       {ok, "503 5.5.1 Error: need RCPT command", bye},
       {"MAIL FROM:<me@lab.test>|DATA", "QUIT"},
       {"0 MAIL ok", "0 DATA REFUSED", "0 QUIT ok"},
       {}},
      {"no recipient to give, DATA taken: the lone dot's reply is its refusal",
       {SmtpEnvelope{"me@lab.test", {""}}},
       {ok, go, "554 5.5.1 no recipients", bye},
       {"MAIL FROM:<me@lab.test>|DATA", ".|QUIT"},
       {"0 MAIL ok", "0 DATA empty", "0 DOT REFUSED", "0 QUIT ok"},
       {}},
      {"a reply line without a code refuses",
       {one},
       {ok, "what?", none, bye},
       {envelope, "QUIT"},
       {"0 MAIL ok", "0 RCPT0 REFUSED", "0 DATA follows", "0 QUIT ok"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dialogue run = Drive(c.messages, c.replies);
    EXPECT_EQ(run.groups, c.groups);
    EXPECT_EQ(run.matches, c.matches);
    EXPECT_EQ(run.abandoned, c.abandoned);
    // Every reply answered a command, except those after the end.
    if (c.abandoned.empty()) {
      // Together with the matches compared above, this shows that commands and replies came out
      // even. An ended connection may leave some over: the 421 in the middle of an envelope leaves
      // two of its five replies unread.
      EXPECT_EQ(run.repliesLeft, 0u);
    }
  }
}

// After a refusal the sender goes on from the refused recipient, as one at
// a time: here on the same connection, in a new transaction of the same
// message, which the old one's refusal does not touch.
TEST(SmtpReplyMatcher, AMessageGoesOnInANewTransaction) {
  const SmtpEnvelope three{"me@lab.test", {"a@x.test", "b@x.test", "c@x.test"}};
  const SmtpEnvelope rest{"me@lab.test", {"c@x.test"}};
  SmtpReplyMatcher m;
  // Message numbers are the caller's own and need not start at 0.
  m.Sent(PlanSmtpGroup(SmtpLead::kNothing, &three, false), 4, 4);
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  SmtpMatch refused = m.Reply("550 no");
  EXPECT_EQ(refused.what, SmtpMatch::kRefused);
  EXPECT_EQ(refused.command.recipient, 1);  // where the sender goes on from
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kFollows);
  SmtpMatch data = m.Reply("354 go");
  EXPECT_EQ(data.what, SmtpMatch::kSendEmpty);
  // The dot must come before the new MAIL, because after a 354 the server reads everything as
  // message text until it sees one.
  std::vector<SmtpCommand> g = PlanSmtpGroup(SmtpReplyMatcher::LeadAfter(data), &rest, true);
  EXPECT_EQ(Texts(g), ".|MAIL FROM:<me@lab.test>|RCPT TO:<c@x.test>|DATA");
  // Both numbers are 4: the dot closes the old transaction and the envelope opens a new one for
  // the same message. The refusal must stay with the first, or the 250 replies below would read as
  // "follows".
  m.Sent(g, 4, 4);
  // A 250 here confirms an empty message, so it must not be taken for a delivery.
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kFollows);  // the lone "."
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  EXPECT_EQ(m.Accepted(4), 1);
  EXPECT_EQ(m.Reply("354 go").what, SmtpMatch::kSendMessage);
  // With no next envelope, the 5 is not attached to any command; the text and the QUIT both belong
  // to message 4.
  m.Sent(PlanSmtpGroup(SmtpLead::kMessage, nullptr, true), 4, 5);
  EXPECT_EQ(m.Reply("250 queued").what, SmtpMatch::kDelivered);
  EXPECT_EQ(m.Reply("221 bye").what, SmtpMatch::kAccepted);
  EXPECT_EQ(m.Waiting(), 0u);
}

TEST(SmtpReplyMatcher, CountsRecipientsAndAbandonsOnADrop) {
  const SmtpEnvelope three{"me@lab.test", {"a@x.test", "b@x.test", "c@x.test"}};
  SmtpReplyMatcher m;
  m.Sent(PlanSmtpGroup(SmtpLead::kNothing, &three, false), 7, 7);
  // MAIL, three RCPTs and DATA.
  EXPECT_EQ(m.Waiting(), 5u);
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  EXPECT_EQ(m.Reply("250 ok").what, SmtpMatch::kAccepted);
  SmtpMatch later = m.Reply("450 later");
  // A temporary 450 is a refusal just like a 550; the matcher leaves the difference to whoever
  // reads the reply line.
  EXPECT_EQ(later.what, SmtpMatch::kRefused);
  EXPECT_EQ(m.Accepted(7), 1);
  // Asking about a message that was not sent gives 0.
  EXPECT_EQ(m.Accepted(8), 0);
  // The connection drops with the last RCPT and the DATA unanswered.
  EXPECT_EQ(m.Abandon(), std::vector<size_t>{7});
  EXPECT_EQ(m.Waiting(), 0u);
  // A second call finds nothing, so the same message is not handed back twice.
  EXPECT_TRUE(m.Abandon().empty());
  // LeadAfter reads only DATA replies.
  EXPECT_EQ(SmtpReplyMatcher::LeadAfter(later), SmtpLead::kNothing);
}

}  // namespace

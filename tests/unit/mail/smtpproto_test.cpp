// The sender's pure pieces: reading a reply from line-request pieces for
// every command of the dialogue, the routes and their fallbacks, the domain
// and self address, the next mail exchanger, the copy's line ends, and what
// an EHLO reply offers.
#include "mail/smtpproto.h"

#include <arpa/inet.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/dnsmx.h"

namespace {

using Step = SmtpReplyReader::Step;

// Turns a step into text for the failure messages. Whatever is not one of the three steps tested
// for prints as "TooLong", so a step added to the enum needs its own branch here, or a failing row
// would report the wrong name.
const char* Name(Step s) {
  return s == Step::More ? "More" : s == Step::Accepted ? "Accepted" : s == Step::Rejected ? "Rejected" : "TooLong";
}

// A line-request piece of exactly n bytes (the request of 256 bytes cuts
// an over-long line every 253).
std::string Fill(const std::string& head, size_t n, char c = 'x') {
  std::string s = head;
  // resize pads a short head with c and would cut one longer than n, so the result has n bytes
  // either way. It adds no line end: Fill("250 ", 253) is "250 " and 249 times 'x', a line still
  // open. The rows that split CR from LF fill to 252 and append "\r", which again makes 253.
  s.resize(n, c);
  return s;
}

// Each row gets a fresh reader and feeds its pieces in order under one awaited reply. Every step
// is checked, not just the last, so a verdict given too early fails as surely as a wrong one.
TEST(SmtpReplyReader, DialogueTable) {
  struct Case {
    const char* what;
    uint32_t await;
    std::vector<std::string> pieces;
    Step last;           // the step of the last piece; all others are More
    std::string line;    // Line() after a rejection
  };
  // What a piece means depends on whether the piece before it ended its line. In the row with "550
  // not a reply", the 253 bytes before it hold no line end, so the 550 is the tail of that line
  // and is not judged; its LF closes the line, and "250 ok" is the first piece that can decide. In
  // a long final line the code is known from the first piece, yet the step stays More until the
  // line end arrives.
  const std::vector<Case> cases = {
      {"greeting", kSmtpGreeting, {"220 lab.test ESMTP\r\n"}, Step::Accepted, ""},
      {"multi-line greeting, one verdict", kSmtpGreeting,
       {"220-lab.test first\r\n", "220-second\r\n", "220 last\r\n"}, Step::Accepted, ""},
      {"greeting refused", kSmtpGreeting, {"554 go away\r\n"}, Step::Rejected, "554 go away"},
      {"multi-line refusal: the last line decides", kSmtpGreeting,
       {"554-no service\r\n", "554 really\r\n"}, Step::Rejected, "554 really"},
      {"three digits alone", kSmtpGreeting, {"220\r\n"}, Step::Accepted, ""},
      {"HELO", kSmtpHeloReply, {"250 lab.test\r\n"}, Step::Accepted, ""},
      {"HELO with extension lines", kSmtpHeloReply,
       {"250-lab.test\r\n", "250-PIPELINING\r\n", "250 8BITMIME\r\n"}, Step::Accepted, ""},
      {"HELO refused", kSmtpHeloReply, {"501 Syntax: HELO hostname\r\n"}, Step::Rejected,
       "501 Syntax: HELO hostname"},
      {"MAIL", kSmtpMailReply, {"250 2.1.0 Ok\r\n"}, Step::Accepted, ""},
      {"RCPT", kSmtpRcptReply, {"250 2.1.5 Ok\r\n"}, Step::Accepted, ""},
      {"RCPT refused", kSmtpRcptReply, {"550 5.1.1 <x@y>: Recipient address rejected\r\n"}, Step::Rejected,
       "550 5.1.1 <x@y>: Recipient address rejected"},
      {"RCPT deferred", kSmtpRcptReply, {"450 4.1.1 try later\r\n"}, Step::Rejected, "450 4.1.1 try later"},
      {"RCPT: 251 is not 250", kSmtpRcptReply, {"251 forwarded\r\n"}, Step::Rejected, "251 forwarded"},
      {"DATA", kSmtpDataReply, {"354 End data with <CR><LF>.<CR><LF>\r\n"}, Step::Accepted, ""},
      {"DATA answered 250", kSmtpDataReply, {"250 what\r\n"}, Step::Rejected, "250 what"},
      {"end of data", kSmtpEndOfDataReply, {"250 2.0.0 Ok: queued as 1234\r\n"}, Step::Accepted, ""},
      {"end of data refused", kSmtpEndOfDataReply, {"550 5.7.1 message content rejected\r\n"}, Step::Rejected,
       "550 5.7.1 message content rejected"},
      {"QUIT: any reply", kSmtpQuitReply, {"221 2.0.0 Bye\r\n"}, Step::Accepted, ""},
      {"QUIT: even an error", kSmtpQuitReply, {"500 what\r\n"}, Step::Accepted, ""},
      {"QUIT: continuation lines first", kSmtpQuitReply, {"221-see\r\n", "221 you\r\n"}, Step::Accepted, ""},
      // Pieces that are no reply line: a line without three digits, and
      // four digits, are read past.
      {"garbage line before the greeting", kSmtpGreeting, {"hello there\r\n", "220 ok\r\n"}, Step::Accepted, ""},
      {"four digits", kSmtpGreeting, {"2200 no\r\n", "220 ok\r\n"}, Step::Accepted, ""},
      {"letter O for zero", kSmtpGreeting, {"22O no\r\n", "220 ok\r\n"}, Step::Accepted, ""},
      // Over-long lines in pieces of 253 bytes.
      {"long accepting line: verdict at its end", kSmtpRcptReply,
       {Fill("250 ", 253), Fill("", 253, 'y'), "tail\r\n"}, Step::Accepted, ""},
      {"long refusing line: the first piece is the line", kSmtpRcptReply,
       {Fill("550 ", 253), "tail\r\n"}, Step::Rejected, Fill("550 ", 253)},
      {"a piece that looks like a reply inside a long line", kSmtpRcptReply,
       {Fill("250-", 253), "550 not a reply, the rest of a line\r\n", "250 ok\r\n"}, Step::Accepted, ""},
      {"a piece that looks like a refusal inside a long final line", kSmtpEndOfDataReply,
       {Fill("250 ", 253), "554 still the same line\r\n"}, Step::Accepted, ""},
      // The request cut between CR and LF: the LF arrives in front of the
      // next line.
      {"CR LF split by the cut", kSmtpHeloReply, {Fill("250-", 252) + "\r", "\n250 ok\r\n"}, Step::Accepted, ""},
      // A stray LF at the start of a line reads the same whether or not the
      // cut before it fell between a CR and its LF.
      {"stray LF, uncut", kSmtpHeloReply, {"250-a\r\n", "\n250 ok\r\n"}, Step::Accepted, ""},
      {"stray LF after a cut CR", kSmtpHeloReply, {Fill("250-", 252) + "\r", "\n\n250 ok\r\n"}, Step::Accepted, ""},
  };
  for (const Case& c : cases) {
    SmtpReplyReader reader;
    reader.StartConnection();
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      Step got = reader.Feed(c.await, c.pieces[i]);
      // With the three pieces of the multi-line greeting, i = 0 and 1 must give More and only i =
      // 2 the row's verdict.
      Step want = i + 1 == c.pieces.size() ? c.last : Step::More;
      EXPECT_EQ(got, want) << c.what << ": piece " << i << " gave " << Name(got);
    }
    // Accepting rows leave the line field empty as a filler, so Line() is compared for refusals
    // alone. The expected text has no CR LF, and for an over-long refusal it is the first 253
    // bytes without the "tail" that follows.
    if (c.last == Step::Rejected) {
      EXPECT_EQ(reader.Line(), c.line) << c.what;
    }
    // A verdict may come only once the line has been read to its end. Were the reader still inside
    // a line here, the rest of it would be taken for the start of the next command's reply.
    EXPECT_FALSE(reader.MidLine()) << c.what;
  }
}

TEST(SmtpReplyReader, ReadsOneReplyAfterAnother) {
  // The same reader goes on with the next command's reply.
  SmtpReplyReader r;
  // StartConnection is called once, before the first piece; between the replies of one connection
  // only Reset is called.
  r.StartConnection();
  EXPECT_EQ(r.Feed(kSmtpGreeting, "220-a\r\n"), Step::More);
  EXPECT_EQ(r.Feed(kSmtpGreeting, "220 b\r\n"), Step::Accepted);
  r.Reset();
  // The code 250 is already readable here, but the piece has no line end. Accepting now would
  // leave "end" unread in front of the reply to MAIL.
  EXPECT_EQ(r.Feed(kSmtpHeloReply, Fill("250 ", 253)), Step::More);
  EXPECT_TRUE(r.MidLine());
  EXPECT_EQ(r.Feed(kSmtpHeloReply, "end\r\n"), Step::Accepted);
  r.Reset();
  EXPECT_EQ(r.Feed(kSmtpMailReply, "553 sender refused\r\n"), Step::Rejected);
  EXPECT_EQ(r.Line(), "553 sender refused");
  r.Reset();
  EXPECT_EQ(r.Feed(kSmtpQuitReply, "221 bye\r\n"), Step::Accepted);
}

// However a server spins a reply out (continuation lines without end, or
// one line that never ends), the reader gives up once it passes its bounds,
// and the next reply starts with the bounds whole again.
TEST(SmtpReplyReader, ARepliesBoundsEndIt) {
  struct Case {
    const char* what;
    std::string piece;  // fed again and again
    size_t last;        // fed this often before TooLong comes
  };
  // The count for the endless line rounds down: with a bound of 1000 bytes, 1000 / 253 = 3 pieces
  // make 759 and fit, and the fourth makes 1012 and passes it. The first two rows are meant to
  // meet the line bound, so kSmtpMaxReplyLines pieces of 16 bytes must fit within
  // kSmtpMaxReplyBytes; keep that in mind when changing either constant.
  const std::vector<Case> cases = {
      {"continuation lines", "250-PIPELINING\r\n", size_t(kSmtpMaxReplyLines)},
      {"lines that are not replies", "just text\r\n", size_t(kSmtpMaxReplyLines)},
      {"a line that never ends", Fill("250 ", 253), kSmtpMaxReplyBytes / 253},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmtpReplyReader r;
    r.StartConnection();
    // ASSERT rather than EXPECT, because once a step is wrong the count is off and every later one
    // would fail too.
    for (size_t i = 0; i < c.last; ++i) ASSERT_EQ(r.Feed(kSmtpEhloReply, c.piece), Step::More) << i;
    EXPECT_EQ(r.Feed(kSmtpEhloReply, c.piece), Step::TooLong);
  }
  // Just within the bounds: the reply is read.
  SmtpReplyReader r;
  r.StartConnection();
  // Starting at 1 feeds one line fewer than the bound, so the final line is exactly the last one
  // allowed. Together with the rows above this pins the limit from both sides: a reply of
  // kSmtpMaxReplyLines lines is read, one line more is TooLong.
  for (int i = 1; i < kSmtpMaxReplyLines; ++i) ASSERT_EQ(r.Feed(kSmtpEhloReply, "250-X\r\n"), Step::More);
  EXPECT_EQ(r.Feed(kSmtpEhloReply, "250 last\r\n"), Step::Accepted);
  // The reply before this used up the whole line bound. If Reset kept the count, the very next
  // line would be one too many and give TooLong instead of More.
  r.Reset();
  for (int i = 1; i < kSmtpMaxReplyLines; ++i) ASSERT_EQ(r.Feed(kSmtpEhloReply, "250-X\r\n"), Step::More);
  EXPECT_EQ(r.Feed(kSmtpEhloReply, "550 no\r\n"), Step::Rejected);
}

TEST(RefusedExchangerAddress, AddressesNoOtherDomainsMailHostHas) {
  struct Case {
    const char* address;
    const char* refused;           // loopback not allowed
    const char* refusedAllowing;   // loopback allowed
  } cases[] = {
      {"0.0.0.0", "this-host", "this-host"},
      {"0.255.1.2", "this-host", "this-host"},
      {"127.0.0.1", "loopback", nullptr},
      {"127.255.255.254", "loopback", nullptr},
      {"169.254.0.1", "link-local", "link-local"},
      {"224.0.0.1", "multicast", "multicast"},
      {"239.255.255.250", "multicast", "multicast"},
      {"255.255.255.255", "broadcast", "broadcast"},
      {"1.0.0.0", nullptr, nullptr},
      {"126.255.255.255", nullptr, nullptr},
      {"128.0.0.1", nullptr, nullptr},
      {"169.253.0.1", nullptr, nullptr},
      {"192.0.2.25", nullptr, nullptr},
      {"223.255.255.255", nullptr, nullptr},
      {"10.0.0.255", nullptr, nullptr},
  };
  // nullptr means the address may be used. It is turned into text because a std::string cannot be
  // built from a null pointer, and comparing two const char* with EXPECT_EQ would compare pointers
  // instead of words.
  auto text = [](const char* s) { return std::string(s ? s : "(used)"); };
  for (const Case& c : cases) {
    uint32_t a = 0;
    // inet_pton writes the four bytes in network order, and they are passed on without ntohl, so
    // RefusedExchangerAddress has to take its argument in that order.
    ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
    EXPECT_EQ(text(RefusedExchangerAddress(a, false)), text(c.refused)) << c.address;
    EXPECT_EQ(text(RefusedExchangerAddress(a, true)), text(c.refusedAllowing)) << c.address;
  }
}

TEST(SmtpAcceptedCode, EveryAwaitedReply) {
  EXPECT_EQ(SmtpAcceptedCode(kSmtpGreeting), 220);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpHeloReply), 250);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpMailReply), 250);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpRcptReply), 250);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpDataReply), 354);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpEndOfDataReply), 250);
  // 0 stands for "any code will do", which is why the dialogue table accepts even a 500 after
  // QUIT. It must stay distinct from the -1 for a value that awaits no reply, since no reply's
  // three digits can equal -1.
  EXPECT_EQ(SmtpAcceptedCode(kSmtpQuitReply), 0);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpEhloReply), 250);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpStartTlsReply), 220);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpAuthLoginReply), 334);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpAuthUserReply), 334);
  EXPECT_EQ(SmtpAcceptedCode(kSmtpAuthReply), 235);
  EXPECT_EQ(SmtpAcceptedCode(3), -1);
}

// What the EHLO reply offers, read the way the sender reads them: each piece that begins
// a line, the first line of the reply (the server's name) offering nothing.
SmtpExtensions Read(const std::vector<std::string>& pieces) {
  SmtpReplyReader r;
  r.StartConnection();
  SmtpExtensions caps;
  caps.Clear();
  for (const std::string& p : pieces) {
    r.Feed(kSmtpEhloReply, p);
    if (r.PieceBeganLine()) caps.AddLine(p);
  }
  return caps;
}

TEST(SmtpExtensions, StartTlsAndAuthMechanisms) {
  struct Case {
    const char* what;
    std::vector<std::string> reply;
    bool startTls, plain, login;
    SmtpAuthMechanism chosen;
  };
  const std::vector<Case> cases = {
      {"postfix before TLS",
       {"250-mail.lab.test\r\n", "250-PIPELINING\r\n", "250-SIZE 10240000\r\n", "250-STARTTLS\r\n",
        "250-ENHANCEDSTATUSCODES\r\n", "250 CHUNKING\r\n"},
       true, false, false, SmtpAuthMechanism::kNone},
      {"both mechanisms, PLAIN preferred",
       {"250-mail\r\n", "250-AUTH LOGIN PLAIN CRAM-MD5\r\n", "250 8BITMIME\r\n"},
       false, true, true, SmtpAuthMechanism::kPlain},
      {"LOGIN only, in the old form as well",
       {"250-mail\r\n", "250-AUTH=LOGIN\r\n", "250-auth login\r\n", "250 HELP\r\n"},
       false, false, true, SmtpAuthMechanism::kLogin},
      {"old form with PLAIN after the =", {"250-mail\r\n", "250 AUTH=PLAIN LOGIN\r\n"}, false, true, true,
       SmtpAuthMechanism::kPlain},
      {"keywords in lower case, last line", {"250-mail\r\n", "250 starttls\r\n"}, true, false, false,
       SmtpAuthMechanism::kNone},
      {"a server named after a keyword offers nothing by its name", {"250-STARTTLS\r\n", "250 AUTH PLAIN\r\n"},
       false, true, false, SmtpAuthMechanism::kPlain},
      {"a one-line reply offers nothing", {"250 STARTTLS\r\n"}, false, false, false, SmtpAuthMechanism::kNone},
      {"no mechanism the sender speaks", {"250-mail\r\n", "250 AUTH CRAM-MD5 XOAUTH2 PLAINX\r\n"}, false, false,
       false, SmtpAuthMechanism::kNone},
      {"keyword only as a prefix or a parameter",
       {"250-mail\r\n", "250-STARTTLSX\r\n", "250-XAUTH PLAIN\r\n", "250 SIZE STARTTLS\r\n"}, false, false,
       false, SmtpAuthMechanism::kNone},
      // The rest of an over-long line (cut at 253 bytes) is not a line of its
      // own, whatever it looks like.
      {"the rest of an over-long line",
       {"250-mail\r\n", Fill("250-X-LONG ", 253), "STARTTLS\r\n", Fill("250-Y ", 253), "250 AUTH PLAIN\r\n",
        "250 HELP\r\n"},
       false, false, false, SmtpAuthMechanism::kNone},
      // A cut between the CR and the LF of a line end: the next line's
      // piece begins with that LF.
      {"a line after a cut line end",
       {"250-mail\r\n", Fill("250-X-PAD ", 252) + "\r", "\n250-STARTTLS\r\n", "250 AUTH LOGIN\r\n"}, true, false,
       true, SmtpAuthMechanism::kLogin},
  };
  for (const Case& c : cases) {
    SmtpExtensions caps = Read(c.reply);
    EXPECT_EQ(caps.startTls, c.startTls) << c.what;
    EXPECT_EQ(caps.OffersAuth("PLAIN"), c.plain) << c.what;
    EXPECT_EQ(caps.OffersAuth("LOGIN"), c.login) << c.what;
    EXPECT_EQ(ChooseSmtpAuth(caps), c.chosen) << c.what;
  }
  // A new EHLO (after STARTTLS) forgets what the first one offered.
  SmtpExtensions caps = Read({"250-mail\r\n", "250 STARTTLS\r\n"});
  caps.Clear();
  caps.AddLine("250-mail\r\n");
  caps.AddLine("250 AUTH LOGIN\r\n");
  EXPECT_FALSE(caps.startTls);
  EXPECT_TRUE(caps.OffersAuth("LOGIN"));
}

// Every piece handed straight to the reading, as the pieces that begin a
// line are.
SmtpExtensions ReadPieces(const std::vector<std::string>& pieces) {
  SmtpExtensions e;
  for (const std::string& p : pieces) e.AddLine(p);
  return e;
}

std::string Mechanisms(const SmtpExtensions& e) {
  std::string s;
  for (const std::string& m : e.authMechanisms) s += (s.empty() ? "" : " ") + m;
  return s;
}

TEST(SmtpExtensions, ReadsWhatTheServerOffers) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool pipelining, startTls, eightBit, size;
    uint64_t sizeLimit;
    std::string auth;
  };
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
    SmtpExtensions e = ReadPieces(c.pieces);
    EXPECT_EQ(e.pipelining, c.pipelining);
    EXPECT_EQ(e.startTls, c.startTls);
    EXPECT_EQ(e.eightBitMime, c.eightBit);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.sizeLimit, c.sizeLimit);
    EXPECT_EQ(Mechanisms(e), c.auth);
  }
}

TEST(SmtpExtensions, BoundedAndCleared) {
  SmtpExtensions e;
  e.AddLine("250-x\r\n");
  std::string many = "250 AUTH";
  for (int i = 0; i < 40; ++i) many += " M" + std::to_string(i);
  e.AddLine(many + "\r\n");
  ASSERT_EQ(e.authMechanisms.size(), kSmtpMaxAuthMechanisms);
  EXPECT_EQ(e.authMechanisms.back(), "M15");
  EXPECT_TRUE(e.OffersAuth("m3"));
  EXPECT_FALSE(e.OffersAuth("M16"));
  // After STARTTLS the server is asked again: its first line is again its
  // name.
  e.Clear();
  EXPECT_TRUE(e.authMechanisms.empty());
  e.AddLine("250-PIPELINING\r\n");
  e.AddLine("250 PIPELINING\r\n");
  EXPECT_TRUE(e.pipelining);
}

TEST(SmtpAuth, Base64AndThePlainCommand) {
  // RFC 4648's test vectors, and bytes above 127.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  // The last vector is built with its length, 3, since its NUL byte would otherwise end the
  // string. Its bytes ff fe 00 split into the six-bit values 63, 63, 56, 0, hence "//4A"; a signed
  // char widened without a mask would spoil them.
  for (const auto& [in, out] : vectors) EXPECT_EQ(SmtpBase64(in), out) << in;
  // RFC 4616: no authorization identity, NUL, user, NUL, password.
  EXPECT_EQ(SmtpAuthPlainCommand("tim", "tanstaaftanstaaf"), "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  // With both parts empty the two NUL separators remain, and two zero bytes encode as "AAA=".
  EXPECT_EQ(SmtpAuthPlainCommand("", ""), "AUTH PLAIN AAA=");
}

TEST(SmtpRoute, WordsInAnyCase) {
  struct Case {
    const char* word;
    bool ok;
    SmtpRoute route;
  };
  const std::vector<Case> cases = {
      {"GATEWAYFIRST", true, SmtpRoute::GatewayFirst}, {"gateway", true, SmtpRoute::Gateway},
      {"DirectFirst", true, SmtpRoute::DirectFirst},   {"direct", true, SmtpRoute::Direct},
      {"", false, SmtpRoute::GatewayFirst},            {"DIRECT ONLY", false, SmtpRoute::GatewayFirst},
      {"GATEWAYFIRSTX", false, SmtpRoute::GatewayFirst}, {"MX", false, SmtpRoute::GatewayFirst},
  };
  for (const Case& c : cases) {
    // Starts at a value no failing row expects, so those rows prove that ParseSmtpRoute writes
    // GatewayFirst for an unknown word and does not just leave the variable alone.
    SmtpRoute r = SmtpRoute::Direct;
    EXPECT_EQ(ParseSmtpRoute(c.word, &r), c.ok) << c.word;
    EXPECT_EQ(r, c.route) << c.word;
  }
}

TEST(SmtpRoute, FirstAttemptAndFallback) {
  using P = SmtpRoutePlan;
  struct Case {
    SmtpRoute route;
    bool gateway, nameServer;
    P::Kind kind;
    bool fallback;
  };
  // Each route looks only at what its first choice needs: Gateway and GatewayFirst at the gateway,
  // Direct and DirectFirst at the name server. If that is lacking, the plain routes give an error
  // kind, while the "first" ones switch to the other way with no fallback left. A set fallback
  // therefore does not promise that the second way exists: DirectFirst with a name server has it
  // set even without a gateway.
  const std::vector<Case> cases = {
      {SmtpRoute::Gateway, false, true, P::kNoGateway, false},
      {SmtpRoute::Gateway, true, true, P::kHost, false},
      {SmtpRoute::Gateway, true, false, P::kHost, false},
      {SmtpRoute::GatewayFirst, true, true, P::kHost, true},
      {SmtpRoute::GatewayFirst, true, false, P::kHost, true},
      {SmtpRoute::GatewayFirst, false, true, P::kMx, false},
      {SmtpRoute::GatewayFirst, false, false, P::kMx, false},
      {SmtpRoute::Direct, true, false, P::kNoNameServer, false},
      {SmtpRoute::Direct, false, true, P::kMx, false},
      {SmtpRoute::Direct, true, true, P::kMx, false},
      {SmtpRoute::DirectFirst, true, true, P::kMx, true},
      {SmtpRoute::DirectFirst, false, true, P::kMx, true},
      {SmtpRoute::DirectFirst, true, false, P::kHost, false},
      {SmtpRoute::DirectFirst, false, false, P::kHost, false},
  };
  for (const Case& c : cases) {
    P p = ChooseSmtpRoute(c.route, c.gateway, c.nameServer);
    EXPECT_EQ(p.kind, c.kind) << static_cast<int>(c.route) << " gw " << c.gateway << " ns " << c.nameServer;
    EXPECT_EQ(p.fallback, c.fallback) << static_cast<int>(c.route) << " gw " << c.gateway << " ns " << c.nameServer;
  }
}

TEST(SmtpAddresses, DomainAndSelfAddress) {
  EXPECT_EQ(AddressDomain("joe@lab.test", "pc1"), "lab.test");
  EXPECT_EQ(AddressDomain("odd@one@two.test", "pc1"), "one@two.test");  // after the first "@"
  EXPECT_EQ(AddressDomain("joe", "pc1"), "pc1");                        // local: the host's own exchangers
  // An empty domain after "@" stays empty; the host name stands in only when there is no "@" at
  // all.
  EXPECT_EQ(AddressDomain("joe@", "pc1"), "");
  EXPECT_EQ(AddressDomain("", "pc1"), "pc1");

  // The user comes from the first argument, and everything from the first "@" on comes from the
  // second; its local part is dropped. Without an "@" nothing is appended.
  EXPECT_EQ(SelfAddress("joe", "joe.bloggs@lab.test"), "joe@lab.test");
  EXPECT_EQ(SelfAddress("joe", "a@b@c.test"), "joe@b@c.test");
  EXPECT_EQ(SelfAddress("joe", "nodomain"), "joe");
  EXPECT_EQ(SelfAddress("joe", ""), "joe");
  EXPECT_EQ(SelfAddress("", "x@lab.test"), "@lab.test");
}

TEST(NextCandidate, LowestPreferenceFirstOwnAddressesLast) {
  struct Entry {
    const char* host;
    int preference;
    uint32_t address;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* want;  // nullptr: none
  };
  // Preference -1 marks one of the host's own addresses. Though it is the smallest number, it
  // ranks behind every real preference, even 50, so a plain minimum search would pick wrongly.
  // Among equals, own addresses included, the first added wins.
  const std::vector<Case> cases = {
      {"empty", {}, nullptr},
      {"lowest wins", {{"mx2", 20, 2}, {"mx1", 10, 1}}, "mx1"},
      {"ties: the first added", {{"a", 10, 1}, {"b", 10, 2}}, "a"},
      {"own address after the exchangers", {{"self", -1, 9}, {"mx", 50, 1}}, "mx"},
      {"only own addresses: still tried", {{"self1", -1, 8}, {"self2", -1, 9}}, "self1"},
      {"preference 0", {{"mx", 65535, 1}, {"zero", 0, 2}}, "zero"},
  };
  for (const Case& c : cases) {
    CMxCandidateList list;
    for (const Entry& e : c.entries) list.Add(e.host, e.preference, e.address);
    int i = NextCandidate(list.Entries());
    if (!c.want) {
      EXPECT_EQ(i, -1) << c.what;
      // An index of -1 must not reach the cast below, where size_t would turn it into a huge
      // index.
      continue;
    }
    ASSERT_GE(i, 0) << c.what;
    EXPECT_EQ(list[static_cast<size_t>(i)].host, c.want) << c.what;
  }
}

TEST(DropCarriageReturns, LineFeedForm) {
  struct Case {
    std::string in, out;
  };
  // Every CR goes, not just one in front of an LF, so "bare\rinside" closes up. The NUL row gives
  // its lengths, 6 in and 5 out, to show that the buffer is handled by size and not as a C string.
  const std::vector<Case> cases = {
      {"", ""},
      {"no returns\n", "no returns\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\r\r", ""},
      {"\rlead and trail\r", "lead and trail"},
      {"bare\rinside\r\n", "bareinside\n"},
      {std::string("nul\0\r\n", 6), std::string("nul\0\n", 5)},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    // Works in place on a copy of the input and returns the new length; the string itself keeps
    // its old size. "a\r\nb\r\n" has 6 bytes and gives 4, so only the first n bytes are compared.
    size_t n = DropCarriageReturns(buf.data(), buf.size());
    EXPECT_EQ(buf.substr(0, n), c.out);
  }
}

}  // namespace

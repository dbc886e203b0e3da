// A message handed to skylark-sendmail: the address lists, the fields
// taken out for the MailTo action, the wire form and the action line.
#include "base/sendmailmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Addresses = std::vector<std::string>;

TEST(SendmailMessage, AddressLists) {
  struct Case {
    const char* text;
    Addresses want;
  };
  const Case cases[] = {
      {"a@x", {"a@x"}},
      {" Ann Smith <ann@x>, bob@y ", {"ann@x", "bob@y"}},
      {"\"Smith, Ann\" <ann@x>", {"ann@x"}},             // the comma is the name's
      {"ann@x (Ann, the boss), bob@y", {"ann@x", "bob@y"}},  // and here the comment's
      {"friends: a@x, b@y;, c@z", {"a@x", "b@y", "c@z"}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.example:ann@x>", {"ann@x"}},
      {"\"odd local\"@x", {"\"odd local\"@x"}},
      {"Ann Smith", {}},  // a name and no address
      {"a@x,,\r\n\tb@y", {"a@x", "b@y"}},
      {"(unclosed comment a@x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outmail::ParseAddressList(c.text), c.want);
  }
}

TEST(SendmailMessage, QueueableAddresses) {
  for (const char* ok : {"a@x", "\"odd local\"@x", "postmaster"}) EXPECT_TRUE(outmail::QueueableAddress(ok)) << ok;
  // A comma would split the action's list; a CR would end its line.
  for (const char* bad : {"", "a,b@x", "\"a,b\"@x", "a b@x", "a\r@x", "<a@x>", "\"open@x"})
    EXPECT_FALSE(outmail::QueueableAddress(bad)) << bad;
}

TEST(SendmailMessage, TakesOutWhatTheSenderWrites) {
  const std::string message =
      "From: Ann <ann@x>\n"
      "To: Bob <bob@y>,\n"
      "  carl@z\n"
      "Cc: dora@w\n"
      "Bcc: eve@v\n"
      "Subject: a long\n"
      " subject \"quoted\"\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
      "Message-ID: <1@x>\n"
      "X-Mailer: the client\n"
      "X-Other: kept\n"
      "subject: second one, dropped\n"
      "\n"
      "To: body line, not a header\n";
  outmail::SplitMessage m = outmail::Split(message);
  EXPECT_EQ(m.to, (Addresses{"bob@y", "carl@z"}));
  EXPECT_EQ(m.cc, (Addresses{"dora@w"}));
  EXPECT_EQ(m.bcc, (Addresses{"eve@v"}));
  EXPECT_EQ(m.subject, "a long subject \"quoted\"");
  EXPECT_TRUE(m.hasFrom);
  EXPECT_EQ(m.rest, "From: Ann <ann@x>\nX-Other: kept\n\nTo: body line, not a header\n");
}

TEST(SendmailMessage, HeaderEndings) {
  struct Case {
    const char* in;
    const char* rest;
  };
  const Case cases[] = {
      // A body with no empty line before it gets one.
      {"Subject: s\nHello there\n", "\nHello there\n"},
      {"Subject: s\r\nHello\r\n", "\r\nHello\r\n"},
      // No header at all.
      {"Hello\n", "\nHello\n"},
      // A mailbox separator line is not part of the message.
      {"From ann@x Mon Jan  1 00:00:00 2024\nX-A: 1\n\nbody", "X-A: 1\n\nbody"},
      // A last field without a line end, and nothing after it.
      {"X-A: 1\nSubject: s", "X-A: 1\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outmail::Split(c.in).rest, c.rest);
  }
}

TEST(SendmailMessage, WireForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb\n", "a\r\nb"},
      {"a\r\nb\r\n", "a\r\nb"},
      {"a\nb", "a\r\nb"},
      {".a\n..b\n.\n", "..a\r\n...b\r\n.."},
      {"a\n\n", "a\r\n"},  // a last empty line stays one
      {"a\rb\n", "a\rb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outmail::WireForm(c.in), c.out);
  }
}

TEST(SendmailMessage, DotLineEndsInput) {
  EXPECT_EQ(outmail::CutAtDotLine("a\n.\nb\n"), "a\n");
  EXPECT_EQ(outmail::CutAtDotLine("a\r\n.\r\nb"), "a\r\n");
  EXPECT_EQ(outmail::CutAtDotLine("a\n.."), "a\n..");
  EXPECT_EQ(outmail::CutAtDotLine("a\n."), "a\n");
}

TEST(SendmailMessage, ActionLine) {
  EXPECT_EQ(outmail::MailToLine("sendmail 1", {"a@x", "b@y", "c@z"}, "say \"hi\"", "/q/1.msg"),
            "MailTo \"sendmail 1\",\"a@x,b@y,c@z\",0,\"say \"\"hi\"\"\",\"/q/1.msg\"\r\n");
}

}  // namespace

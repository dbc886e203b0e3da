// The header lines the sender composes: the Date text (English names, local
// time, the Timezone setting appended as it is), the identifier pair with
// its counter written back, and the header block in both its forms.
#include "mail/mailhdr.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/services.h"
#include "support/fake_services.h"

namespace {

using MapSettings = sktest::FakeSettings;

// The process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 25 Aug 1996 10:28:37 UTC, a Sunday.
constexpr time_t kExampleTime = 840968917;

TEST(MailDateText, LocalTimeWithTheTimezoneSettingAppendedUnchanged) {
  struct Case {
    const char* tz;
    std::string timezone;
    time_t when;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC0", "+0000", kExampleTime, "Sun, 25 Aug 1996 10:28:37 +0000"},
      // Five hours west: the clock shows 05:28, and the setting is copied
      // after it whatever it says.
      {"XST5", "-0500", kExampleTime, "Sun, 25 Aug 1996 05:28:37 -0500"},
      {"XST5", "+0000", kExampleTime, "Sun, 25 Aug 1996 05:28:37 +0000"},
      {"UTC0", "", kExampleTime, "Sun, 25 Aug 1996 10:28:37 "},
      {"UTC0", "GMT (lab)", kExampleTime, "Sun, 25 Aug 1996 10:28:37 GMT (lab)"},
      // Two-digit day with its zero, four-digit year, 24-hour clock.
      {"UTC0", "+0000", 946684800 + 4 * 86400 + 23 * 3600 + 5 * 60 + 9, "Wed, 05 Jan 2000 23:05:09 +0000"},
      // Past 2038: the date must not wrap.
      {"UTC0", "+0000", static_cast<time_t>(4102444800LL), "Fri, 01 Jan 2100 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(MailDateText(c.when, c.timezone), c.want) << c.tz << " " << c.timezone;
  }
}

TEST(MessageIdPair, CounterTakenAndWrittenBackRaisedByOne) {
  struct Case {
    const char* stored;  // nullptr: the key is absent
    uint32_t number;
    std::string writtenBack;
  };
  const std::vector<Case> cases = {
      {nullptr, 1, "2"},                 // the default
      {"41", 41, "42"},                  //
      {"  7", 7, "8"},                   // the unsigned conversion skips leading blanks
      {"12abc", 12, "13"},               // and stops at the first non-digit
      {"abc", 0, "1"},                   // nothing decimal at all: 0
      {"4294967295", 4294967295u, "0"},  // the counter is 32 bits wide and wraps
      {"0", 0, "1"},
  };
  for (const Case& c : cases) {
    MapSettings s;
    if (c.stored) s.values["Next Message Id"] = c.stored;
    MessageIdPair id = TakeMessageIdPair(s, 1234567);
    EXPECT_EQ(id.number, c.number) << (c.stored ? c.stored : "(absent)");
    EXPECT_EQ(id.tick, 1234567u);
    EXPECT_EQ(s.values["Next Message Id"], c.writtenBack) << (c.stored ? c.stored : "(absent)");
    EXPECT_EQ(s.writes, 1);
  }
}

TEST(MessageIdPair, ConsecutiveMessagesGetConsecutiveNumbers) {
  MapSettings s;
  s.values["Next Message Id"] = "99";
  MessageIdPair a = TakeMessageIdPair(s, 10);
  MessageIdPair b = TakeMessageIdPair(s, 11);
  EXPECT_EQ(a.number, 99u);
  EXPECT_EQ(b.number, 100u);
  EXPECT_EQ(s.values["Next Message Id"], "101");
  EXPECT_EQ(MessageIdLine(a, "h"), "Message-Id: <QN.00000063.0000000a@h>");
  EXPECT_EQ(MessageIdLine(b, "h"), "Message-Id: <QN.00000064.0000000b@h>");
}

TEST(MessageIdLine, EightLowerCaseHexDigitsEach) {
  EXPECT_EQ(MessageIdLine({5, 1234567}, "pc1"), "Message-Id: <QN.00000005.0012d687@pc1>");
  EXPECT_EQ(MessageIdLine({0xFFFFFFFFu, 0xABCDEF01u}, "host.lab.test"),
            "Message-Id: <QN.ffffffff.abcdef01@host.lab.test>");
  EXPECT_EQ(MessageIdLine({0, 0}, "hostname"), "Message-Id: <QN.00000000.00000000@hostname>");
}

MailHeaderValues Example(std::vector<std::string> cc, std::string subject = "Hello") {
  MailHeaderValues v;
  v.date = "Sun, 25 Aug 1996 10:28:37 +0000";
  v.id = {5, 1234567};
  v.host = "pc1";
  v.to = "R1";
  v.cc = std::move(cc);
  v.subject = std::move(subject);
  return v;
}

const std::string kHead =
    "Date: Sun, 25 Aug 1996 10:28:37 +0000\r\n"
    "X-Mailer: Quillon by Hollibar Research Ltd\r\n"
    "Message-Id: <QN.00000005.0012d687@pc1>\r\n"
    "To: R1\r\n";

TEST(MailHeaderBlock, WireFormWithCopyLines) {
  struct Case {
    std::vector<std::string> cc;
    std::string subject;
    std::string tail;  // after the To line
  };
  const std::vector<Case> cases = {
      {{}, "Hello", "Subject: Hello\r\n"},                                       // no Cc line at all
      {{"R2"}, "Hello", "Cc: R2\r\nSubject: Hello\r\n"},                         // one: no comma
      {{"R2", "R3"}, "Hello", "Cc: R2,\r\n R3\r\nSubject: Hello\r\n"},           // the example
      {{"R2", "R3", "R4"}, "Hello", "Cc: R2,\r\n R3,\r\n R4\r\nSubject: Hello\r\n"},
      {{}, "", "Subject: \r\n"},                                                 // empty subject
      {{"a@x.test"}, "Re: [x] 100% \"quoted\"", "Cc: a@x.test\r\nSubject: Re: [x] 100% \"quoted\"\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailHeaderBlock(Example(c.cc, c.subject), "\r\n"), kHead + c.tail)
        << c.cc.size() << " copy recipients, subject " << c.subject;
  }
}

TEST(MailHeaderBlock, LineFeedFormHasTheSameLinesWithSingleLineFeeds) {
  for (const std::vector<std::string>& cc : {std::vector<std::string>{}, {"R2"}, {"R2", "R3", "R4"}}) {
    MailHeaderValues v = Example(cc);
    std::string wire = MailHeaderBlock(v, "\r\n");
    std::string lf = MailHeaderBlock(v, "\n");
    std::string stripped;
    for (char ch : wire)
      if (ch != '\r') stripped += ch;
    EXPECT_EQ(lf, stripped);
    EXPECT_EQ(lf.find('\r'), std::string::npos);
    // One line per entry of the line list, in the same order.
    std::string joined;
    for (const std::string& line : MailHeaderLines(v)) joined += line + "\n";
    EXPECT_EQ(lf, joined);
  }
}

TEST(MailHeaderBlock, RecipientsAndSubjectExactlyAsQueued) {
  // Nothing is trimmed, quoted or folded: the To line carries the address
  // exactly as the script gave it.
  MailHeaderValues v = Example({" spaced@x.test ", "Name <n@x.test>"}, "  two  blanks  ");
  v.to = "Joe Bloggs <joe@x.test>";
  std::vector<std::string> lines = MailHeaderLines(v);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "To: Joe Bloggs <joe@x.test>");
  EXPECT_EQ(lines[4], "Cc:  spaced@x.test ,");
  EXPECT_EQ(lines[5], " Name <n@x.test>");
  EXPECT_EQ(lines[6], "Subject:   two  blanks  ");
}

}  // namespace

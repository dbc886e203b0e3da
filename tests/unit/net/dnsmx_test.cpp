#include "net/dnsmx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/tick.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Builds DNS answers byte by byte.
struct Answer {
  Bytes b;
  Answer(uint16_t id, uint8_t flagsHigh, uint8_t flagsLow, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    u16(id);
    b.push_back(flagsHigh);
    b.push_back(flagsLow);
    u16(qd);
    u16(an);
    u16(ns);
    u16(ar);
  }
  static Answer Ok(uint16_t id, uint16_t an, uint16_t ar = 0) { return Answer(id, 0x81, 0x80, 1, an, 0, ar); }
  Answer& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Answer& u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    return u16(static_cast<uint16_t>(v));
  }
  Answer& name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      b.push_back(static_cast<uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    b.push_back(0);
    return *this;
  }
  Answer& pointer(int offset) {
    b.push_back(static_cast<uint8_t>(0xC0 | (offset >> 8)));
    b.push_back(static_cast<uint8_t>(offset));
    return *this;
  }
  Answer& question(const std::string& n) {
    name(n);
    u16(15);
    return u16(1);
  }
  Answer& a(const std::string& owner, const char* ip) {
    name(owner);
    u16(1).u16(1).u32(60).u16(4);
    uint32_t v = Ip(ip);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
    return *this;
  }
  Answer& mx(const std::string& owner, uint16_t pref, const std::string& exchange) {
    name(owner);
    Answer tmp(0, 0, 0, 0, 0, 0, 0);
    tmp.b.clear();
    tmp.name(exchange);
    u16(15).u16(1).u32(60).u16(static_cast<uint16_t>(tmp.b.size() + 2)).u16(pref);
    b.insert(b.end(), tmp.b.begin(), tmp.b.end());
    return *this;
  }
  Answer& cname(const std::string& owner, const std::string& target) {
    name(owner);
    Answer tmp(0, 0, 0, 0, 0, 0, 0);
    tmp.b.clear();
    tmp.name(target);
    u16(5).u16(1).u32(60).u16(static_cast<uint16_t>(tmp.b.size()));
    b.insert(b.end(), tmp.b.begin(), tmp.b.end());
    return *this;
  }
};

std::string Addr(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::vector<std::string> Candidates(const char* name) {
  CMxCandidateList list;
  Resolve(name, &list, -1);
  std::vector<std::string> out;
  for (auto& c : list.Entries()) out.push_back(c.host + "/" + std::to_string(c.preference) + "/" + Addr(c.address));
  return out;
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override { DnsCacheClear(); }
  void TearDown() override { DnsCacheClear(); }
  int Absorb(const Answer& a, uint16_t id = 0x1234) { return DnsAbsorbAnswer(ParseDnsAnswer(a.b.data(), int(a.b.size()), id)); }
};

TEST_F(DnsTest, QueryDatagramLayout) {
  uint8_t q[512];
  int n = BuildMxQuery("example.com", 0xBEEF, q, sizeof q);
  const Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l',
                      'e', 3, 'c', 'o', 'm', 0, 0, 15, 0, 1};
  ASSERT_EQ(n, 29);
  EXPECT_EQ(Bytes(q, q + n), want);
  EXPECT_EQ(BuildMxQuery("example.com.", 0xBEEF, q, sizeof q), 29);
  EXPECT_EQ(Bytes(q, q + 29), want);
  ASSERT_EQ(BuildMxQuery("", 1, q, sizeof q), 17);
  EXPECT_EQ(q[12], 0);
}

TEST_F(DnsTest, NamesThatCannotBeAskedForAreRefused) {
  std::string label63(63, 'a'), label64(64, 'a');
  // 248 labels of one character plus the zero byte: 497 encoded bytes.
  std::string long497, long495;
  for (int i = 0; i < 248; ++i) long497 += (i ? ".x" : "x");
  for (int i = 0; i < 247; ++i) long495 += (i ? ".x" : "x");
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {label63 + ".test", 1 + 63 + 1 + 4 + 1},
      {label64 + ".test", -1},
      {"a..test", -1},
      {".test", -1},
      {"test..", -1},
      {long497, -1},
      {long495, 495},
  };
  for (auto& c : cases) EXPECT_EQ(DnsEncodedNameLength(c.name.c_str()), c.want) << c.name.substr(0, 20);
}

TEST_F(DnsTest, PreferenceOrderAndAdditionalAddresses) {
  Answer a = Answer::Ok(0x1234, 2, 2);
  a.question("mail.test").mx("mail.test", 20, "mx2.mail.test").mx("mail.test", 10, "mx1.mail.test");
  a.a("mx1.mail.test", "127.0.0.2").a("mx2.mail.test", "127.0.0.3");
  EXPECT_EQ(Absorb(a), 0);
  EXPECT_EQ(Candidates("mail.test"),
            (std::vector<std::string>{"mx1.mail.test/10/127.0.0.2", "mx2.mail.test/20/127.0.0.3"}));
  EXPECT_EQ(Resolve("MAIL.Test", nullptr, -1), 2);  // names compare without case
}

TEST_F(DnsTest, EqualPreferencesKeepCacheOrder) {
  Answer a = Answer::Ok(0x1234, 2, 2);
  a.question("eq.test").mx("eq.test", 5, "b.eq.test").mx("eq.test", 5, "a.eq.test");
  a.a("a.eq.test", "10.0.0.1").a("b.eq.test", "10.0.0.2");
  EXPECT_EQ(Absorb(a), 0);
  EXPECT_EQ(Candidates("eq.test"), (std::vector<std::string>{"b.eq.test/5/10.0.0.2", "a.eq.test/5/10.0.0.1"}));
}

TEST_F(DnsTest, UnusableAnswers) {
  struct Case {
    const char* what;
    Answer answer;
    int want;
  };
  Answer compressedA = Answer::Ok(0x1234, 2);
  compressedA.question("p.test").a("p.test", "10.1.1.1");
  compressedA.pointer(500).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer compressedOnly = Answer::Ok(0x1234, 1);
  compressedOnly.question("p.test").pointer(500).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer loop = Answer::Ok(0x1234, 1);
  loop.question("l.test");
  int at = int(loop.b.size());
  loop.pointer(at).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer labelLoop = Answer::Ok(0x1234, 1);
  labelLoop.question("l.test");
  at = int(labelLoop.b.size());
  labelLoop.b.push_back(3);
  labelLoop.b.insert(labelLoop.b.end(), {'a', 'b', 'c'});
  labelLoop.pointer(at).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer badQuestion = Answer::Ok(0x1234, 1);
  badQuestion.pointer(600).u16(15).u16(1).a("q.test", "10.0.0.1");
  Answer badLength = Answer::Ok(0x1234, 1);
  badLength.question("q.test").b.push_back(0x80);  // 10xxxxxx: neither label nor pointer
  Answer truncated = Answer::Ok(0x1234, 2);
  truncated.question("t.test").a("t.test", "10.0.0.9").a("t.test", "10.0.0.8");
  truncated.b.resize(truncated.b.size() - 2);
  Answer truncatedOnly = Answer::Ok(0x1234, 1);
  truncatedOnly.question("t.test").a("t.test", "10.0.0.9");
  truncatedOnly.b.resize(truncatedOnly.b.size() - 1);
  Answer badClass = Answer::Ok(0x1234, 1);
  badClass.question("c.test").name("c.test").u16(1).u16(3).u32(1).u16(4).u32(0);
  Answer mxOnly = Answer::Ok(0x1234, 1);
  mxOnly.question("m.test").mx("m.test", 10, "mx.m.test");

  Case cases[] = {
      {"identifier differs", Answer(0x9999, 0x81, 0x80, 1, 1, 0, 0).question("x.test").a("x.test", "1.2.3.4"), 11002},
      {"response bit clear", Answer(0x1234, 0x01, 0x80, 1, 1, 0, 0).question("x.test").a("x.test", "1.2.3.4"), 11002},
      {"two questions", Answer(0x1234, 0x81, 0x80, 2, 1, 0, 0).question("x.test").question("x.test"), 11002},
      // Without its question an answer cannot say whom it speaks for.
      {"no question", Answer(0x1234, 0x81, 0x80, 0, 1, 0, 0).a("x.test", "1.2.3.4"), 11002},
      {"name error", Answer(0x1234, 0x81, 0x83, 1, 0, 0, 0).question("x.test"), 11004},
      {"no answers", Answer(0x1234, 0x81, 0x80, 1, 0, 0, 0).question("x.test"), 11004},
      {"short header", Answer(0x1234, 0x81, 0x80, 0, 0, 0, 0), 11004},
      {"pointer to 500 after an address", compressedA, 0},
      {"pointer to 500 alone", compressedOnly, 11002},
      {"pointer to itself", loop, 11002},
      {"label and pointer in a circle", labelLoop, 11002},
      {"question name unusable", badQuestion, 11002},
      {"bad length byte", badLength, 11002},
      {"record cut short after an address", truncated, 0},
      {"only record cut short", truncatedOnly, 11002},
      {"class not IN", badClass, 11002},
      {"MX records only", mxOnly, 0},
  };
  for (auto& c : cases) {
    DnsCacheClear();
    EXPECT_EQ(Absorb(c.answer), c.want) << c.what;
  }
  // Twelve bytes are the least an answer can be.
  Bytes eleven(11, 0);
  EXPECT_EQ(ParseDnsAnswer(eleven.data(), 11, 0).error, 11002);
  // MX without addresses: complete, but nothing to connect to.
  DnsCacheClear();
  EXPECT_EQ(Absorb(mxOnly), 0);
  EXPECT_EQ(Resolve("m.test", nullptr, -1), 0);
}

// An answer speaks for the name asked, its aliases and its exchangers'
// addresses; whatever else it carries is left out of the cache.
TEST_F(DnsTest, RecordsForNamesNotAskedAboutAreLeftOut) {
  Answer a = Answer::Ok(0x1234, 3, 4);
  a.question("evil.test").mx("evil.test", 10, "mx.evil.test");
  a.mx("victim.test", 1, "mx.evil.test");  // another domain's exchanger, in the answer section
  a.cname("victim.test", "evil.test");
  a.a("mx.evil.test", "10.6.6.1");
  a.a("victim.test", "10.6.6.2");
  a.a("mx.victim.test", "10.6.6.3");  // the address of no exchanger of this answer
  a.mx("EVIL.test.", 20, "mx2.evil.test");  // the name asked, in the additional section
  DnsParseResult r = ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234);
  ASSERT_EQ(r.error, 0);
  std::vector<std::string> owners;
  for (const DnsRecord& rec : r.records) owners.push_back(rec.owner + "/" + std::to_string(rec.type));
  EXPECT_EQ(owners, (std::vector<std::string>{"evil.test/15", "mx.evil.test/1", "EVIL.test/15"}));
  EXPECT_EQ(DnsAbsorbAnswer(r), 0);
  EXPECT_EQ(DnsCacheSize(), 3u);
  EXPECT_EQ(Resolve("victim.test", nullptr, -1), 0);
  EXPECT_TRUE(DnsCachedExchanges("victim.test").empty());
  EXPECT_EQ(Resolve("mx.victim.test", nullptr, -1), 0);
  EXPECT_EQ(Candidates("evil.test"), std::vector<std::string>{"mx.evil.test/10/10.6.6.1"});
}

// An exchanger's address that came with one domain's answer serves that
// domain; another domain naming the same exchanger is not sent there on its
// word, but on an answer for the exchanger itself.
TEST_F(DnsTest, AnExchangersAddressServesTheDomainWhoseAnswerBroughtIt) {
  Answer evil = Answer::Ok(0x1234, 1, 1);
  evil.question("evil.test").mx("evil.test", 10, "mx.victim.test").a("mx.victim.test", "10.6.6.6");
  EXPECT_EQ(Absorb(evil), 0);
  Answer victim = Answer::Ok(0x1234, 1);
  victim.question("victim.test").mx("victim.test", 10, "mx.victim.test");
  EXPECT_EQ(Absorb(victim), 0);
  EXPECT_EQ(Candidates("evil.test"), std::vector<std::string>{"mx.victim.test/10/10.6.6.6"});
  EXPECT_TRUE(Candidates("victim.test").empty());
  EXPECT_EQ(DnsCachedExchanges("victim.test"), std::vector<std::string>{"mx.victim.test"});
  // The exchanger's own answer.
  Answer own = Answer::Ok(0x1234, 1);
  own.name("mx.victim.test").u16(1).u16(1).a("mx.victim.test", "10.0.0.9");
  EXPECT_EQ(Absorb(own), 0);
  EXPECT_EQ(Candidates("victim.test"), std::vector<std::string>{"mx.victim.test/10/10.0.0.9"});
  EXPECT_EQ(Candidates("evil.test"),
            (std::vector<std::string>{"mx.victim.test/10/10.6.6.6", "mx.victim.test/10/10.0.0.9"}));
  // An own answer repeating the address makes it the name's own for all.
  Answer again = Answer::Ok(0x1234, 1);
  again.name("mx.victim.test").u16(1).u16(1).a("mx.victim.test", "10.6.6.6");
  size_t before = DnsCacheSize();
  EXPECT_EQ(Absorb(again), 0);
  EXPECT_EQ(DnsCacheSize(), before);
  EXPECT_EQ(Candidates("victim.test").size(), 2u);
}

TEST_F(DnsTest, AnAliasChainSpeaksForTheNameAskedOnly) {
  // The links in any order, a loop at the end of the chain, and the
  // exchanger's address: the chain's exchanger becomes the name's own, and
  // none of the other names on the chain gets a record.
  Answer a = Answer::Ok(0x1234, 5, 1);
  a.question("alias.test").mx("relay.test", 5, "mx1.mail.test");
  a.cname("hop.test", "relay.test").cname("alias.test", "hop.test");
  a.cname("relay.test", "hop.test").cname("stray.test", "alias.test");
  a.a("mx1.mail.test", "10.0.0.2");
  DnsParseResult r = ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(DnsAbsorbAnswer(r), 0);
  EXPECT_EQ(Candidates("alias.test"), std::vector<std::string>{"mx1.mail.test/5/10.0.0.2"});
  EXPECT_EQ(DnsCachedExchanges("alias.test"), std::vector<std::string>{"mx1.mail.test"});
  for (const char* other : {"hop.test", "relay.test", "stray.test"}) {
    EXPECT_EQ(Resolve(other, nullptr, -1), 0) << other;
    EXPECT_TRUE(DnsCachedExchanges(other).empty()) << other;
  }
  // Two aliases that point at each other end too.
  Answer loop = Answer::Ok(0x1234, 3);
  loop.question("x.test").cname("x.test", "y.test").cname("y.test", "x.test").mx("y.test", 1, "mx.x.test");
  r = ParseDnsAnswer(loop.b.data(), int(loop.b.size()), 0x1234);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.records.size(), 2u);
  EXPECT_EQ(DnsCachedExchanges("x.test").size(), 0u);
  DnsAbsorbAnswer(r);
  EXPECT_EQ(DnsCachedExchanges("x.test"), std::vector<std::string>{"mx.x.test"});
}

TEST_F(DnsTest, OnlyTheReplyToTheQuestionSentIsOne) {
  uint8_t q[512];
  int n = BuildMxQuery("Mail.Test", 0x4242, q, sizeof q);
  ASSERT_GT(n, 0);
  Bytes query(q, q + n);
  struct Case {
    const char* what;
    Answer answer;
    const char* name;
    uint16_t type;
    bool want;
  } cases[] = {
      {"the reply", Answer::Ok(0x4242, 0).question("mail.test"), "Mail.Test", 15, true},
      {"the asked name with its dot", Answer::Ok(0x4242, 0).question("MAIL.test"), "mail.test.", 15, true},
      {"another identifier", Answer::Ok(0x4243, 0).question("mail.test"), "mail.test", 15, false},
      {"not a response", Answer(0x4242, 0x01, 0x00, 1, 0, 0, 0).question("mail.test"), "mail.test", 15, false},
      {"another name", Answer::Ok(0x4242, 0).question("victim.test"), "mail.test", 15, false},
      {"another type", Answer::Ok(0x4242, 0).name("mail.test").u16(1).u16(1), "mail.test", 15, false},
      {"another class", Answer::Ok(0x4242, 0).name("mail.test").u16(15).u16(3), "mail.test", 15, false},
      {"no question", Answer(0x4242, 0x81, 0x80, 0, 0, 0, 0), "mail.test", 15, false},
      {"two questions", Answer(0x4242, 0x81, 0x80, 2, 0, 0, 0).question("mail.test").question("mail.test"),
       "mail.test", 15, false},
      {"question cut short", Answer::Ok(0x4242, 0).name("mail.test").u16(15), "mail.test", 15, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(DnsReplyMatches(c.answer.b.data(), int(c.answer.b.size()), 0x4242, c.name, c.type), c.want) << c.what;
  // The query itself is no reply to it.
  EXPECT_FALSE(DnsReplyMatches(query.data(), n, 0x4242, "mail.test", 15));
}

TEST_F(DnsTest, ATruncatedAnswerKeepsItsWholeRecords) {
  // Forty exchangers do not fit 512 bytes: the server sets TC and cuts the
  // answer, here in the middle of a record.
  Answer a(0x1234, 0x83, 0x80, 1, 40, 0, 0);
  a.question("big.test");
  for (int i = 0; i < 40; ++i) a.mx("big.test", uint16_t(i), "mx" + std::to_string(i) + ".big.test");
  a.b.resize(512);
  DnsParseResult r = ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.stoppedEarly);
  EXPECT_EQ(DnsAbsorbAnswer(r), 0);
  std::vector<std::string> exchanges = DnsCachedExchanges("big.test");
  ASSERT_GT(exchanges.size(), 10u);
  EXPECT_LT(exchanges.size(), 40u);
  EXPECT_EQ(exchanges[0], "mx0.big.test");
  // Without TC the same cut is a fault.
  DnsCacheClear();
  a.b[2] = 0x81;
  EXPECT_EQ(DnsAbsorbAnswer(ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234)), 11002);
}

TEST_F(DnsTest, CompressedNamesDecode) {
  Answer a = Answer::Ok(0x1234, 2, 1);
  a.question("z.test");  // "z.test" at offset 12
  a.pointer(12).u16(15).u16(1).u32(1).u16(2 + 6).u16(7);
  a.b.insert(a.b.end(), {3, 'm', 'x', '1'});
  a.pointer(12);  // mx1.z.test
  a.pointer(12).u16(15).u16(1).u32(1).u16(2 + 2).u16(3).pointer(12);  // z.test itself as exchange
  a.b.insert(a.b.end(), {3, 'm', 'x', '1'});
  a.pointer(12).u16(1).u16(1).u32(1).u16(4).u32(0x0a000001);
  DnsParseResult r = ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234);
  ASSERT_EQ(r.error, 0);
  EXPECT_FALSE(r.stoppedEarly);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0].owner, "z.test");
  EXPECT_EQ(r.records[0].target, "mx1.z.test");
  EXPECT_EQ(r.records[0].preference, 7);
  EXPECT_EQ(r.records[1].target, "z.test");
  EXPECT_EQ(r.records[2].owner, "mx1.z.test");
  std::string text;
  // Encoded length stops at the first pointer.
  EXPECT_EQ(DecodeDnsName(a.b.data(), int(a.b.size()), 12, text), 8);
  EXPECT_EQ(text, "z.test");
}

TEST_F(DnsTest, NamesLongerThan255CharactersFail) {
  Bytes d;
  for (int i = 0; i < 5; ++i) {
    d.push_back(63);
    d.insert(d.end(), 63, 'a');
  }
  d.push_back(0);
  std::string text;
  EXPECT_EQ(DecodeDnsName(d.data(), int(d.size()), 0, text), -1);
  d.erase(d.begin(), d.begin() + 64);  // four labels: 4*63 + 3 dots = 255
  EXPECT_EQ(DecodeDnsName(d.data(), int(d.size()), 0, text), 4 * 64 + 1);
  EXPECT_EQ(text.size(), 255u);
}

TEST_F(DnsTest, CacheMergesDuplicatesAndLowersPreferences) {
  DnsRecord a{kDnsTypeA, "h.test", Ip("10.0.0.1"), 0, "", ""};
  EXPECT_TRUE(DnsCacheAdd(a));
  a.owner = "H.TEST";
  EXPECT_FALSE(DnsCacheAdd(a));
  DnsRecord mx{kDnsTypeMX, "d.test", 0, 30, "h.test", ""};
  EXPECT_TRUE(DnsCacheAdd(mx));
  mx.preference = 40;
  mx.target = "H.test";
  EXPECT_FALSE(DnsCacheAdd(mx));
  EXPECT_EQ(Candidates("d.test"), std::vector<std::string>{"h.test/30/10.0.0.1"});
  mx.preference = 5;
  EXPECT_FALSE(DnsCacheAdd(mx));
  EXPECT_EQ(Candidates("d.test"), std::vector<std::string>{"h.test/5/10.0.0.1"});
  DnsRecord cn{kDnsTypeCNAME, "alias.test", 0, 0, "h.test", ""};
  EXPECT_TRUE(DnsCacheAdd(cn));
  EXPECT_FALSE(DnsCacheAdd(cn));
  EXPECT_EQ(DnsCacheSize(), 3u);
  // The name's own addresses carry no preference.
  EXPECT_EQ(Candidates("alias.test"), std::vector<std::string>{"h.test/-1/10.0.0.1"});
}

TEST_F(DnsTest, ResolveFollowsAliasesOnlyFourDeep) {
  // c0 -> c1 -> c2 -> c3 -> host: the top call is depth 1, so three alias
  // steps are followed and the fourth is not.
  DnsCacheAdd({kDnsTypeA, "host.test", Ip("10.9.9.9"), 0, "", ""});
  DnsCacheAdd({kDnsTypeCNAME, "c3.test", 0, 0, "host.test", ""});
  DnsCacheAdd({kDnsTypeCNAME, "c2.test", 0, 0, "c3.test", ""});
  DnsCacheAdd({kDnsTypeCNAME, "c1.test", 0, 0, "c2.test", ""});
  DnsCacheAdd({kDnsTypeCNAME, "c0.test", 0, 0, "c1.test", ""});
  EXPECT_EQ(Resolve("c3.test", nullptr, -1), 1);
  EXPECT_EQ(Resolve("c1.test", nullptr, -1), 1);
  EXPECT_EQ(Resolve("c0.test", nullptr, -1), 0);
  // A circle of aliases ends too.
  DnsCacheAdd({kDnsTypeCNAME, "x.test", 0, 0, "y.test", ""});
  DnsCacheAdd({kDnsTypeCNAME, "y.test", 0, 0, "x.test", ""});
  EXPECT_EQ(Resolve("x.test", nullptr, -1), 0);
  // MX records are followed from the top only.
  DnsCacheAdd({kDnsTypeMX, "d.test", 0, 1, "c3.test", ""});
  DnsCacheAdd({kDnsTypeMX, "e.test", 0, 1, "d.test", ""});
  EXPECT_EQ(Resolve("d.test", nullptr, -1), 1);
  EXPECT_EQ(Resolve("e.test", nullptr, -1), 0);
}

TEST_F(DnsTest, CandidateListPlacesAndMovesAddresses) {
  CMxCandidateList l;
  l.Add("a", 10, 1);
  l.Add("b", 5, 2);
  l.Add("c", 10, 3);
  l.Add("d", -1, 4);
  l.Add("a", 10, 1);  // same address, same preference: nothing changes
  auto order = [&] {
    std::string s;
    for (auto& c : l.Entries()) s += c.host + std::to_string(c.preference) + " ";
    return s;
  };
  EXPECT_EQ(order(), "d-1 b5 a10 c10 ");
  l.Add("a2", 7, 1);  // same address, new preference: moved
  EXPECT_EQ(order(), "d-1 b5 a27 c10 ");
}

TEST_F(DnsTest, NameServerSetting) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"10.1.2.3:5353", true}, {"127.0.0.1:", false}, {"127.0.0.1:0", false},
               {"127.0.0.1:70000", false}, {"127.0.0.1:5x", false}, {"ns.test", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(SetNameServer(c.text), c.ok) << c.text;
}

// A name server played by the test: a UDP socket in the test's loop.
class UdpPeer {
 public:
  explicit UdpPeer(platform::EventLoop& loop) : loop_(loop) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    loop_.WatchFd(fd_, POLLIN, [this](short) {
      uint8_t buf[600];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        queries.push_back(Bytes(buf, buf + n));
        clients.push_back(from);
        if (onQuery) onQuery(queries.size() - 1);
      }
    });
  }
  ~UdpPeer() {
    loop_.UnwatchFd(fd_);
    close(fd_);
  }
  uint16_t Id(size_t i) const { return uint16_t((queries[i][0] << 8) | queries[i][1]); }
  // The asked name, read from the query.
  std::string Name(size_t i) const {
    std::string out;
    DecodeDnsName(queries[i].data(), int(queries[i].size()), 12, out);
    return out;
  }
  void Reply(size_t i, const Bytes& b, int fromFd = -1) {
    sendto(fromFd >= 0 ? fromFd : fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&clients[i]),
           sizeof clients[i]);
  }
  platform::EventLoop& loop_;
  int fd_;
  uint16_t port = 0;
  std::vector<Bytes> queries;
  std::vector<sockaddr_in> clients;
  std::function<void(size_t)> onQuery;
};

struct Lookup : CDnsRequest {
  std::vector<int> results;
  std::function<void()> then;
  void OnLookupComplete(int error) override {
    results.push_back(error);
    if (then) then();
  }
};

Bytes MailAnswer(uint16_t id, const std::string& domain, const char* ip) {
  Answer a = Answer::Ok(id, 1, 1);
  a.question(domain).mx(domain, 10, "mx." + domain).a("mx." + domain, ip);
  return a.b;
}

class DnsQueryTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    ASSERT_TRUE(SetNameServer(("127.0.0.1:" + std::to_string(peer.port)).c_str()));
    SetDnsRetryInterval(3000);
  }
  // The retries run on a manual clock: a test of their seconds takes none.
  platform::ManualClock clock;
  platform::EventLoop loop;
  UdpPeer peer{loop};
};

TEST_F(DnsQueryTest, AnswerCompletesAndTheCacheAnswersTheNextLookup) {
  peer.onQuery = [&](size_t i) { peer.Reply(i, MailAnswer(peer.Id(i), peer.Name(i), "127.0.0.5")); };
  Lookup l;
  l.StartLookup("one.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 5000));
  EXPECT_EQ(l.results[0], 0);
  ASSERT_EQ(peer.queries.size(), 1u);
  EXPECT_EQ(peer.queries[0].size(), 16u + 10u);
  EXPECT_EQ(Candidates("one.test"), std::vector<std::string>{"mx.one.test/10/127.0.0.5"});
  Lookup again;
  again.StartLookup("ONE.test");
  ASSERT_EQ(again.results.size(), 1u);  // at once, no query
  EXPECT_EQ(again.results[0], 0);
  EXPECT_EQ(peer.queries.size(), 1u);
}

TEST_F(DnsQueryTest, AThirdLookupWaitsForOneOfTwo) {
  Lookup a, b, c;
  a.StartLookup("a.test");
  b.StartLookup("b.test");
  c.StartLookup("c.test");
  ASSERT_TRUE(loop.RunUntil([&] { return peer.queries.size() == 2; }, 5000));
  EXPECT_EQ(CDnsQuerySocket::ActiveCount(), 2u);
  EXPECT_EQ(CDnsQuerySocket::WaitingCount(), 1u);
  loop.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.queries.size(), 2u);
  // Random identifiers: two queries in a row do not count up by one.
  EXPECT_NE(uint16_t(peer.Id(0) + 1), peer.Id(1));
  size_t bi = peer.Name(0) == "b.test" ? 0 : 1;
  peer.Reply(bi, MailAnswer(peer.Id(bi), "b.test", "127.0.0.6"));
  ASSERT_TRUE(loop.RunUntil([&] { return peer.queries.size() == 3; }, 5000));
  EXPECT_EQ(b.results, std::vector<int>{0});
  EXPECT_TRUE(a.results.empty());
  EXPECT_EQ(peer.Name(2), "c.test");
  peer.Reply(1 - bi, MailAnswer(peer.Id(1 - bi), "a.test", "127.0.0.7"));
  peer.Reply(2, MailAnswer(peer.Id(2), "c.test", "127.0.0.8"));
  ASSERT_TRUE(loop.RunUntil([&] { return !a.results.empty() && !c.results.empty(); }, 5000));
  EXPECT_EQ(a.results, std::vector<int>{0});
  EXPECT_EQ(c.results, std::vector<int>{0});
  EXPECT_EQ(CDnsQuerySocket::ActiveCount(), 0u);
}

TEST_F(DnsQueryTest, SilenceMeansOneRetryThen11002) {
  // Asked again after three seconds of silence, given up after three more.
  std::vector<uint32_t> asked;
  const uint32_t start = clock.Now();
  peer.onQuery = [&](size_t) { asked.push_back(clock.Now() - start); };
  Lookup l;
  l.StartLookup("quiet.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 20000));
  EXPECT_EQ(l.results, std::vector<int>{11002});
  ASSERT_EQ(peer.queries.size(), 2u);
  EXPECT_EQ(peer.queries[0], peer.queries[1]);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LT(asked[0], 100u);
  EXPECT_GE(asked[1], 3000u);
  EXPECT_LT(asked[1], 3100u);
  EXPECT_GE(clock.Now() - start, 6000u);
  EXPECT_LT(clock.Now() - start, 6100u);
}

TEST_F(DnsQueryTest, AnswersFromElsewhereAreIgnored) {
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  peer.onQuery = [&](size_t i) { peer.Reply(i, MailAnswer(peer.Id(i), peer.Name(i), "10.6.6.6"), other); };
  Lookup l;
  l.StartLookup("forged.test");
  ASSERT_TRUE(loop.RunUntil([&] { return peer.queries.size() == 1; }, 5000));
  loop.RunUntil([] { return false; }, 200);
  EXPECT_TRUE(l.results.empty());
  peer.Reply(0, MailAnswer(peer.Id(0), "forged.test", "10.7.7.7"));
  ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 5000));
  EXPECT_EQ(l.results[0], 0);
  EXPECT_EQ(Candidates("forged.test"), std::vector<std::string>{"mx.forged.test/10/10.7.7.7"});
  close(other);
}

// Forged replies race the name server's: a wrong identifier, a question
// that was not asked, a source port that is not the server's. Each is not
// the reply; the lookup waits for the real one, which speaks only for the
// name asked.
TEST_F(DnsQueryTest, ForgedRepliesAreIgnoredAndTheRealOneCounts) {
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  Lookup l;
  peer.onQuery = [&](size_t i) {
    uint16_t id = peer.Id(i);
    std::string name = peer.Name(i);
    peer.Reply(i, MailAnswer(uint16_t(id ^ 0x5a5a), name, "10.6.6.1"));
    peer.Reply(i, MailAnswer(id, "victim.test", "10.6.6.2"));
    peer.Reply(i, MailAnswer(id, name, "10.6.6.3"), other);
    Answer nxdomain(uint16_t(id + 1), 0x81, 0x83, 1, 0, 0, 0);
    peer.Reply(i, nxdomain.question(name).b);
  };
  l.StartLookup("real.test");
  ASSERT_TRUE(loop.RunUntil([&] { return peer.queries.size() == 1; }, 5000));
  loop.RunUntil([] { return false; }, 200);
  EXPECT_TRUE(l.results.empty());
  Answer real = Answer::Ok(peer.Id(0), 2, 2);
  real.question("real.test").mx("real.test", 10, "mx.real.test").mx("victim.test", 1, "mx.evil.test");
  real.a("mx.real.test", "10.7.7.7").a("mx.evil.test", "10.6.6.4");
  peer.Reply(0, real.b);
  ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 5000));
  EXPECT_EQ(l.results, std::vector<int>{0});
  EXPECT_EQ(peer.queries.size(), 1u);  // no retry was needed
  EXPECT_EQ(Candidates("real.test"), std::vector<std::string>{"mx.real.test/10/10.7.7.7"});
  EXPECT_EQ(Resolve("victim.test", nullptr, -1), 0);
  EXPECT_EQ(Resolve("mx.evil.test", nullptr, -1), 0);
  close(other);
}

TEST_F(DnsQueryTest, OnlyWrongRepliesEndInTheTimeOut) {
  peer.onQuery = [&](size_t i) { peer.Reply(i, MailAnswer(uint16_t(peer.Id(i) + 1), peer.Name(i), "10.1.1.1")); };
  Lookup l;
  l.StartLookup("spoofed.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 20000));
  EXPECT_EQ(l.results, std::vector<int>{11002});
  EXPECT_EQ(peer.queries.size(), 2u);  // asked twice, as when nothing came
  EXPECT_EQ(DnsCacheSize(), 0u);
}

TEST_F(DnsQueryTest, MalformedAnswersFromTheServer) {
  struct Case {
    const char* what;
    std::function<Bytes(uint16_t)> make;
    int want;
  } cases[] = {
      {"name error", [](uint16_t id) { return Answer(id, 0x81, 0x83, 1, 0, 0, 0).question("bad.test").b; }, 11004},
      {"garbage after the question",
       [](uint16_t id) {
         Answer a = Answer::Ok(id, 1);
         a.question("bad.test").b.push_back(0xff);
         return a.b;
       },
       11002},
  };
  for (auto& c : cases) {
    DnsCacheClear();
    peer.queries.clear();
    peer.clients.clear();
    peer.onQuery = [&](size_t i) { peer.Reply(i, c.make(peer.Id(i))); };
    Lookup l;
    l.StartLookup("bad.test");
    ASSERT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 5000)) << c.what;
    EXPECT_EQ(l.results, std::vector<int>{c.want}) << c.what;
  }
}

TEST_F(DnsQueryTest, RefusedNamesAndMissingNamesCompleteAtOnce) {
  Lookup none, tooLong, again;
  none.StartLookup();
  EXPECT_EQ(none.results, std::vector<int>{10014});
  tooLong.StartLookup((std::string(64, 'a') + ".test").c_str());
  EXPECT_EQ(tooLong.results, std::vector<int>{11002});
  loop.RunUntil([] { return false; }, 50);
  EXPECT_TRUE(peer.queries.empty());
  // A completion may start the next lookup on the same request.
  peer.onQuery = [&](size_t i) { peer.Reply(i, MailAnswer(peer.Id(i), peer.Name(i), "127.0.0.9")); };
  again.then = [&] {
    if (again.results.size() == 1) again.StartLookup("second.test");
  };
  again.StartLookup("first.test");
  ASSERT_TRUE(loop.RunUntil([&] { return again.results.size() == 2; }, 5000));
  EXPECT_EQ(again.results, (std::vector<int>{0, 0}));
  EXPECT_EQ(Resolve("second.test", nullptr, -1), 1);
}

TEST_F(DnsQueryTest, ARequestDestroyedWhileWaitingHearsNothing) {
  auto* a = new Lookup;
  a->StartLookup("gone.test");
  ASSERT_TRUE(loop.RunUntil([&] { return peer.queries.size() == 1; }, 5000));
  delete a;
  peer.Reply(0, MailAnswer(peer.Id(0), "gone.test", "127.0.0.1"));
  ASSERT_TRUE(loop.RunUntil([] { return CDnsQuerySocket::ActiveCount() == 0; }, 5000));
}

// The sender asks for the address of an exchange an answer named without
// one, and tells a domain without exchangers (NODATA) from one that does
// not exist.
TEST_F(DnsQueryTest, AddressQueriesAndNoDataToldFromNameErrors) {
  peer.onQuery = [&](size_t i) {
    std::string name = peer.Name(i);
    uint16_t type = uint16_t((peer.queries[i][peer.queries[i].size() - 4] << 8) | peer.queries[i][peer.queries[i].size() - 3]);
    if (name == "late.test" && type == 15) {
      peer.Reply(i, Answer::Ok(peer.Id(i), 1).question(name).mx(name, 10, "mx.other.test").b);
    } else if (name == "mx.other.test" && type == 1) {
      Answer a = Answer::Ok(peer.Id(i), 1);
      a.name(name).u16(1).u16(1);
      peer.Reply(i, a.a(name, "127.0.0.7").b);
    } else if (name == "nodata.test") {
      peer.Reply(i, Answer(peer.Id(i), 0x81, 0x80, 1, 0, 0, 0).question(name).b);
    } else {
      peer.Reply(i, Answer(peer.Id(i), 0x81, 0x83, 1, 0, 0, 0).question(name).b);
    }
  };
  Lookup mx;
  mx.StartLookup("late.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !mx.results.empty(); }, 5000));
  EXPECT_EQ(mx.results[0], 0);
  EXPECT_EQ(Resolve("late.test", nullptr, -1), 0);
  EXPECT_EQ(DnsCachedExchanges("LATE.test."), std::vector<std::string>{"mx.other.test"});
  EXPECT_TRUE(DnsCachedExchanges("other.test").empty());

  Lookup address;
  address.StartLookup("mx.other.test", kDnsTypeA);
  ASSERT_TRUE(loop.RunUntil([&] { return !address.results.empty(); }, 5000));
  EXPECT_EQ(address.results[0], 0);
  EXPECT_EQ(address.Type(), kDnsTypeA);
  ASSERT_EQ(peer.queries.size(), 2u);
  const Bytes& q = peer.queries[1];
  EXPECT_EQ(q[q.size() - 4], 0);
  EXPECT_EQ(q[q.size() - 3], 1);  // type A
  EXPECT_EQ(Candidates("late.test"), std::vector<std::string>{"mx.other.test/10/127.0.0.7"});

  Lookup nodata, missing;
  nodata.StartLookup("nodata.test");
  missing.StartLookup("missing.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !nodata.results.empty() && !missing.results.empty(); }, 5000));
  EXPECT_EQ(nodata.results[0], 11004);
  EXPECT_TRUE(nodata.NoData());
  EXPECT_EQ(missing.results[0], 11004);
  EXPECT_FALSE(missing.NoData());
  // The next lookup starts with the flag clear.
  nodata.StartLookup("missing.test");
  ASSERT_TRUE(loop.RunUntil([&] { return nodata.results.size() == 2; }, 5000));
  EXPECT_FALSE(nodata.NoData());
}

}  // namespace

// The resolver's pure pieces: the query it sends, what it takes from an
// answer and what it refuses, the cache and the candidate list.
#include "net/dnsmx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_answers.h"

namespace {

using sktest::Answer;
using sktest::Bytes;
using sktest::Candidates;
using sktest::DnsTest;
using sktest::Ip;

TEST_F(DnsTest, QueryDatagramLayout) {
  uint8_t q[512];
  int n = BuildMxQuery("example.com", 0xBEEF, q, sizeof q);
  // Identifier high byte first, flags with recursion desired, one question and three zero counts
  // make the 12-byte header; the name, type 15 and class 1 follow.
  const Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l',
                      'e', 3, 'c', 'o', 'm', 0, 0, 15, 0, 1};
  // 12 header bytes, 13 for the encoded name (1+7+1+3+1) and 4 for type and class.
  ASSERT_EQ(n, 29);
  EXPECT_EQ(Bytes(q, q + n), want);
  EXPECT_EQ(BuildMxQuery("example.com.", 0xBEEF, q, sizeof q), 29);
  EXPECT_EQ(Bytes(q, q + 29), want);
  // The empty name asks for the root: 12 + 1 + 4 = 17, with the zero byte right behind the header.
  ASSERT_EQ(BuildMxQuery("", 1, q, sizeof q), 17);
  EXPECT_EQ(q[12], 0);
}

TEST_F(DnsTest, NamesThatCannotBeAskedForAreRefused) {
  std::string label63(63, 'a'), label64(64, 'a');
  // 248 labels of one character plus the zero byte: 497 encoded bytes.
  std::string long497, long495;
  for (int i = 0; i < 248; ++i) long497 += (i ? ".x" : "x");
  // 247 labels take 2 bytes each plus the final zero, 495 in all. With 12 header bytes and 4 for
  // type and class that is 511 and fits a 512-byte query, where 497 would need 513.
  for (int i = 0; i < 247; ++i) long495 += (i ? ".x" : "x");
  // A label may hold 63 characters but not 64, and an empty label is refused at the front, in the
  // middle and as a doubled final dot. The first sum counts a length byte and 63 characters, a
  // length byte and "test", and the closing zero: 70.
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
  // The records arrive with the higher preference first, so the expected order can only come from
  // sorting, lowest number first.
  a.question("mail.test").mx("mail.test", 20, "mx2.mail.test").mx("mail.test", 10, "mx1.mail.test");
  a.a("mx1.mail.test", "127.0.0.2").a("mx2.mail.test", "127.0.0.3");
  EXPECT_EQ(Absorb(a), 0);
  EXPECT_EQ(Candidates("mail.test"),
            (std::vector<std::string>{"mx1.mail.test/10/127.0.0.2", "mx2.mail.test/20/127.0.0.3"}));
  // With a null list Resolve still returns the number of addresses it found.
  EXPECT_EQ(Resolve("MAIL.Test", nullptr, -1), 2);  // names compare without case
}

TEST_F(DnsTest, EqualPreferencesKeepCacheOrder) {
  Answer a = Answer::Ok(0x1234, 2, 2);
  // The tie is settled by the order of the MX records: b stays ahead of a, although its name sorts
  // later and its address record comes second.
  a.question("eq.test").mx("eq.test", 5, "b.eq.test").mx("eq.test", 5, "a.eq.test");
  a.a("a.eq.test", "10.0.0.1").a("b.eq.test", "10.0.0.2");
  EXPECT_EQ(Absorb(a), 0);
  EXPECT_EQ(Candidates("eq.test"), (std::vector<std::string>{"b.eq.test/5/10.0.0.2", "a.eq.test/5/10.0.0.1"}));
}

// The codes depend on what was read before the trouble began. A broken record after a complete
// address still gives 0, while the same broken record alone gives 11002.
TEST_F(DnsTest, UnusableAnswers) {
  struct Case {
    const char* what;
    Answer answer;
    int want;
  };
  Answer compressedA = Answer::Ok(0x1234, 2);
  compressedA.question("p.test").a("p.test", "10.1.1.1");
  // The message is 62 bytes long, so offset 500 lies beyond its end and the second record has no
  // readable owner.
  compressedA.pointer(500).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer compressedOnly = Answer::Ok(0x1234, 1);
  compressedOnly.question("p.test").pointer(500).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer loop = Answer::Ok(0x1234, 1);
  loop.question("l.test");
  // The pointer is written at this very offset (12 header bytes + 8 name + 4 = 24), so following
  // it leads back to itself.
  int at = int(loop.b.size());
  loop.pointer(at).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer labelLoop = Answer::Ok(0x1234, 1);
  labelLoop.question("l.test");
  at = int(labelLoop.b.size());
  // Each round of this circle yields the label "abc" before jumping back, so the decoder makes
  // progress in text but not in the message and needs a bound of its own to stop.
  labelLoop.b.push_back(3);
  labelLoop.b.insert(labelLoop.b.end(), {'a', 'b', 'c'});
  labelLoop.pointer(at).u16(1).u16(1).u32(1).u16(4).u32(0);
  Answer badQuestion = Answer::Ok(0x1234, 1);
  // The question's name points past the end. The good address record behind it does not save the
  // answer, since the name asked cannot be read.
  badQuestion.pointer(600).u16(15).u16(1).a("q.test", "10.0.0.1");
  Answer badLength = Answer::Ok(0x1234, 1);
  badLength.question("q.test").b.push_back(0x80);  // 10xxxxxx: neither label nor pointer
  Answer truncated = Answer::Ok(0x1234, 2);
  truncated.question("t.test").a("t.test", "10.0.0.9").a("t.test", "10.0.0.8");
  // Cuts the second address in half. The first one is complete and is what makes this answer
  // usable.
  truncated.b.resize(truncated.b.size() - 2);
  Answer truncatedOnly = Answer::Ok(0x1234, 1);
  truncatedOnly.question("t.test").a("t.test", "10.0.0.9");
  truncatedOnly.b.resize(truncatedOnly.b.size() - 1);
  Answer badClass = Answer::Ok(0x1234, 1);
  // Class 3 instead of 1; otherwise the record is well formed.
  badClass.question("c.test").name("c.test").u16(1).u16(3).u32(1).u16(4).u32(0);
  Answer mxOnly = Answer::Ok(0x1234, 1);
  mxOnly.question("m.test").mx("m.test", 10, "mx.m.test");

  // A name error and an answer count of zero both give 11004, even for a bare header without a
  // question. Once records are announced, a missing question or a second one gives 11002.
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
    // Several cases share names such as x.test and p.test, so each starts with an empty cache.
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
  // This alias leads from victim.test to the name asked, not away from it, so it does not make
  // victim.test part of the answer's chain.
  a.cname("victim.test", "evil.test");
  a.a("mx.evil.test", "10.6.6.1");
  a.a("victim.test", "10.6.6.2");
  a.a("mx.victim.test", "10.6.6.3");  // the address of no exchanger of this answer
  a.mx("EVIL.test.", 20, "mx2.evil.test");  // the name asked, in the additional section
  DnsParseResult r = ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234);
  ASSERT_EQ(r.error, 0);
  std::vector<std::string> owners;
  for (const DnsRecord& rec : r.records) owners.push_back(rec.owner + "/" + std::to_string(rec.type));
  // Three of the seven records stay: the asked name's exchanger, that exchanger's address, and the
  // second MX record, accepted from the additional section. Its owner matches without regard to
  // case and keeps the spelling of the answer.
  EXPECT_EQ(owners, (std::vector<std::string>{"evil.test/15", "mx.evil.test/1", "EVIL.test/15"}));
  EXPECT_EQ(DnsAbsorbAnswer(r), 0);
  EXPECT_EQ(DnsCacheSize(), 3u);
  EXPECT_EQ(Resolve("victim.test", nullptr, -1), 0);
  EXPECT_TRUE(DnsCachedExchanges("victim.test").empty());
  EXPECT_EQ(Resolve("mx.victim.test", nullptr, -1), 0);
  // mx2.evil.test is cached as an exchange but has no address, so it yields no candidate.
  EXPECT_EQ(Candidates("evil.test"), std::vector<std::string>{"mx.evil.test/10/10.6.6.1"});
}

// An exchanger's address that came with one domain's answer serves that
// domain; another domain naming the same exchanger is not sent there on its
// word, but on an answer for the exchanger itself.
TEST_F(DnsTest, AnExchangersAddressServesTheDomainWhoseAnswerBroughtIt) {
  Answer evil = Answer::Ok(0x1234, 1, 1);
  // The exchanger belongs to another domain by its name, yet its address is accepted, because this
  // answer names it as an exchanger. What is tested below is how far that address reaches.
  evil.question("evil.test").mx("evil.test", 10, "mx.victim.test").a("mx.victim.test", "10.6.6.6");
  EXPECT_EQ(Absorb(evil), 0);
  Answer victim = Answer::Ok(0x1234, 1);
  victim.question("victim.test").mx("victim.test", 10, "mx.victim.test");
  EXPECT_EQ(Absorb(victim), 0);
  EXPECT_EQ(Candidates("evil.test"), std::vector<std::string>{"mx.victim.test/10/10.6.6.6"});
  EXPECT_TRUE(Candidates("victim.test").empty());
  // The exchange is listed even without a usable address, so a caller can see which name to ask
  // about next.
  EXPECT_EQ(DnsCachedExchanges("victim.test"), std::vector<std::string>{"mx.victim.test"});
  // The exchanger's own answer.
  Answer own = Answer::Ok(0x1234, 1);
  // An address question, type 1 and class 1. The name asked is now the exchanger, so its address
  // counts for each domain that names it.
  own.name("mx.victim.test").u16(1).u16(1).a("mx.victim.test", "10.0.0.9");
  EXPECT_EQ(Absorb(own), 0);
  EXPECT_EQ(Candidates("victim.test"), std::vector<std::string>{"mx.victim.test/10/10.0.0.9"});
  // evil.test sees the address its own answer brought and the general one as well.
  EXPECT_EQ(Candidates("evil.test"),
            (std::vector<std::string>{"mx.victim.test/10/10.6.6.6", "mx.victim.test/10/10.0.0.9"}));
  // An own answer repeating the address makes it the name's own for all.
  Answer again = Answer::Ok(0x1234, 1);
  again.name("mx.victim.test").u16(1).u16(1).a("mx.victim.test", "10.6.6.6");
  // The repeated address must not add a record; the size stays the same while the existing record
  // becomes visible to victim.test, which then has two candidates.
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
  // The chain to follow is alias.test, hop.test, relay.test, where the MX record sits. relay.test
  // then points back to hop.test, and stray.test points into the chain without being on it.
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
  // Parsing alone stores nothing; the exchange shows up only after the result has been absorbed.
  EXPECT_EQ(DnsCachedExchanges("x.test").size(), 0u);
  DnsAbsorbAnswer(r);
  EXPECT_EQ(DnsCachedExchanges("x.test"), std::vector<std::string>{"mx.x.test"});
}

// The match is decided by the header and the question, so the replies here carry no records.
// Identifier, response bit, question count, name, type and class each have a case in which they
// alone are wrong.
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
  // Names match without regard to case or a final dot, so the caller may pass the name as it was
  // typed.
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
  // The header and question take 26 bytes, each of the first ten records 36 and each later one 37.
  // 26 + 360 + 3 * 37 = 497, so thirteen records are whole and 15 bytes of the fourteenth remain.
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
  // Byte 2 holds the high flags. With the truncation bit gone, the thirteen whole MX records no
  // longer count, unlike the complete address ahead of a cut record in UnusableAnswers.
  a.b[2] = 0x81;
  EXPECT_EQ(DnsAbsorbAnswer(ParseDnsAnswer(a.b.data(), int(a.b.size()), 0x1234)), 11002);
}

TEST_F(DnsTest, CompressedNamesDecode) {
  Answer a = Answer::Ok(0x1234, 2, 1);
  a.question("z.test");  // "z.test" at offset 12
  // The owner is a pointer to the question's name. The length 2 + 6 covers the preference, then
  // "mx1" with its length byte (4) and a pointer (2).
  a.pointer(12).u16(15).u16(1).u32(1).u16(2 + 6).u16(7);
  a.b.insert(a.b.end(), {3, 'm', 'x', '1'});
  a.pointer(12);  // mx1.z.test
  a.pointer(12).u16(15).u16(1).u32(1).u16(2 + 2).u16(3).pointer(12);  // z.test itself as exchange
  // The owner of the address record is a label followed by a pointer, which has to decode to the
  // same name as the first exchange for the address to be kept.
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
  // Five labels of 63 with four dots make 319 characters, well over the limit.
  for (int i = 0; i < 5; ++i) {
    d.push_back(63);
    d.insert(d.end(), 63, 'a');
  }
  d.push_back(0);
  std::string text;
  EXPECT_EQ(DecodeDnsName(d.data(), int(d.size()), 0, text), -1);
  d.erase(d.begin(), d.begin() + 64);  // four labels: 4*63 + 3 dots = 255
  // The limit counts the dotted text, not its encoding: 255 characters pass although they take 257
  // bytes.
  EXPECT_EQ(DecodeDnsName(d.data(), int(d.size()), 0, text), 4 * 64 + 1);
  EXPECT_EQ(text.size(), 255u);
}

TEST_F(DnsTest, CacheMergesDuplicatesAndLowersPreferences) {
  // The braces fill type, owner, address, preference and target in that order.
  DnsRecord a{kDnsTypeA, "h.test", Ip("10.0.0.1"), 0, "", ""};
  EXPECT_TRUE(DnsCacheAdd(a));
  a.owner = "H.TEST";
  // False means that no new record was made, because the owner and address are already there apart
  // from case.
  EXPECT_FALSE(DnsCacheAdd(a));
  DnsRecord mx{kDnsTypeMX, "d.test", 0, 30, "h.test", ""};
  EXPECT_TRUE(DnsCacheAdd(mx));
  // A higher preference for a known exchange changes nothing, and the stored spelling "h.test"
  // stays too.
  mx.preference = 40;
  mx.target = "H.test";
  EXPECT_FALSE(DnsCacheAdd(mx));
  EXPECT_EQ(Candidates("d.test"), std::vector<std::string>{"h.test/30/10.0.0.1"});
  mx.preference = 5;
  // The result is false again, yet the stored preference drops from 30 to 5. The return value
  // tells whether a record was added, not whether one changed.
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
  // The address exists, but it lies one alias beyond the depth limit, so the result is zero.
  EXPECT_EQ(Resolve("c0.test", nullptr, -1), 0);
  // A circle of aliases ends too.
  DnsCacheAdd({kDnsTypeCNAME, "x.test", 0, 0, "y.test", ""});
  DnsCacheAdd({kDnsTypeCNAME, "y.test", 0, 0, "x.test", ""});
  // No address ends this circle, so the depth limit is what stops the search.
  EXPECT_EQ(Resolve("x.test", nullptr, -1), 0);
  // MX records are followed from the top only.
  DnsCacheAdd({kDnsTypeMX, "d.test", 0, 1, "c3.test", ""});
  DnsCacheAdd({kDnsTypeMX, "e.test", 0, 1, "d.test", ""});
  EXPECT_EQ(Resolve("d.test", nullptr, -1), 1);
  // d.test has an MX record and no address. Reached as the exchange of e.test, its own MX record
  // is not followed.
  EXPECT_EQ(Resolve("e.test", nullptr, -1), 0);
}

TEST_F(DnsTest, CandidateListPlacesAndMovesAddresses) {
  CMxCandidateList l;
  l.Add("a", 10, 1);
  l.Add("b", 5, 2);
  l.Add("c", 10, 3);
  // -1, the mark of a name's own address, sorts ahead of each real preference.
  l.Add("d", -1, 4);
  l.Add("a", 10, 1);  // same address, same preference: nothing changes
  auto order = [&] {
    std::string s;
    for (auto& c : l.Entries()) s += c.host + std::to_string(c.preference) + " ";
    return s;
  };
  EXPECT_EQ(order(), "d-1 b5 a10 c10 ");
  l.Add("a2", 7, 1);  // same address, new preference: moved
  // "a27" is the host a2 with preference 7. The entry for address 1 took the new host and
  // preference and stands once in the list, not twice.
  EXPECT_EQ(order(), "d-1 b5 a27 c10 ");
}

// Accepts a dotted IPv4 address with an optional port. A port that is empty, zero, above 65535 or
// followed by other characters is refused, and so is a host name. The setting is not restored
// afterwards, so the lookup tests make their own.
TEST_F(DnsTest, NameServerSetting) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"10.1.2.3:5353", true}, {"127.0.0.1:", false}, {"127.0.0.1:0", false},
               {"127.0.0.1:70000", false}, {"127.0.0.1:5x", false}, {"ns.test", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(SetNameServer(c.text), c.ok) << c.text;
}

// A name server played by the test: a UDP socket in the test's loop.

}  // namespace

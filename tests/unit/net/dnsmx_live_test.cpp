// The MX resolver against a real name server. The integration script
// tests/integration/dns_mx.sh starts dnsmasq on loopback and runs this
// program with its port in SK_DNS_PORT; without it there is nothing to ask.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/dnsmx.h"
#include "platform/eventloop.h"

namespace {

struct Lookup : CDnsRequest {
  std::vector<int> results;
  void OnLookupComplete(int error) override { results.push_back(error); }
};

std::vector<std::string> Candidates(const char* name) {
  CMxCandidateList list;
  Resolve(name, &list, -1);
  std::vector<std::string> out;
  for (auto& c : list.Entries()) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &c.address, buf, sizeof buf);
    out.push_back(c.host + "/" + std::to_string(c.preference) + "/" + buf);
  }
  return out;
}

class LiveDns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("SK_DNS_PORT");
    if (!port) GTEST_SKIP() << "run by tests/integration/dns_mx.sh with dnsmasq";
    ASSERT_TRUE(SetNameServer((std::string("127.0.0.1:") + port).c_str()));
    DnsCacheClear();
  }
  int Run(const char* name) {
    Lookup l;
    l.StartLookup(name);
    EXPECT_TRUE(loop.RunUntil([&] { return !l.results.empty(); }, 10000)) << name;
    return l.results.empty() ? -1 : l.results[0];
  }
  platform::EventLoop loop;
};

TEST_F(LiveDns, TwoExchangersInPreferenceOrder) {
  ASSERT_EQ(Run("mail.test"), 0);
  EXPECT_EQ(Candidates("mail.test"),
            (std::vector<std::string>{"mx1.mail.test/10/127.0.0.2", "mx2.mail.test/20/127.0.0.3"}));
  // Asked again: the cache answers.
  Lookup again;
  again.StartLookup("MAIL.TEST.");
  EXPECT_EQ(again.results, std::vector<int>{0});
}

TEST_F(LiveDns, ANameWithoutExchangersHasNoData) { EXPECT_EQ(Run("plain.test"), 11004); }

TEST_F(LiveDns, NameErrorHasNoData) { EXPECT_EQ(Run("nosuch.test"), 11004); }

TEST_F(LiveDns, AliasChainLeadsToTheExchangers) {
  int rc = Run("alias.test");
  ASSERT_EQ(rc, 0);
  // alias.test -> hop.test -> relay.test, whose exchanger is mx1.mail.test.
  EXPECT_EQ(Candidates("alias.test"), std::vector<std::string>{"mx1.mail.test/5/127.0.0.2"});
}

TEST_F(LiveDns, HundredsOfExchangersComeCutShortAndStillServe) {
  ASSERT_EQ(Run("big.test"), 0);
  std::vector<std::string> exchanges = DnsCachedExchanges("big.test");
  ASSERT_GT(exchanges.size(), 5u);
  EXPECT_LT(exchanges.size(), 300u);
  // The preference order holds whatever order the server chose.
  // (mxN.big.test has preference N.)
  for (size_t i = 1; i < exchanges.size(); ++i)
    EXPECT_LT(std::stoi(exchanges[i - 1].substr(2)), std::stoi(exchanges[i].substr(2))) << exchanges[i];
  // An exchange's own lookup brings its address.
  Lookup a;
  a.StartLookup(exchanges[0].c_str(), kDnsTypeA);
  ASSERT_TRUE(loop.RunUntil([&] { return !a.results.empty(); }, 10000));
  EXPECT_EQ(a.results, std::vector<int>{0});
  CMxCandidateList list;
  EXPECT_GE(Resolve("big.test", &list, -1), 1);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].host, exchanges[0]);
}

TEST_F(LiveDns, ThreeLookupsAtOnce) {
  Lookup a, b, c;
  a.StartLookup("mail.test");
  b.StartLookup("plain.test");
  c.StartLookup("relay.test");
  EXPECT_EQ(CDnsQuerySocket::WaitingCount(), 1u);
  ASSERT_TRUE(loop.RunUntil([&] { return !a.results.empty() && !b.results.empty() && !c.results.empty(); }, 10000));
  EXPECT_EQ(a.results, std::vector<int>{0});
  EXPECT_EQ(b.results, std::vector<int>{11004});
  EXPECT_EQ(c.results, std::vector<int>{0});
}

}  // namespace

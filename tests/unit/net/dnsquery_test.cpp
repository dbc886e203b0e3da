// The query socket against a name server on loopback (a UDP peer in the
// test's own loop): answers, retries, forgeries, one query at a time per
// request and at most two at once. On a manual clock, so the retries run at
// their real interval without being waited for.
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

#include "dns_answers.h"
#include "platform/eventloop.h"
#include "platform/tick.h"

namespace {

using sktest::Answer;
using sktest::Bytes;
using sktest::Candidates;
using sktest::DnsTest;

// A UDP socket bound on loopback at a port the kernel picks (in *port).
int LoopbackUdpSocket(int flags = 0, uint16_t* port = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

class UdpPeer {
 public:
  explicit UdpPeer(platform::EventLoop& loop) : loop_(loop) {
    fd_ = LoopbackUdpSocket(SOCK_NONBLOCK, &port);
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

  // The interval is the request's own: one told half a second gives up
  // after a second, while one beside it still waits its three seconds
  // twice. 0 counts as 1 ms.
  Lookup quick, patient;
  quick.SetQueryRetryInterval(500);
  EXPECT_EQ(patient.QueryRetryInterval(), kDnsRetryMs);
  const uint32_t both = clock.Now();
  quick.StartLookup("quick.test");
  patient.StartLookup("patient.test");
  ASSERT_TRUE(loop.RunUntil([&] { return !quick.results.empty(); }, 20000));
  EXPECT_EQ(quick.results, std::vector<int>{11002});
  EXPECT_GE(clock.Now() - both, 1000u);
  EXPECT_LT(clock.Now() - both, 1100u);
  EXPECT_TRUE(patient.results.empty());
  ASSERT_TRUE(loop.RunUntil([&] { return !patient.results.empty(); }, 20000));
  EXPECT_EQ(patient.results, std::vector<int>{11002});
  EXPECT_GE(clock.Now() - both, 6000u);
  EXPECT_LT(clock.Now() - both, 6100u);
  EXPECT_EQ(peer.queries.size(), 6u);
  quick.SetQueryRetryInterval(0);
  EXPECT_EQ(quick.QueryRetryInterval(), 1u);
}

TEST_F(DnsQueryTest, AnswersFromElsewhereAreIgnored) {
  int other = LoopbackUdpSocket();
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
  int other = LoopbackUdpSocket();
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

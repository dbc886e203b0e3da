// The SMTP sender's routes: mail exchangers from a record cache the test
// fills (one connection per recipient, the domain's own addresses, the
// addresses no mail host has), the fallbacks between the gateway and the
// exchangers, routes without what they need, and the controller's close.
#include "unit/mail/smtpclnt_fixture.h"

namespace {

using namespace smtptest;

TEST_F(SmtpClientTest, MxModeOneConnectionPerRecipientAndTheSelfCopyBetween) {
  ScriptedPeer peer(loop_);
  for (const char* r : {"a@one.test", "b@one.test", "c@two.test"}) {
    if (peer.Connections() || r[0] != 'a') peer.NextConnection();
    Greet(peer);
    Transaction(peer, {r});
    Bye(peer);
  }
  // The name server setting is required for this route, but nothing answers at that address, so
  // the exchangers must come from the cache. The loopback setting is needed as well, since 127.x
  // exchangers are refused without it.
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // A dead first exchanger (nothing listens on 127.0.0.2) is passed over.
  CacheMx("one.test", "dead.one.test", 5, "127.0.0.2");
  // The lower preference goes first: 5 is tried before 10, so this live exchanger is reached only
  // after the dead one.
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("t", "a@one.test", "s", f, {"b@one.test", "joe@lab.test", "c@two.test"});
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 3);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});  // one line, after the last
  EXPECT_EQ(results_.deliveries.size(), 1u);
  // The dead exchanger is not remembered between recipients: a and b of one.test each start again
  // at preference 5, which gives two lines here and two for mx.one.test.
  EXPECT_EQ(LogCount("Connecting to dead.one.test"), 2u);
  EXPECT_EQ(LogCount("Connecting to mx.one.test"), 2u);
  EXPECT_EQ(LogCount("Connecting to mx.two.test"), 1u);
  // This line is for a recipient whose exchangers have all failed; one dead exchanger with a live
  // one behind it must not log it.
  EXPECT_FALSE(LogHas("Can't connect"));
}

TEST_F(SmtpClientTest, OwnAddressesOnlyAreTriedNotIgnored) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@host.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // An address record for the name itself, as an earlier answer left it.
  DnsRecord a;
  a.type = kDnsTypeA;
  a.owner = "host.test";
  ParseDottedAddress("127.0.0.1", &a.address);
  // Only an address record is cached, with no exchanger record beside it. The sender has to use it
  // as the place for the mail, though the name server cannot be asked.
  DnsCacheAdd(a);
  Queue("t", "a@host.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Connecting to host.test (smtpclnt #"));
}

TEST_F(SmtpClientTest, ExchangersWithoutAddressesNeverMeanTheDomainItself) {
  // localhost is in /etc/hosts: were the sender to fall back to the
  // domain's own address, the peer would see a connection.
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // The null address leaves an exchanger known by name only. That must count as a domain with an
  // unreachable exchanger, not as one that has none.
  CacheMx("localhost", "ghost.exchange.test", 10, nullptr);
  Queue("t", "a@localhost", "s", PutFile("m.txt", "x\r\n"));
  Run({});
  EXPECT_EQ(peer.Connections(), 0);
  // This is the line logged when a domain has no exchanger records and its own address is used
  // instead, so its absence shows that the fallback was not taken.
  EXPECT_FALSE(LogHas("trying direct"));
  EXPECT_TRUE(LogHas("Can't connect to smtp server."));
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

TEST_F(SmtpClientTest, AnAddressWithoutDomainGoesToTheLocalHostsExchangers) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"postmaster"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  // With no domain in the recipient, the exchangers are looked up under the local host's name,
  // while RCPT still carries the bare "postmaster".
  CacheMx(Host(), "mx.local.test", 10, "127.0.0.1");
  Queue("t", "postmaster", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
}

TEST_F(SmtpClientTest, MissingFilesInMxModeCostNoLookupOrConnection) {
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  // A working exchanger is cached on purpose: the missing file is then the one thing that keeps
  // these messages from connecting.
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  // (The tag is appended to: GCC 12's Release build warns, wrongly, about
  // overlap in "t" + std::string.)
  for (int i = 0; i < 50; ++i)
    Queue(std::string("t").append(std::to_string(i)), "a@one.test", "s", dir_ + "nothing.txt", {"b@one.test"});
  Run({});
  EXPECT_EQ(peer.Connections(), 0);
  // The file is checked once a message, not once a recipient: 50 messages of two recipients give
  // 50 lines, not 100.
  EXPECT_EQ(LogCount("Can't open message file"), 50u);
  EXPECT_FALSE(LogHas("Connecting to"));
  EXPECT_EQ(outcome_.failures.size(), 50u);
}

// Addresses no other domain's mail host can have: the exchanger is refused
// with a line that says why, and nothing connects there (the scripted
// server on 127.0.0.1 would take the mail, as the local listener would).
TEST_F(SmtpClientTest, ExchangersAtAddressesOfNoMailHostAreRefused) {
  struct Case {
    const char* address;
    bool allowLoopback;
    const char* kind;
  } cases[] = {
      {"0.0.0.0", true, "this-host"},        {"0.0.0.0", false, "this-host"},
      {"127.0.0.1", false, "loopback"},      {"127.9.8.7", false, "loopback"},
      {"169.254.7.7", true, "link-local"},   {"224.0.0.251", true, "multicast"},
      {"255.255.255.255", true, "broadcast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.allowLoopback ? " allowing loopback" : ""));
    ScriptedPeer peer(loop_);
    Greet(peer);
    // The script is complete although it must not be played: if the check let the address through,
    // the mail would be delivered and the counts below would show it.
    Transaction(peer, {"a@far.test"});
    Bye(peer);
    Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                               (c.allowLoopback ? kLoopbackExchangers : std::string()));
    // The fixture lives through all the cases, so what the last one left must go. Without this the
    // second case would count two failures, and the old far.test exchanger would stay in the cache
    // beside the new one.
    outcome_ = FakeOutcome();
    results_ = FakeResults();
    window_.rows.clear();
    DnsCacheClear();
    CacheMx("far.test", "mx.far.test", 10, c.address);
    Queue("t", "a@far.test", "s", PutFile("m.txt", "x\r\n"));
    Run({});
    // The condition is never true, so the loop runs out its full time. A connection wrongly begun
    // then has the chance to be accepted before it is counted.
    loop_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_TRUE(LogHas(std::string("\nERR Mail exchanger mx.far.test for far.test is at ") + c.address + ", a " +
                       c.kind + " address: no mail is sent there (smtpclnt #"));
    EXPECT_FALSE(LogHas("Connecting to mx.far.test"));
    EXPECT_TRUE(window_.Saw("!Err - exchanger address refused"));
    // A refused address ends like an unreachable one: once no exchanger is left, the message fails
    // with the usual line.
    EXPECT_TRUE(LogHas("Can't connect to smtp server."));
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 1u);
  }
}

TEST_F(SmtpClientTest, ARefusedExchangerIsPassedOverForTheNext) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  // Preference 5 puts the refused address first. Behind mx.one.test it would not be reached, and
  // the test would pass without checking anything.
  CacheMx("one.test", "zero.one.test", 5, "0.0.0.0");
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Mail exchanger zero.one.test for one.test is at 0.0.0.0, a this-host address"));
  EXPECT_TRUE(LogHas("Connecting to mx.one.test (smtpclnt #"));
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(SmtpClientTest, AtMostTenAddressesAreTriedForOneRecipient) {
  // Thirty dead exchangers (nothing listens on 127.0.1.x at the port), as
  // an answer naming hundreds would leave: ten are tried, then the
  // recipient fails and the next message goes on.
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@two.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers);
  for (int i = 1; i <= 30; ++i) {
    std::string ip = "127.0.1." + std::to_string(i);
    // The preference equals the number in the name, which fixes the order: mx1 to mx10 are the ten
    // tried, and mx11 is the first left out.
    CacheMx("many.test", "mx" + std::to_string(i) + ".many.test", uint16_t(i), ip.c_str());
  }
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("many", "a@many.test", "s", f);
  Queue("two", "b@two.test", "s", f);
  Run({&peer});
  EXPECT_EQ(LogCount("Connecting to mx"), 11u);  // ten of many.test, one of two.test
  EXPECT_TRUE(LogHas("Connecting to mx10.many.test (smtpclnt #"));
  EXPECT_FALSE(LogHas("Connecting to mx11.many.test"));
  EXPECT_TRUE(LogHas("10 addresses of the mail exchangers for many.test tried: no more are"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"two " + f});
  // Twenty untried exchangers remain, yet many.test fails for good in this run, and only that
  // message does.
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

// A name server that knows no mail exchanger: each query is answered for
// its own question with no records (NODATA).
class NoDataNameServer {
 public:
  // The object hands its own address to the loop's callback, so it must stay where it is until
  // destroyed, and the loop must outlive it.
  explicit NoDataNameServer(platform::EventLoop& loop) : loop_(loop) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The zeroed structure leaves the port at 0, so the system picks a free one; getsockname below
    // is how the test learns which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    loop_.WatchFd(fd_, POLLIN, [this](short) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A DNS header is 12 bytes. The test also catches the -1 of a failed recvfrom, which would
      // otherwise become a huge size in sendto.
      if (n < 12) return;
      // Sets the response bit and recursion desired. The query's id in bytes 0 and 1 is untouched,
      // so the sender can match the answer to its question.
      buf[2] = 0x81;  // a response; the question and its count stay, no records
      // Recursion available, with response code 0: the name exists but has no such record, which
      // is a different answer from an unknown name.
      buf[3] = 0x80;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
  ~NoDataNameServer() {
    // Unwatch before closing: the descriptor number may be reused at once, and the loop would then
    // poll someone else's socket.
    loop_.UnwatchFd(fd_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::EventLoop& loop_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A domain without exchangers takes mail at its own address: checked the
// same way before anything connects there.
TEST_F(SmtpClientTest, TheDomainsOwnAddressIsCheckedLikeAnExchangers) {
  struct Case {
    const char* domain;
    bool allowLoopback;
    const char* refused;  // the address and kind in the log line, or none: delivered
  } cases[] = {
      {"localhost", false, "127.0.0.1, a loopback"},
      {"0.0.0.0", true, "0.0.0.0, a this-host"},
      {"localhost", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + (c.allowLoopback ? " allowing loopback" : ""));
    NoDataNameServer ns(loop_);
    ScriptedPeer peer(loop_);
    std::string rcpt = std::string("a@") + c.domain;
    Greet(peer);
    Transaction(peer, {rcpt});
    Bye(peer);
    Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + ns.Address() + "\r\n" +
                               (c.allowLoopback ? kLoopbackExchangers : std::string()));
    outcome_ = FakeOutcome();
    results_ = FakeResults();
    // localhost is used by two of the cases, so each starts with an empty cache and has to ask the
    // name server again.
    DnsCacheClear();
    Queue("t", rcpt, "s", PutFile("m.txt", "x\r\n"));
    // The peer is handed to Run only when its script should be played to the end. The vector types
    // are spelled out because bare braces cannot be operands of the conditional.
    Run(c.refused ? std::vector<ScriptedPeer*>{} : std::vector<ScriptedPeer*>{&peer});
    // Expected in the refused cases too: the address check comes after the fallback to the domain
    // itself has been chosen.
    EXPECT_TRUE(LogHas(std::string("No MX records for ") + c.domain + ", trying direct"));
    if (c.refused) {
      loop_.RunUntil([] { return false; }, 50);
      EXPECT_EQ(peer.Connections(), 0);
      EXPECT_TRUE(LogHas(std::string("Mail exchanger ") + c.domain + " for " + c.domain + " is at " + c.refused +
                         " address: no mail is sent there"));
      EXPECT_EQ(outcome_.failures.size(), 1u);
    } else {
      EXPECT_EQ(results_.successes.size(), 1u);
      EXPECT_EQ(peer.Connections(), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Fallbacks

TEST_F(SmtpClientTest, GatewayFirstRefusedFallsBackToTheExchangers) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  // Nothing listens on 127.0.0.3 at the peer's port: refused.
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.3\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  // The switch from gateway to exchangers is silent; this line belongs to the opposite direction,
  // as the next test shows. Here the two "Connecting to" lines are the evidence.
  EXPECT_FALSE(LogHas("Connection failed, trying alternative route."));
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.3 (smtpclnt #"));
  EXPECT_TRUE(LogHas("Connecting to mx.one.test (smtpclnt #"));
}

TEST_F(SmtpClientTest, DirectFirstFailedLookupFallsBackToTheGateway) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  // Once the mail goes through the gateway, both recipients share one transaction, where the
  // direct route would have used a connection for each.
  Transaction(peer, {"a@nowhere.test", "b@nowhere.test"});
  Bye(peer);
  // The name server does not answer (nothing listens there).
  Configure(peer.Port(), "Smtp Send Route=DIRECTFIRST\r\nSmtp Mail Gateway=127.0.0.1\r\nName Server Address=" +
                             UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  Queue("t", "a@nowhere.test", "s", PutFile("m.txt", "x\r\n"), {"b@nowhere.test"});
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_TRUE(LogHas("Connection failed, trying alternative route."));
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.1 (smtpclnt #"));
}

TEST_F(SmtpClientTest, NoRouteLeftFailsTheMessageAndTheNextGoesOn) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@two.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers);
  CacheMx("one.test", "dead.one.test", 10, "127.0.0.2");
  CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("dead", "a@one.test", "s", f);
  Queue("live", "b@two.test", "s", f);
  Run({&peer});
  EXPECT_TRUE(LogHas("Can't connect to smtp server."));
  // The number is Winsock's code for a refused connection, not the errno value of the system the
  // test runs on.
  EXPECT_TRUE(LogHas("10061"));
  EXPECT_TRUE(window_.Saw("Connection failed"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"live " + f});
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(SmtpClientTest, RoutesWithoutWhatTheyNeedFailEveryMessageOnce) {
  struct Case {
    std::string settings;
    std::string logged, row;
  };
  const std::vector<Case> cases = {
      {"Smtp Send Route=GATEWAY\r\n", "MAILGATE_ONLY requested but Smtp Mail Gateway not defined",
       "!Err - no gateway specified"},
      {"Smtp Send Route=DIRECT\r\n", "DIRECT_ONLY requested but Name Server Address not defined",
       "!Err - no nameserver specified"},
      {"Smtp Send Route=DIRECT\r\nName Server Address=ns.lab.test\r\n", "Bad Name Server Address setting ns.lab.test",
       "!Err - no nameserver specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(ScriptedPeer::UnusedPort(), c.settings);
    // Each case expects exactly two failures; without a fresh outcome the second would find four.
    outcome_ = FakeOutcome();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("a", "a@x.test", "s", f);
    Queue("b", "b@x.test", "s", f);
    // Start gives 0 here, with mail queued but no usable route, and 1 in the next test, where the
    // queue is empty.
    EXPECT_EQ(client_->Start(&window_), 0);
    // Nothing has run the event loop, so both messages were failed inside Start itself.
    EXPECT_TRUE(client_->IsIdle());
    EXPECT_TRUE(LogHas(c.logged));
    EXPECT_TRUE(window_.Saw(c.row));
    // One failure for each of the two messages: the missing setting must neither stop at the first
    // nor be counted twice.
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
  }
}

TEST_F(SmtpClientTest, NothingQueuedNothingDone) {
  // An unknown route is replaced by a default, not treated as an error. That default has neither
  // gateway nor name server here, which does no harm while nothing is queued.
  Configure(ScriptedPeer::UnusedPort(), "Smtp Send Route=sideways\r\n");
  EXPECT_EQ(client_->Start(&window_), 1);
  EXPECT_TRUE(client_->IsIdle());
  EXPECT_TRUE(LogHas("Bad Smtp Send Route setting, assuming GATEWAYFIRST"));
}

TEST_F(SmtpClientTest, TheControllersCloseStopsEverything) {
  ScriptedPeer peer(loop_);
  bool reached = false;
  // The flag is set once HELO has arrived and the peer then stays silent, so the close comes while
  // the sender is waiting for a reply.
  peer.SendLine("220 hi").Expect("HELO " + Host()).Call([&] { reached = true; }).Silence();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("a", "a@x.test", "s", f);
  Queue("b", "b@x.test", "s", f);
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return reached; }, 5000));
  EXPECT_FALSE(client_->IsIdle());
  client_->Close();
  // Idle at once, before the loop turns again: the close does not wait for the peer or for a
  // timeout.
  EXPECT_TRUE(client_->IsIdle());
  // Time for a connection for the second message to show itself, had the close ended only the
  // first.
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_TRUE(results_.successes.empty());
  // The message was not delivered, so its file must still be there to send another time.
  EXPECT_TRUE(Exists(f));
}

}  // namespace

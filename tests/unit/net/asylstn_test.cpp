/*
 * Exercises a listening socket against real loopback connections, all driven by one event loop on
 * the test thread. A runtime class descriptor gives the listener a factory for session objects;
 * the listener records what it is told in callbacks, starts each session it receives and keeps it
 * alive. Clients are plain blocking sockets, so a test connects first and then turns the loop
 * until the expected callback has been recorded. Global counters and a failure switch, reset
 * before each test, let the tests observe and steer the making of sessions.
 */
#include "net/asylstn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/hostlookup.h"

namespace {

int gSessionsMade = 0;
int gSessionsGone = 0;
// Global because MakeEcho takes no arguments, so a test has no other way to make it return null.
bool gFactoryFails = false;

// A session that answers every line with "echo: " + the line.
class EchoSession : public CAsyncServerSocket {
 public:
  EchoSession() { ++gSessionsMade; }
  ~EchoSession() override { ++gSessionsGone; }
  static const CRuntimeClass classEchoSession;
  const CRuntimeClass* GetRuntimeClass() const override { return &classEchoSession; }
  void Start() { ReceiveLine(line_, sizeof line_, 1); }
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
    // No new request is queued after an error, so a failed session stops reading.
    if (error) return;
    reply_ = std::string("echo: ") + buffer;
    // The received line still ends in CR LF and SendLine adds its own, so "hi\r\n" must become
    // "echo: hi" here to go out as "echo: hi\r\n".
    reply_.resize(reply_.size() - 2);
    SendLine(reply_.c_str(), 2);
    ReceiveLine(line_, sizeof line_, 1);
  }

 private:
  char line_[256];
  std::string reply_;
};
CAsyncBaseSocket* MakeEcho() { return gFactoryFails ? nullptr : new EchoSession; }
const CRuntimeClass EchoSession::classEchoSession{"EchoSession", MakeEcho};

class Listener : public CAsyncListenSocket {
 public:
  std::vector<int> bindResults;
  std::vector<std::pair<CAsyncStreamSocket*, int>> accepted;
  // Value of gSessionsGone at the moment of the latest OnAccepted; -1 means there was no report
  // yet.
  int goneBeforeReport = -1;
  // Owns the sessions; the pointers in accepted only borrow them and stay valid as long as this
  // vector holds the objects.
  std::vector<std::unique_ptr<CAsyncStreamSocket>> sessions;
  void OnBindComplete(int error) override { bindResults.push_back(error); }
  void OnAccepted(CAsyncStreamSocket* s, int error) override {
    accepted.push_back({s, error});
    goneBeforeReport = gSessionsGone;
    if (s) {
      // The cast holds because every listener here is started with classEchoSession, whose factory
      // makes nothing else.
      static_cast<EchoSession*>(s)->Start();
      sessions.emplace_back(s);
    }
  }
};

// Takes the port in host order and returns a descriptor the caller closes, or -1. The kernel
// completes the connection from the listen backlog, so this blocking connect returns without a
// turn of the loop.
int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
    gSessionsMade = gSessionsGone = 0;
    gFactoryFails = false;
  }
  // The resolver is set through a static call and would otherwise stay in place for the next test.
  void TearDown() override { platform::HostLookup::SetResolver(nullptr); }
  // Reads from fd (blocking is fine: the loop is turned meanwhile by polling).
  std::string ReadSome(int fd, size_t want) {
    std::string got;
    loop.RunUntil(
        [&] {
          char buf[256];
          // A blocking read would stall the very thread that has to run the session's reply. With
          // nothing there yet, n is -1 and the loop turns again; end of stream stops the wait
          // early, and a time-out returns whatever has arrived.
          ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got.append(buf, size_t(n));
          if (n == 0) return true;
          return got.size() >= want;
        },
        5000);
    return got;
  }
  platform::EventLoop loop;
};

TEST_F(ListenTest, BindsEverywhereWithReuseAndServesSessions) {
  Listener l;
  ASSERT_TRUE(l.OpenSocket());
  // Without a host name the bind completes inside the call, so its result is checked with no loop
  // turn. Port 0 lets the system choose a free port, which GetSockName then tells.
  ASSERT_TRUE(l.BindByName(0));
  ASSERT_EQ(l.bindResults, std::vector<int>{0});
  int reuse = 0;
  socklen_t len = sizeof reuse;
  getsockopt(l.Handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(reuse, 1);
  // Starts at 1 because INADDR_ANY is 0: a call that left the variable alone would fail the check
  // below.
  uint32_t addr = 1;
  uint16_t port = 0;
  ASSERT_TRUE(l.GetSockName(&addr, &port));
  EXPECT_EQ(addr, htonl(INADDR_ANY));
  ASSERT_TRUE(l.StartListening(&EchoSession::classEchoSession, 5));
  EXPECT_EQ(std::string(l.GetRuntimeClass()->className), "CAsyncBaseSocket");
  l.SetSessionTimeout(42);

  int a = ConnectTo(port), b = ConnectTo(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return l.accepted.size() == 2; }, 5000));
  EXPECT_EQ(l.accepted[0].second, 0);
  EXPECT_EQ(std::string(l.accepted[0].first->GetRuntimeClass()->className), "EchoSession");
  // Each session starts with the time-out its listener hands it.
  for (auto& [session, error] : l.accepted) EXPECT_EQ(session->SocketTimeout(), 42);
  // The later connection is served first, which shows that the sessions do not wait for each
  // other.
  ASSERT_EQ(send(b, "hi\r\n", 4, 0), 4);
  EXPECT_EQ(ReadSome(b, 10), "echo: hi\r\n");
  ASSERT_EQ(send(a, "there\r\n", 7, 0), 7);
  EXPECT_EQ(ReadSome(a, 13), "echo: there\r\n");
  close(a);
  close(b);
}

TEST_F(ListenTest, NoSessionObjectMeansAcceptAndCloseAtOnce) {
  Listener l;
  ASSERT_TRUE(l.OpenSocket());
  ASSERT_TRUE(l.BindByName(0, "127.0.0.1"));
  ASSERT_TRUE(l.StartListening(&EchoSession::classEchoSession, 5));
  gFactoryFails = true;
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(loop.RunUntil([&] { return l.accepted.size() == 1; }, 5000));
  EXPECT_EQ(l.accepted[0].first, nullptr);
  EXPECT_EQ(l.accepted[0].second, 10055);
  EXPECT_EQ(ReadSome(fd, 1), "");  // closed by the listener: end of stream
  close(fd);
  // The listener goes on accepting once objects can be made again.
  gFactoryFails = false;
  fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(loop.RunUntil([&] { return l.accepted.size() == 2; }, 5000));
  ASSERT_NE(l.accepted[1].first, nullptr);
  // A listener given no session time-out leaves its sessions on the
  // default; 0 hands them no limit, and a negative value the default again.
  EXPECT_EQ(l.accepted[1].first->SocketTimeout(), CAsyncStreamSocket::kDefaultTimeout);
  close(fd);
  for (int handed : {0, -1}) {
    l.SetSessionTimeout(handed);
    // The list keeps growing over the passes, so each waits for one more entry than it found: 3
    // for the first, 4 for the second.
    const size_t before = l.accepted.size();
    fd = ConnectTo(l.LocalPort());
    ASSERT_TRUE(loop.RunUntil([&] { return l.accepted.size() == before + 1; }, 5000));
    ASSERT_NE(l.accepted.back().first, nullptr);
    EXPECT_EQ(l.accepted.back().first->SocketTimeout(), handed < 0 ? CAsyncStreamSocket::kDefaultTimeout : handed);
    close(fd);
  }
}

TEST_F(ListenTest, FailedAcceptDeletesTheSessionBeforeReporting) {
  Listener l;
  ASSERT_TRUE(l.OpenSocket());
  ASSERT_TRUE(l.BindByName(0, "127.0.0.1"));
  ASSERT_TRUE(l.StartListening(&EchoSession::classEchoSession, 5));
  l.OnAccept(0);  // nothing is waiting: the accept fails
  ASSERT_EQ(l.accepted.size(), 1u);
  EXPECT_EQ(l.accepted[0].first, nullptr);
  EXPECT_EQ(l.accepted[0].second, 10035);
  // One session made although no client came: the object is created before the accept is tried.
  // The next check shows that it was already destroyed when OnAccepted ran.
  EXPECT_EQ(gSessionsMade, 1);
  EXPECT_EQ(l.goneBeforeReport, 1);
}

TEST_F(ListenTest, BindByNameLooksTheHostUp) {
  platform::HostLookup::SetResolver([](const std::string& name, std::vector<uint32_t>& out) {
    if (name != "me.test") return 11001;
    out.push_back(htonl(INADDR_LOOPBACK));
    return 0;
  });
  Listener l;
  ASSERT_TRUE(l.OpenSocket());
  ASSERT_TRUE(l.BindByName(0, "me.test"));
  // Unlike a dotted address, a name needs the loop to run before OnBindComplete is called.
  ASSERT_TRUE(loop.RunUntil([&] { return !l.bindResults.empty(); }, 5000));
  EXPECT_EQ(l.bindResults[0], 0);
  uint32_t addr = 0;
  ASSERT_TRUE(l.GetSockName(&addr, nullptr));
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));

  Listener m;
  ASSERT_TRUE(m.OpenSocket());
  // The call returns true even for a name that will not resolve; the resolver's own error code
  // arrives later through OnBindComplete.
  ASSERT_TRUE(m.BindByName(0, "elsewhere.test"));
  ASSERT_TRUE(loop.RunUntil([&] { return !m.bindResults.empty(); }, 5000));
  EXPECT_EQ(m.bindResults[0], 11001);

  // A port in use is reported through OnBindComplete as well.
  ASSERT_TRUE(l.StartListening(&EchoSession::classEchoSession, 1));
  // Listeners set SO_REUSEADDR, and with it on both sockets Linux refuses a second bind to the
  // same address and port only once the first is listening. That is why l starts listening before
  // n binds.
  Listener n;
  ASSERT_TRUE(n.OpenSocket());
  ASSERT_TRUE(n.BindByName(l.LocalPort(), "127.0.0.1"));
  EXPECT_EQ(n.bindResults, std::vector<int>{10048});
}

}  // namespace

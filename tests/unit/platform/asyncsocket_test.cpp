/*
 * Runs a non-blocking socket class over real loopback TCP and checks which notifications it gives,
 * in what order and how often. A recording subclass turns every callback into a line of text,
 * while the other end is a plain descriptor that the tests write to, drain or close directly.
 * Tests that exchange data first go through the fixture's Connect, which fills in that descriptor.
 * The loop is then run idle for a while, so that a repeated or unwanted notification has time to
 * show. The last test checks the mapping of system and resolver errors to Winsock numbers.
 */
#include "platform/asyncsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/wserrors.h"

namespace {

using platform::AsyncSocket;
using platform::EventLoop;

class Recorder : public AsyncSocket {
 public:
  std::vector<std::string> events;
  void OnReceive(int e) override { events.push_back("receive " + std::to_string(e)); }
  void OnSend(int e) override { events.push_back("send " + std::to_string(e)); }
  void OnConnect(int e) override { events.push_back("connect " + std::to_string(e)); }
  void OnClose(int e) override { events.push_back("close " + std::to_string(e)); }
  void OnAccept(int e) override { events.push_back("accept " + std::to_string(e)); }
  // Matches by prefix, so "send" counts send notifications whatever error number follows. No event
  // name here is the beginning of another.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // below reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  void TearDown() override {
    // A test that closes the peer itself sets it to -1, so the descriptor is not closed a second
    // time here.
    if (peer >= 0) close(peer);
    close(lfd);
  }
  // Connects s to the listener and accepts the other end into `peer`.
  void Connect(Recorder& s) {
    ASSERT_TRUE(s.Create());
    bool now = s.Connect(htonl(INADDR_LOOPBACK), port);
    if (!now) {
      ASSERT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
    }
    // Waits for "send" and not for "connect": the write notification comes second, so both are
    // recorded by the time a test goes on.
    ASSERT_TRUE(loop.RunUntil([&] { return s.Count("send") > 0; }, 2000));
    peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  // Turns the loop until a 40 ms timer fires; returns the number of turns.
  int IdleTurns() {
    bool done = false;
    int owner = 0;
    // With a silent socket this timer is what ends the loop; with a socket that keeps waking it,
    // the limit of 1000 turns does.
    loop.SetTimer(&owner, 1, 40, [&] { done = true; });
    int turns = 0;
    while (!done && turns < 1000) {
      loop.RunOnce(-1);
      ++turns;
    }
    // If the turn limit ended the loop, the timer may still be pending, and its callback refers to
    // a local of this function.
    loop.KillTimer(&owner, 1);
    return turns;
  }
  EventLoop loop;
  int lfd = -1, peer = -1;
  uint16_t port = 0;
};

TEST_F(AsyncSocketTest, ConnectThenOneWriteNotification) {
  Recorder s;
  Connect(s);
  EXPECT_EQ(s.events, (std::vector<std::string>{"connect 0", "send 0"}));
  IdleTurns();
  EXPECT_EQ(s.Count("send"), 1);
}

TEST_F(AsyncSocketTest, UnreadDataIsReportedOnceAndNeverSpins) {
  Recorder s;
  Connect(s);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("receive") == 1; }, 2000));
  // Three unread bytes are waiting all this time. A loop woken by them again and again would take
  // far more than three turns in 40 ms.
  EXPECT_LE(IdleTurns(), 3);
  EXPECT_EQ(s.Count("receive"), 1);
  char buf[8];
  // Takes one of the three bytes; the two left behind bring the second report and are what the
  // next Receive returns.
  ASSERT_EQ(s.Receive(buf, 1), 1);  // reading again re-enables the report
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("receive") == 2; }, 2000));
  ASSERT_EQ(s.Receive(buf, sizeof buf), 2);
  IdleTurns();
  EXPECT_EQ(s.Count("receive"), 2);  // nothing left, nothing reported
}

TEST_F(AsyncSocketTest, CloseComesOnceAfterTheDataIsRead) {
  Recorder s;
  Connect(s);
  ASSERT_EQ(write(peer, "bye", 3), 3);
  close(peer);
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("receive") == 1; }, 2000));
  IdleTurns();
  EXPECT_EQ(s.Count("close"), 0);  // data first
  char buf[8];
  ASSERT_EQ(s.Receive(buf, sizeof buf), 3);
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("close") == 1; }, 2000));
  EXPECT_EQ(s.events.back(), "close 0");
  EXPECT_LE(IdleTurns(), 3);
  EXPECT_EQ(s.Count("close"), 1);
}

TEST_F(AsyncSocketTest, ResetIsReportedAtOnceWithItsError) {
  Recorder s;
  Connect(s);
  // Linger switched on with a zero timeout makes close reset the connection instead of ending it
  // in the orderly way.
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);  // RST
  peer = -1;
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("close") == 1; }, 2000));
  EXPECT_EQ(s.events.back(), "close 10054");
}

TEST_F(AsyncSocketTest, WriteNotificationAfterWouldBlockOnly) {
  Recorder s;
  Connect(s);
  // The peer reads nothing, so sending 64 KiB chunks fills the socket buffers until Send would
  // block.
  std::string chunk(65536, 'x');
  int sent = 0;
  while (s.Send(chunk.data(), int(chunk.size())) > 0) sent++;
  ASSERT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  IdleTurns();
  EXPECT_EQ(s.Count("send"), 1);  // the peer has not read yet
  // Drain the peer: room again, one more notification.
  std::vector<char> buf(1 << 20);
  loop.RunUntil(
      [&] {
        // Draining is part of the condition because bytes still queued on the sending side arrive
        // only as room appears. MSG_DONTWAIT keeps recv from blocking the thread that must also
        // turn the loop.
        while (recv(peer, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
        return s.Count("send") == 2;
      },
      3000);
  EXPECT_EQ(s.Count("send"), 2);
}

TEST_F(AsyncSocketTest, RefusedConnectIsReportedOnce) {
  Recorder s;
  ASSERT_TRUE(s.Create());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);  // nothing listens there now
  EXPECT_FALSE(s.Connect(htonl(INADDR_LOOPBACK), ntohs(sa.sin_port)));
  ASSERT_TRUE(loop.RunUntil([&] { return s.Count("connect") == 1; }, 2000));
  // The whole list is compared, so a failed connect must bring no send or close notification
  // either.
  EXPECT_EQ(s.events, std::vector<std::string>{"connect 10061"});
  IdleTurns();
  EXPECT_EQ(s.events.size(), 1u);
}

TEST_F(AsyncSocketTest, AcceptIsReportedOncePerAccept) {
  Recorder l;
  ASSERT_TRUE(l.Create());
  ASSERT_TRUE(l.SetReuseAddress());
  ASSERT_TRUE(l.Bind(htonl(INADDR_LOOPBACK), 0));
  ASSERT_TRUE(l.Listen(4));
  uint16_t lport = 0;
  ASSERT_TRUE(l.GetSockName(nullptr, &lport));
  // These clients are blocking sockets, yet connect returns before Accept is called, since the
  // kernel completes connections into the listen backlog.
  int c1 = socket(AF_INET, SOCK_STREAM, 0), c2 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(lport);
  ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return l.Count("accept") == 1; }, 2000));
  // Two connections are waiting, but the second is not announced until the first has been
  // accepted.
  IdleTurns();
  EXPECT_EQ(l.Count("accept"), 1);
  Recorder a;
  ASSERT_TRUE(l.Accept(a));
  // The accepted socket is already connected, so it reports that it can write.
  ASSERT_TRUE(loop.RunUntil([&] { return l.Count("accept") == 2 && a.Count("send") == 1; }, 2000));
  close(c1);
  close(c2);
}

TEST(WsErrors, ErrnoAndResolverCodesMap) {
  EXPECT_EQ(platform::WsaFromErrno(ECONNREFUSED), 10061);
  EXPECT_EQ(platform::WsaFromErrno(ETIMEDOUT), 10060);
  EXPECT_EQ(platform::WsaFromErrno(EWOULDBLOCK), 10035);
  EXPECT_EQ(platform::WsaFromErrno(ECONNRESET), 10054);
  // A broken pipe and a reset share one number, so callers see a lost connection the same way in
  // both cases.
  EXPECT_EQ(platform::WsaFromErrno(EPIPE), 10054);
  EXPECT_EQ(platform::WsaFromErrno(EHOSTUNREACH), 10065);
  EXPECT_EQ(platform::WsaFromErrno(ENETUNREACH), 10051);
  EXPECT_EQ(platform::WsaFromErrno(EADDRINUSE), 10048);
  EXPECT_EQ(platform::WsaFromErrno(0), 0);
  EXPECT_EQ(platform::WsaFromGai(EAI_NONAME, 0), 11001);
  EXPECT_EQ(platform::WsaFromGai(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(platform::WsaFromGai(EAI_FAIL, 0), 11003);
}

}  // namespace

// The bound on a stream socket's waits on its peer: each socket's own
// time-out or the constant default, for a silent peer, a lookup that never ends and
// a send the peer never takes. All on a manual clock, so the seconds of the
// time-outs pass as soon as the loop has nothing else to do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "endpoint.h"
#include "held_resolver.h"
#include "loopback_fixture.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/hostlookup.h"
#include "platform/tick.h"
#include "support/scripted_peer.h"

namespace {

using sktest::HeldResolver;

class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
  }
  void TearDown() override { platform::HostLookup::SetResolver(nullptr); }
  // Connects c to the peer and runs until connected.
  void Connect(sktest::Endpoint& c, sktest::ScriptedPeer& peer) {
    ASSERT_TRUE(c.CreateSocket());
    ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
    ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
    ASSERT_EQ(c.events[0].error, 0);
  }
  // Made before the loop and the sockets, gone after them.
  platform::ManualClock clock;
  platform::EventLoop loop;
};

TEST_F(StreamSocketTest, SilentPeerAndSlowLookupTimeOutWith10060) {
  // Each socket waits as long as its own time-out says, whatever another
  // socket was given; one given none waits the default, 300 seconds.
  // Checked once a second, a wait fails between its time-out and a second
  // later.
  sktest::ScriptedPeer peer;
  peer.Silence();
  sktest::Endpoint c, other, fresh;
  c.SetTimeout(1);
  other.SetTimeout(5);
  Connect(c, peer);
  Connect(other, peer);
  Connect(fresh, peer);
  EXPECT_EQ(c.SocketTimeout(), 1);
  EXPECT_EQ(other.SocketTimeout(), 5);
  EXPECT_EQ(fresh.SocketTimeout(), 300);
  const uint32_t start = platform::GetTickCount();
  c.Read(5);
  other.Read(6);
  fresh.Read(9);
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("line") > 0; }, 5000));
  EXPECT_EQ(c.events.back().error, 10060);
  EXPECT_EQ(c.events.back().code, 5u);
  EXPECT_GE(platform::GetTickCount() - start, 1000u);
  EXPECT_LE(platform::GetTickCount() - start, 2000u);
  EXPECT_EQ(other.Count("line"), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return other.Count("line") > 0; }, 10000));
  EXPECT_EQ(other.events.back().error, 10060);
  EXPECT_EQ(other.events.back().code, 6u);
  EXPECT_GE(platform::GetTickCount() - start, 5000u);
  EXPECT_LE(platform::GetTickCount() - start, 6000u);
  EXPECT_EQ(fresh.Count("line"), 0);

  // A lookup that takes longer than the time-out: the connect fails with
  // 10060 and the late result is dropped.
  HeldResolver held;
  platform::HostLookup::SetResolver(held.Resolver());
  sktest::Endpoint slow;
  slow.SetTimeout(1);
  ASSERT_TRUE(slow.CreateSocket());
  ASSERT_TRUE(slow.ConnectByName("slow.test", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return slow.Count("connect") > 0; }, 5000));
  EXPECT_EQ(slow.events[0].error, 10060);
  held.Release();
  held.AwaitLateAnswer(loop);
  EXPECT_EQ(slow.Count("connect"), 1);

  // 0 switches the limit off, set before the wait or while it is under
  // way; a time-out set while a wait is under way applies to that wait.
  sktest::Endpoint patient, switched;
  patient.SetTimeout(0);
  Connect(patient, peer);
  Connect(switched, peer);
  switched.SetTimeout(1);
  patient.Read(7);
  switched.Read(8);
  switched.SetTimeout(0);
  loop.RunUntil([] { return false; }, 6000);
  EXPECT_EQ(patient.Count("line"), 0);
  EXPECT_EQ(switched.Count("line"), 0);
  switched.SetTimeout(2);
  ASSERT_TRUE(loop.RunUntil([&] { return switched.Count("line") > 0; }, 5000));
  EXPECT_EQ(switched.events.back().error, 10060);
  EXPECT_EQ(patient.Count("line"), 0);
}

// A peer that stops reading holds a send forever unless the time-out covers
// sends too; a peer that reads slowly but steadily must not be cut off.
TEST_F(StreamSocketTest, ASendThePeerNeverTakesTimesOutWith10060) {
  // A listener that never accepts: the connection is made by the kernel and
  // nobody ever reads from it.
  int small = 4096;
  uint16_t port = 0;
  int lfd = sktest::ListenOnLoopback(&port, small);
  ASSERT_GE(lfd, 0);
  sktest::Endpoint c;
  c.SetTimeout(1);
  ASSERT_TRUE(c.CreateSocket());
  setsockopt(c.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", port));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  ASSERT_EQ(c.events[0].error, 0);
  std::string big(4 << 20, 'x');
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a send batch" : "direct");
    size_t before = c.events.size();
    if (batch) c.BeginSendBatch();
    c.SendBuffer(big.data(), static_cast<int>(big.size()), 40);
    c.SendLine("after", 41);
    if (batch) c.EndSendBatch();
    ASSERT_TRUE(loop.RunUntil([&] { return c.events.size() == before + 2; }, 6000));
    EXPECT_EQ(c.events[before].what, "buffer");
    EXPECT_EQ(c.events[before].error, 10060);
    EXPECT_LT(c.events[before].bytes, static_cast<int>(big.size()));
    EXPECT_EQ(c.events[before + 1].what, "sent");
    EXPECT_EQ(c.events[before + 1].error, 10060);
    EXPECT_EQ(c.SendQueueLength(), 0u);
  }
  close(lfd);
}

}  // namespace

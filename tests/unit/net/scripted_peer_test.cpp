// The scripted peer is what every protocol test leans on: it must report a
// wrong line, play one script per connection, and drop when told.
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/asystskt.h"
#include "platform/eventloop.h"

namespace {

class Talker : public CAsyncClientSocket {
 public:
  std::vector<std::string> got;
  int connects = 0, closes = 0, lineErrors = 0;
  char buf[256];
  void OnConnect(int error) override {
    ++connects;
    if (!error) ReceiveLine(buf, sizeof buf, 0);
  }
  void OnLineReceived(char* line, int, uint32_t, int error) override {
    if (error) {
      ++lineErrors;
      return;
    }
    got.push_back(line);
    ReceiveLine(buf, sizeof buf, 0);
  }
  void OnClose(int) override { ++closes; }
};

class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetStackAllowance(16384); }
  platform::EventLoop loop;
};

TEST_F(ScriptedPeerTest, AWrongLineIsReported) {
  sktest::ScriptedPeer peer;
  peer.SendLine("hello").Expect("RIGHT").SendLine("never");
  Talker t;
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return !t.got.empty(); }, 5000));
  t.SendLine("WRONG", 1);
  EXPECT_FALSE(peer.RunUntilDone(5000));
  EXPECT_NE(peer.Failure().find("expected \"RIGHT\", got \"WRONG\""), std::string::npos) << peer.Failure();
  ASSERT_TRUE(loop.RunUntil([&] { return t.closes == 1; }, 5000));
  EXPECT_EQ(t.got, std::vector<std::string>{"hello\r\n"});
}

TEST_F(ScriptedPeerTest, OneScriptPerConnectionAndDrops) {
  sktest::ScriptedPeer peer;
  peer.SetChunking(1, 1);  // byte by byte, slowly
  peer.SendLine("first").Expect("BYE").Drop().NextConnection().SendLine("second").ExpectAny().Silence();
  Talker t;
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return t.got.size() == 1; }, 5000));
  t.SendLine("BYE", 1);
  ASSERT_TRUE(loop.RunUntil([&] { return t.closes == 1; }, 5000));
  t.Close();
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return t.got.size() == 2; }, 5000));
  t.SendLine("anything at all", 2);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(t.got, (std::vector<std::string>{"first\r\n", "second\r\n"}));
  EXPECT_EQ(peer.Transcript(), "BYE\r\nanything at all\r\n");
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"BYE", "anything at all"}));
}

}  // namespace

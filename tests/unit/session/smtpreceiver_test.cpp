// The SMTP receiver's side that the controller reads: its byte sums must
// only ever grow, or the controller's rate for the SMTP Rx row (the growth
// of the sum per cycle, in unsigned arithmetic) turns into a huge figure in
// the cycle a finished session is deleted.
#include <gtest/gtest.h>

#include <memory>

#include "mail/smtpacpt.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "support/scripted_peer.h"

namespace {

// Stands in for one receiving session: a connection that moves some bytes.
class Session : public CAsyncClientSocket {
 public:
  void OnConnect(int error) override {
    connected = true;
    connectError = error;
  }
  void OnLineReceived(char*, int, uint32_t, int error) override {
    if (error == 0) ++lines;
  }
  bool connected = false;
  int connectError = -1;
  int lines = 0;
  char buffer[256] = {};
};

TEST(SmtpReceiverBytes, SumsKeepTheBytesOfDeletedSessions) {
  SetStackAllowance(16384);
  platform::EventLoop loop;
  sktest::ScriptedPeer peer(loop);
  peer.Expect("HELO sender").SendLine("250 hello").Silence();
  CSmtpAcceptSocket receiver;

  auto owned = std::make_unique<Session>();
  Session* session = owned.get();
  ASSERT_TRUE(session->CreateSocket());
  ASSERT_TRUE(session->ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return session->connected; }, 5000));
  ASSERT_EQ(session->connectError, 0);
  receiver.AddSession(std::move(owned));
  session->SendLine("HELO sender", 1);
  session->ReceiveLine(session->buffer, sizeof session->buffer, 2);
  ASSERT_TRUE(loop.RunUntil([&] { return session->lines == 1; }, 5000)) << peer.Failure();

  const uint32_t sent = receiver.BytesSent();
  const uint32_t received = receiver.BytesReceived();
  EXPECT_EQ(sent, 13u);      // HELO sender CR LF
  EXPECT_EQ(received, 11u);  // 250 hello CR LF
  EXPECT_TRUE(receiver.HasOpenSession());

  // The session ends and the controller's cycle deletes it.
  session->Close();
  receiver.ReapSessions();
  EXPECT_FALSE(receiver.HasOpenSession());
  EXPECT_EQ(receiver.BytesSent(), sent);
  EXPECT_EQ(receiver.BytesReceived(), received);
  // Nothing moved since: the rate the controller computes is 0, not a
  // wrapped difference.
  EXPECT_EQ(TransferRate(receiver.BytesSent() + receiver.BytesReceived(), sent + received, 1000), 0u);

  // Stopping at the end of the run keeps the sums too.
  receiver.Stop();
  EXPECT_EQ(receiver.BytesSent() + receiver.BytesReceived(), sent + received);
}

}  // namespace

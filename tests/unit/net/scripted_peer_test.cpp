// The scripted peer is what every protocol test leans on: it must report a
// wrong line, play one script per connection, and drop when told.
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "net/asystskt.h"
#include "net/tlstransport.h"
#include "platform/eventloop.h"
#include "support/ports.h"
#include "support/testpki.h"

namespace {

// A client that keeps one line request outstanding: OnConnect issues the first, and each good line
// is copied into got before the next request reuses buf. A failed connect or a failed line issues
// no further request, so the chain stops there. Lines in got keep their CR LF, and the copy would
// end at a NUL byte.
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
  // A fixture member, so it is fresh for each test and outlives the Talkers and peers that the
  // test bodies declare as locals.
  platform::EventLoop loop;
};

TEST_F(ScriptedPeerTest, AWrongLineIsReported) {
  sktest::ScriptedPeer peer;
  peer.SendLine("hello").Expect("RIGHT").SendLine("never");
  Talker t;
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  // Waiting for the greeting first puts the peer at its Expect step before the wrong line goes
  // out.
  ASSERT_TRUE(loop.RunUntil([&] { return !t.got.empty(); }, 5000));
  t.SendLine("WRONG", 1);
  EXPECT_FALSE(peer.RunUntilDone(5000));
  EXPECT_NE(peer.Failure().find("expected \"RIGHT\", got \"WRONG\""), std::string::npos) << peer.Failure();
  ASSERT_TRUE(loop.RunUntil([&] { return t.closes == 1; }, 5000));
  // Only the greeting arrived: the mismatch ended the script before its "never" step, and the
  // client saw the connection close.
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
  // The same Talker makes the second connection, so its records carry over: the next wait is for
  // two lines in got, not one.
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return t.got.size() == 2; }, 5000));
  t.SendLine("anything at all", 2);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(t.got, (std::vector<std::string>{"first\r\n", "second\r\n"}));
  // The transcript runs across both connections with line ends kept, while Lines() gives the same
  // input split and without them.
  EXPECT_EQ(peer.Transcript(), "BYE\r\nanything at all\r\n");
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"BYE", "anything at all"}));
}

// The two scripts mirror each other, each SendLine on one side meeting an Expect on the other.
// Both peers share the fixture's loop, so the single RunUntil below drives the whole conversation.
// In the first exchange the server drops; in the second the client does, after a raw Send that has
// to carry its own CR LF.
TEST_F(ScriptedPeerTest, AClientPlaysTheSameStepsOnConnectionsItMakes) {
  // A server of ours would stand where this listening peer stands.
  sktest::ScriptedPeer server(loop);
  server.SendLine("220 ready")
      .Expect("HELO x")
      .SendLine("250 hello")
      .Expect("QUIT")
      .SendLine("221 bye")
      .Drop()
      .NextConnection()
      .SendLine("220 again")
      .Expect("NOOP")
      .SendLine("250 ok")
      .ExpectAny();
  sktest::ScriptedPeer client(loop, sktest::ScriptedPeer::kClient);
  std::vector<std::string> reached;
  client.Expect("220 ready")
      .SendLine("HELO x")
      .Expect("250 hello")
      .SendLine("QUIT")
      .Expect("221 bye")
      .Call([&] { reached.push_back("first done"); })
      .NextConnection()
      .Expect("220 again")
      .SendLine("NOOP")
      .Expect("250 ok")
      .Send("bye\r\n")
      .Drop();
  EXPECT_FALSE(client.Done());  // nothing happens before Connect
  client.Connect(server.Port());
  ASSERT_TRUE(loop.RunUntil([&] { return client.Done() && server.Done(); }, 5000));
  EXPECT_EQ(client.Failure(), "");
  EXPECT_EQ(server.Failure(), "");
  // A client has no port of its own to report here: Port() gives the one it connected to.
  EXPECT_EQ(client.Port(), server.Port());
  EXPECT_EQ(client.Connections(), 2);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(reached, std::vector<std::string>{"first done"});
  EXPECT_EQ(server.Transcript(), "HELO x\r\nQUIT\r\nNOOP\r\nbye\r\n");
  EXPECT_EQ(client.Transcript(), "220 ready\r\n250 hello\r\n221 bye\r\n220 again\r\n250 ok\r\n");
  EXPECT_EQ(client.Lines(), (std::vector<std::string>{"220 ready", "250 hello", "221 bye", "220 again", "250 ok"}));
}

// Two separate failures, each with its own pair of peers: a line that doesn't match, and a close
// while an Expect is still waiting.
TEST_F(ScriptedPeerTest, AClientReportsWhatWentWrong) {
  // A wrong line from the server.
  sktest::ScriptedPeer server(loop);
  server.SendLine("554 go away").Silence();
  sktest::ScriptedPeer client(loop, sktest::ScriptedPeer::kClient);
  client.Expect("220 ready").SendLine("never");
  client.Connect(server.Port());
  EXPECT_FALSE(client.RunUntilDone(5000));
  EXPECT_NE(client.Failure().find("expected \"220 ready\", got \"554 go away\""), std::string::npos)
      << client.Failure();
  // The server closing before the script is over.
  sktest::ScriptedPeer closer(loop);
  closer.SendLine("220 ready").Drop();
  sktest::ScriptedPeer early(loop, sktest::ScriptedPeer::kClient);
  early.Expect("220 ready").Expect("250 more");
  early.Connect(closer.Port());
  EXPECT_FALSE(early.RunUntilDone(5000));
  // Steps count from zero: "220 ready" was step 0 and was met, so the close is reported against
  // step 1, "250 more".
  EXPECT_NE(early.Failure().find("server closed the connection before step 1"), std::string::npos)
      << early.Failure();
}

TEST_F(ScriptedPeerTest, AnUnusedPortStaysTakenAndRefusesConnections) {
  const uint16_t port = sktest::ScriptedPeer::UnusedPort();
  ASSERT_NE(port, 0);
  // Nothing else can have it, not even a socket that asks to share.
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  int one = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // errno has to be read before close() or another call can overwrite it.
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);
  // Our socket layer meets a refusal, and so does a scripted client.
  int connectError = -1;
  // Overrides OnConnect so that the result is stored and no line request is issued. Since -1 means
  // not called yet, an unexpected success would store 0, end the wait and fail the comparison
  // below.
  struct Refused : Talker {
    int* error;
    explicit Refused(int* e) : error(e) {}
    void OnConnect(int e) override { *error = e; }
  } refused(&connectError);
  ASSERT_TRUE(refused.ConnectByName("127.0.0.1", port));
  ASSERT_TRUE(loop.RunUntil([&] { return connectError != -1; }, 5000));
  // The socket layer reports the refusal by this number, not by the platform's ECONNREFUSED value.
  EXPECT_EQ(connectError, 10061);
  sktest::ScriptedPeer client(loop, sktest::ScriptedPeer::kClient);
  client.Expect("220 ready");
  client.Connect(port);
  EXPECT_FALSE(client.RunUntilDone(5000));
  EXPECT_NE(client.Failure().find("Connection refused"), std::string::npos) << client.Failure();
  // A refused attempt doesn't count as a connection.
  EXPECT_EQ(client.Connections(), 0);
  // Ports handed out are all different.
  EXPECT_NE(sktest::ScriptedPeer::UnusedPort(), port);
}

// A reserved port is kept from everything but a listener that shares
// addresses, as ours does; a socket without SO_REUSEADDR cannot take it.
TEST_F(ScriptedPeerTest, AReservedPortIsLeftToAListenerOfOursAlone) {
  sktest::ReservedPort reserved;
  ASSERT_NE(reserved.Port(), 0);
  auto bindTo = [&](bool share) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (share) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(reserved.Port());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  int stranger = bindTo(false);
  EXPECT_LT(stranger, 0);
  if (stranger >= 0) close(stranger);
  // As the platform socket binds a listener.
  int listener = bindTo(true);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 4), 0);
  sktest::ScriptedPeer client(loop, sktest::ScriptedPeer::kClient);
  client.Drop();
  client.Connect(reserved.Port());
  EXPECT_TRUE(client.RunUntilDone(5000)) << client.Failure();
  EXPECT_EQ(client.Connections(), 1);
  close(listener);
}

// A client of ours that upgrades after its second line: it sends STLS once
// greeted, switches to TLS at the reply, then sends the rest.
class UpgradingTalker : public Talker {
 public:
  std::vector<std::string> after;  // lines to send once the upgrade was answered
  std::string secured;
  TlsFailure failure;
  void OnLineReceived(char* line, int length, uint32_t code, int error) override {
    if (!error && got.size() == 1) {
      TlsOptions o;
      o.mode = TlsMode::kStartTls;
      o.caFile = sktest::Pki().caFile;
      auto tls = CTlsTransport::Client(o, "pop.test", &failure);
      EXPECT_TRUE(tls && StartTls(std::move(tls)));
      for (const std::string& l : after) SendLine(l.c_str(), 3);
    }
    Talker::OnLineReceived(line, length, code, error);
  }
  void OnSecured(const std::string& description) override { secured = description; }
  bool CloseNotify() {
    auto* tls = dynamic_cast<CTlsTransport*>(&Transport());
    return tls && tls->CloseNotifyReceived();
  }
};

// After the upgrade the script goes on in TLS, sent byte by byte as
// records of their own; the transcript is the dialogue, decrypted, and the
// end is a proper close_notify.
TEST_F(ScriptedPeerTest, ATlsStepUpgradesTheConnectionAsTheServer) {
  ASSERT_FALSE(sktest::Pki().dir.empty());
  sktest::ScriptedPeer peer;
  peer.SetChunking(1);
  peer.SendLine("+OK ready").Expect("STLS").SendLine("+OK go ahead").StartTls();
  peer.Expect("USER joe").SendLine("+OK secret kept").Expect("QUIT").SendLine("+OK bye").Drop();
  UpgradingTalker t;
  t.after = {"USER joe", "QUIT"};
  ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return !t.got.empty(); }, 5000));
  t.SendLine("STLS", 1);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  ASSERT_TRUE(loop.RunUntil([&] { return t.closes == 1; }, 5000));
  EXPECT_TRUE(peer.Secured());
  EXPECT_EQ(peer.TlsError(), "");
  EXPECT_NE(t.secured.find("CN=pop.test"), std::string::npos) << t.secured;
  EXPECT_EQ(peer.Transcript(), "STLS\r\nUSER joe\r\nQUIT\r\n");
  EXPECT_EQ(t.got, (std::vector<std::string>{"+OK ready\r\n", "+OK go ahead\r\n", "+OK secret kept\r\n",
                                              "+OK bye\r\n"}));
  EXPECT_TRUE(t.CloseNotify());
}

// A certificate the client refuses ends the handshake: the peer says why,
// and fails when its script still expected something.
TEST_F(ScriptedPeerTest, ARefusedHandshakeIsReported) {
  ASSERT_FALSE(sktest::Pki().dir.empty());
  for (bool more : {false, true}) {
    SCOPED_TRACE(more ? "steps left" : "script ends with the upgrade");
    sktest::ScriptedPeer peer;
    peer.SendLine("+OK ready").Expect("STLS").SendLine("+OK go ahead").StartTls(sktest::Pki().expiredChain);
    if (more) peer.Expect("USER joe");
    UpgradingTalker t;
    ASSERT_TRUE(t.ConnectByName("127.0.0.1", peer.Port()));
    ASSERT_TRUE(loop.RunUntil([&] { return !t.got.empty(); }, 5000));
    t.SendLine("STLS", 1);
    ASSERT_TRUE(loop.RunUntil([&] { return t.closes == 1 && !peer.ConnectionOpen(); }, 5000));
    EXPECT_FALSE(peer.Secured());
    EXPECT_NE(peer.TlsError().find("TLS handshake failed: "), std::string::npos) << peer.TlsError();
    EXPECT_EQ(peer.Failure().empty(), !more) << peer.Failure();
    EXPECT_EQ(peer.Transcript(), "STLS\r\n");
  }
}

}  // namespace

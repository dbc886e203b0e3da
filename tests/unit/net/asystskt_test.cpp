#include "net/asystskt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "held_resolver.h"
#include "platform/eventloop.h"
#include "platform/hostlookup.h"
#include "platform/tick.h"
#include "loopback_fixture.h"
#include "support/files.h"
#include "support/scripted_peer.h"

namespace {

using sktest::ReadFile;

using platform::EventLoop;

struct Event {
  std::string what;  // "line", "sent", "buffer", "connect"
  std::string text;
  uint32_t code;
  int error;
  int bytes;
};

// A client that records every completion and can re-queue line requests.
class Client : public CAsyncClientSocket {
 public:
  std::vector<Event> events;
  char buffers[8][256] = {};
  int nextBuffer = 0;
  int requeue = 0;  // line requests still to queue from OnLineReceived
  std::vector<std::string> lines;

  void OnConnect(int error) override { events.push_back({"connect", "", 0, error, 0}); }
  void OnClose(int error) override { events.push_back({"close", "", 0, error, 0}); }
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
    events.push_back({"line", std::string(buffer, static_cast<size_t>(length)), code, error, length});
    // The length counts the bytes before the zero written after them.
    EXPECT_EQ(buffer[length], '\0');
    if (error == 0) lines.emplace_back(buffer, static_cast<size_t>(length));
    if (error == 0 && requeue > 0) {
      --requeue;
      ReceiveLine(buffer, 256, code + 1);
    }
  }
  void OnLineSent(const char* text, int bytes, uint32_t code, int error) override {
    events.push_back({"sent", text, code, error, bytes});
  }
  void OnBufferSent(const void*, int bytes, uint32_t code, int error) override {
    events.push_back({"buffer", "", code, error, bytes});
  }
  char* NextBuffer() { return buffers[nextBuffer++ % 8]; }
  int Count(const std::string& what) const {
    int n = 0;
    for (auto& e : events) n += (e.what == what);
    return n;
  }
};

using sktest::HeldResolver;
using sktest::kThreadWaitMs;

// Every socket test runs on a manual clock: the pauses of the scripted
// peers, the receive slices and the time-outs pass as soon as the loop has
// nothing else to do, instead of in real time.
class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
  }
  void TearDown() override {
    platform::HostLookup::SetResolver(nullptr);
    CloseSocketLog();
  }
  // Connects c to the peer and runs until connected.
  void Connect(Client& c, sktest::ScriptedPeer& peer) {
    ASSERT_TRUE(c.CreateSocket());
    ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
    ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
    ASSERT_EQ(c.events[0].error, 0);
  }
  // Made before the loop and the sockets, gone after them.
  platform::ManualClock clock;
  EventLoop loop;
};

TEST_F(StreamSocketTest, LinesArriveWholeOrInPiecesByTheRequestLimit) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> want;
  };
  std::string l251(251, 'a'), l300(300, 'b');
  const Case cases[] = {
      {"251 characters fit a 256-byte request", l251 + "\r\n", {l251 + "\r\n"}},
      {"300 characters arrive as 253 + 47", l300 + "\r\n", {std::string(253, 'b'), std::string(47, 'b') + "\r\n"}},
      {"a lone LF or CR does not end a line", "a\nb\rc\r\n", {"a\nb\rc\r\n"}},
      {"empty line", "\r\n", {"\r\n"}},
      {"CR CR LF", "x\r\r\n", {"x\r\r\n"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sktest::ScriptedPeer peer;
    peer.Send(tc.sent).Silence();
    Client c;
    Connect(c, peer);
    c.requeue = static_cast<int>(tc.want.size()) - 1;
    c.ReceiveLine(c.NextBuffer(), 256, 7);
    ASSERT_TRUE(loop.RunUntil([&] { return c.lines.size() >= tc.want.size(); }, 5000));
    EXPECT_EQ(c.lines, tc.want);
    EXPECT_EQ(c.BytesReceived(), tc.sent.size());
  }
}

TEST_F(StreamSocketTest, SplitDeliveryGivesTheSameLines) {
  // The same stream byte by byte, in 3-byte pieces with pauses, and with the
  // terminator split across two reads.
  const std::string stream = "+OK first\r\nsecond line\r\n" + std::string(300, 'z') + "\r\nlast\r\n";
  const std::vector<std::string> want = {"+OK first\r\n", "second line\r\n", std::string(253, 'z'),
                                         std::string(47, 'z') + "\r\n", "last\r\n"};
  for (size_t chunk : {size_t(1), size_t(3), size_t(0)}) {
    SCOPED_TRACE(chunk);
    sktest::ScriptedPeer peer;
    peer.SetChunking(chunk, chunk == 3 ? 2 : 0);
    if (chunk == 0)
      peer.Send("+OK first\r").Pause(50).Send("\nsecond line\r\n" + std::string(300, 'z') + "\r\nlast\r\n").Silence();
    else
      peer.Send(stream).Silence();
    Client c;
    Connect(c, peer);
    c.requeue = static_cast<int>(want.size()) - 1;
    c.ReceiveLine(c.NextBuffer(), 256, 100);
    ASSERT_TRUE(loop.RunUntil([&] { return c.lines.size() >= want.size(); }, 10000));
    EXPECT_EQ(c.lines, want);
    // Codes come back untouched, one per request.
    for (size_t i = 0; i < c.events.size() - 1; ++i) EXPECT_EQ(c.events[i + 1].code, 100 + i);
  }
}

TEST_F(StreamSocketTest, RequestsQueuedBeforeDataAndTogether) {
  sktest::ScriptedPeer peer;
  peer.Pause(100).Send("one\r\ntwo\r\n").Silence();
  Client c;
  ASSERT_TRUE(c.CreateSocket());
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
  // Queued while the connect is still under way: they wait for the data.
  c.ReceiveLine(c.NextBuffer(), 256, 1);
  c.ReceiveLine(c.NextBuffer(), 256, 2);
  EXPECT_EQ(c.ReceiveQueueLength(), 2u);
  ASSERT_TRUE(loop.RunUntil([&] { return c.lines.size() == 2; }, 5000));
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one\r\n", "two\r\n"}));
  EXPECT_EQ(c.events[1].code, 1u);
  EXPECT_EQ(c.events[2].code, 2u);
}

TEST_F(StreamSocketTest, ManyLinesInOneBurstNeedNoTicks) {
  // Every completion queues the next request from inside the callback, so
  // the queue loop re-enters itself until the stack guard stops it; the rest
  // must go on by itself on the next loop turns, without TickAllSockets.
  std::string stream;
  const int kLines = 5000;
  for (int i = 0; i < kLines; ++i) stream += "line " + std::to_string(i) + "\r\n";
  sktest::ScriptedPeer peer;
  peer.Send(stream).Silence();
  Client c;
  Connect(c, peer);
  c.requeue = kLines - 1;
  c.ReceiveLine(c.NextBuffer(), 256, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return c.lines.size() == size_t(kLines); }, 10000)) << c.lines.size();
  EXPECT_EQ(c.lines.back(), "line 4999\r\n");
}

TEST_F(StreamSocketTest, ASliceThatEndsWithWorkLeftResumesOnTheNextTurn) {
  // Slow callbacks use up the 250 ms slice with lines still waiting; the
  // rest must come on the following loop turns (no TickAllSockets here),
  // and the loop must get its turn in between. Each callback takes 40 ms of
  // the clock.
  struct Slow : Client {
    platform::ManualClock* clock;
    void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
      clock->Advance(40);
      Client::OnLineReceived(buffer, length, code, error);
    }
  };
  std::string stream;
  for (int i = 0; i < 12; ++i) stream.append("l").append(std::to_string(i)).append("\r\n");
  sktest::ScriptedPeer peer;
  peer.Send(stream).Silence();
  Slow c;
  c.clock = &clock;
  Connect(c, peer);
  int owner;
  std::vector<size_t> seenAtTimer;
  loop.SetTimer(&owner, 1, 5, [&] { seenAtTimer.push_back(c.lines.size()); });
  c.requeue = 11;
  c.ReceiveLine(c.NextBuffer(), 256, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return c.lines.size() == 12; }, 5000));
  loop.KillTimers(&owner);
  bool servedMidway = false;
  for (size_t n : seenAtTimer) servedMidway |= (n > 0 && n < 12);
  EXPECT_TRUE(servedMidway);
}

TEST_F(StreamSocketTest, StackGuardDefersNestedWorkToTheNextTurn) {
  // With no room at all, a reply queued from a completion callback cannot
  // run nested; it goes out on the next loop turn by itself.
  SetStackAllowance(1);
  struct Replier : Client {
    int sendNotes = 0;
    void OnSend(int error) override {
      ++sendNotes;
      Client::OnSend(error);
    }
    void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
      Client::OnLineReceived(buffer, length, code, error);
      if (!error) SendLine("REPLY", 1);
    }
  };
  sktest::ScriptedPeer peer;
  peer.Pause(100).SendLine("ASK").Expect("REPLY").Silence();
  Replier c;
  Connect(c, peer);
  // The write notification of the connect is spent first.
  ASSERT_TRUE(loop.RunUntil([&] { return c.sendNotes > 0; }, 5000));
  c.ReceiveLine(c.NextBuffer(), 256, 0);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  EXPECT_EQ(c.Count("sent"), 1);
  SetStackAllowance(16384);
}

TEST_F(StreamSocketTest, LineSendOverManyNotificationsSendsEveryByteOnce) {
  sktest::ScriptedPeer peer;
  // The peer reads nothing for a while, so the kernel buffers fill and the
  // line has to wait for several write notifications.
  std::string text;
  for (int i = 0; text.size() < 600000; ++i) text += static_cast<char>('A' + i % 26);
  peer.Pause(300).Expect(text).Silence();
  Client c;
  ASSERT_TRUE(c.CreateSocket());
  int small = 4096;
  setsockopt(c.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  c.SendLine(text.c_str(), 9);
  EXPECT_EQ(c.Count("sent"), 0);  // cannot have gone out at once
  ASSERT_TRUE(peer.RunUntilDone(20000)) << peer.Failure();
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("sent") == 1; }, 5000));
  EXPECT_EQ(peer.Transcript(), text + "\r\n");
  EXPECT_EQ(c.BytesSent(), text.size() + 2);
  EXPECT_EQ(c.events.back().bytes, static_cast<int>(text.size() + 2));
  EXPECT_EQ(c.events.back().error, 0);
  EXPECT_EQ(c.events.back().code, 9u);
}

TEST_F(StreamSocketTest, BatchedLinesAndBuffersKeepTheirOrder) {
  sktest::ScriptedPeer peer;
  peer.ExpectUntil(".").Silence();
  Client c;
  Connect(c, peer);
  std::string big(5000, 'q');
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("line " + std::to_string(i) + std::string(i * 7, '-'));
  std::string want;
  c.BeginSendBatch();
  for (auto& t : texts) {
    c.SendLine(t.c_str(), 1);
    want += t + "\r\n";
  }
  c.SendBuffer(big.data(), static_cast<int>(big.size()), 2);
  want += big;
  c.SendLine("\r\n.", 3);
  want += "\r\n.\r\n";
  c.EndSendBatch();
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  EXPECT_EQ(peer.Transcript(), want);
  EXPECT_EQ(c.BytesSent(), want.size());
}

TEST_F(StreamSocketTest, CloseFailsReceiveRequestsFirstWith10054) {
  sktest::ScriptedPeer peer;
  peer.Silence();  // reads nothing: the big buffer stays queued
  Client c;
  ASSERT_TRUE(c.CreateSocket());
  int small = 4096;
  setsockopt(c.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  std::string big(4 << 20, 'x');
  c.SendBuffer(big.data(), static_cast<int>(big.size()), 30);
  c.ReceiveLine(c.NextBuffer(), 256, 10);
  c.ReceiveLine(c.NextBuffer(), 256, 11);
  loop.RunOnce(20);
  ASSERT_EQ(c.SendQueueLength(), 1u);
  ASSERT_EQ(c.ReceiveQueueLength(), 2u);
  c.Close();
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[1].what, "line");
  EXPECT_EQ(c.events[1].code, 10u);
  EXPECT_EQ(c.events[2].what, "line");
  EXPECT_EQ(c.events[2].code, 11u);
  EXPECT_EQ(c.events[3].what, "buffer");
  EXPECT_EQ(c.events[3].code, 30u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(c.events[i].error, 10054);
  EXPECT_EQ(c.SendQueueLength() + c.ReceiveQueueLength(), 0u);
  EXPECT_EQ(c.Handle(), platform::AsyncSocket::kInvalid);
  uint32_t sent = c.BytesSent();
  EXPECT_GT(sent, 0u);
  c.Close();  // a second close does nothing
  EXPECT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.BytesSent(), sent);
}

TEST_F(StreamSocketTest, WritesToAResetConnectionFailTheSendRequests) {
  // A raw listener that resets the connection as soon as it is accepted.
  uint16_t port = 0;
  int lfd = sktest::ListenOnLoopback(&port);
  ASSERT_GE(lfd, 0);
  Client c;
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", port));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  int fd = accept(lfd, nullptr, nullptr);
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  close(lfd);
  loop.RunUntil([&] { return c.Count("close") > 0; }, 2000);
  uint32_t before = c.BytesSent();
  // Each line ends its own batch, and that final write is what fails.
  c.SendLine("first", 1);
  c.SendLine("second", 2);
  c.SendBuffer("third", 5, 3);
  ASSERT_EQ(c.Count("sent") + c.Count("buffer"), 3);
  for (auto& e : c.events)
    if (e.what == "sent" || e.what == "buffer") {
      EXPECT_NE(e.error, 0) << e.what << e.code;
    }
  EXPECT_EQ(c.BytesSent(), before);
  EXPECT_EQ(c.SendQueueLength(), 0u);
}

TEST_F(StreamSocketTest, PeerCloseIsReportedOnceAfterTheData) {
  sktest::ScriptedPeer peer;
  peer.Send("bye\r\n").Drop();
  Client c;
  Connect(c, peer);
  c.ReceiveLine(c.NextBuffer(), 256, 1);
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("close") > 0; }, 5000));
  EXPECT_EQ(c.lines, std::vector<std::string>{"bye\r\n"});
  for (int i = 0; i < 5; ++i) loop.RunOnce(10);
  EXPECT_EQ(c.Count("close"), 1);
}

TEST_F(StreamSocketTest, DottedConnectStartsNoLookupAndNamesGoThroughTheResolver) {
  std::atomic<int> calls{0};
  platform::HostLookup::SetResolver([&](const std::string& name, std::vector<uint32_t>& out) {
    ++calls;
    if (name == "peer.test") {
      out.push_back(htonl(INADDR_LOOPBACK));
      return 0;
    }
    return 11001;
  });
  sktest::ScriptedPeer peer;
  peer.SendLine("hello").Silence();
  {
    Client c;
    ASSERT_TRUE(c.CreateSocket());
    ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
    EXPECT_EQ(platform::HostLookup::Outstanding(), 0u);
    ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
    EXPECT_EQ(c.events[0].error, 0);
    EXPECT_EQ(calls.load(), 0);
  }
  {
    Client c;
    ASSERT_TRUE(c.CreateSocket());
    ASSERT_TRUE(c.ConnectByName("nowhere.test", 25));
    ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, kThreadWaitMs));
    EXPECT_EQ(c.events[0].error, 11001) << c.events[0].what;
    EXPECT_EQ(calls.load(), 1);
    // The same object connects again after the failure, by name this time.
    sktest::ScriptedPeer second;
    second.SendLine("hello").Silence();
    ASSERT_TRUE(c.ConnectByName("peer.test", second.Port()));
    ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 1; }, kThreadWaitMs));
    EXPECT_EQ(c.events[1].error, 0);
    c.ReceiveLine(c.NextBuffer(), 256, 1);
    ASSERT_TRUE(loop.RunUntil([&] { return !c.lines.empty(); }, 5000))
        << c.events.size() << " " << c.events.back().what << c.events.back().error << " " << second.Connections();
    EXPECT_EQ(c.lines[0], "hello\r\n");
  }
}

TEST_F(StreamSocketTest, RefusedConnectThenSuccessOnTheSameObject) {
  Client c;
  ASSERT_TRUE(c.CreateSocket());
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", sktest::ScriptedPeer::UnusedPort()));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  EXPECT_EQ(c.events[0].error, 10061);
  sktest::ScriptedPeer peer;
  peer.SendLine("+OK").Expect("QUIT").Silence();
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 1; }, 5000));
  EXPECT_EQ(c.events[1].error, 0);
  c.ReceiveLine(c.NextBuffer(), 256, 1);
  c.SendLine("QUIT", 2);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
  ASSERT_TRUE(loop.RunUntil([&] { return !c.lines.empty(); }, 5000));
  EXPECT_EQ(c.lines[0], "+OK\r\n");
}

TEST(SocketTimeout, IsWhatTheApplicationHandsInNeverASettingReadHere) {
  char dir[] = "/tmp/sktestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string ini = std::string(dir) + "/HOLLIBAR.INI";
  {
    std::ofstream f(ini);
    f << "[service net]\nSocket Timeout=7\n";
  }
  {
    // A configured application with the setting: the network layer does
    // not look at it; the default holds until the value is handed in.
    CInternetApp app;
    app.Configure("", std::string(dir) + "/skylark");
    CAsyncStreamSocket s, other;
    EXPECT_EQ(s.SocketTimeout(), 300);
    EXPECT_EQ(CAsyncStreamSocket::kDefaultTimeout, 300);
    // A socket's value is its own: nothing another socket is given reaches
    // it. 0 is no limit; a negative value is the default again.
    s.SetTimeout(7);
    EXPECT_EQ(s.SocketTimeout(), 7);
    EXPECT_EQ(other.SocketTimeout(), 300);
    s.SetTimeout(0);
    EXPECT_EQ(s.SocketTimeout(), 0);
    other.SetTimeout(9);
    EXPECT_EQ(s.SocketTimeout(), 0);
    s.SetTimeout(20);
    EXPECT_EQ(s.SocketTimeout(), 20);
    s.SetTimeout(-1);
    EXPECT_EQ(s.SocketTimeout(), 300);
    EXPECT_EQ(other.SocketTimeout(), 9);
    other.SetTimeout(-5);
    EXPECT_EQ(other.SocketTimeout(), 300);
  }
  // A socket made after all that starts on the default.
  EXPECT_EQ(CAsyncStreamSocket().SocketTimeout(), 300);
  std::filesystem::remove_all(dir);
}

// Drops the "file:line - " part of every heading, which names our source.
std::string WithoutSourcePlaces(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t eol = log.find("\r\n", at);
    if (eol == std::string::npos) eol = log.size();
    std::string line = log.substr(at, eol - at);
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && (line.find("Recv(") != std::string::npos || line.find("Send(") != std::string::npos))
      line = line.substr(dash + 3);
    out += line + "\n";
    at = eol + 2;
  }
  return out;
}

TEST_F(StreamSocketTest, SocketLogDumpsEveryTransfer) {
  char dir[] = "/tmp/sktestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/socket.log";
  ASSERT_TRUE(OpenSocketLog(path.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sktest::ScriptedPeer peer;
  peer.Send("0123456789abcdef").Pause(50).Send("220 X\r\n").Expect("PASS hunter2").Expect("USER bob").Silence();
  Client c;
  Connect(c, peer);
  c.SetLogging(true);
  char buf16[64], buf7[64];
  c.ReceiveLine(buf16, 17, 1);  // 16 bytes, no terminator within the limit
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("line") == 1; }, 5000));
  c.ReceiveLine(buf7, 64, 2);
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("line") == 2; }, 5000));
  c.SendSecretLine("PASS hunter2", 3);
  c.SendLine("USER bob", 4);
  ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();

  std::string log = ReadFile(path);
  const int fd = c.Handle();
  std::string want;
  auto heading = [&](const char* dir, int n) { return std::string(dir) + "(" + std::to_string(fd) + "," + std::to_string(n) + ")\n"; };
  want += heading("Recv", 16);
  want += "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n\n";
  want += heading("Recv", 7);
  want += "32 32 30 20 58 0d 0a                              220 X..         \n\n";
  // The secret shows as eight asterisks, and the heading counts what is
  // shown: the log tells nothing of the password's length.
  want += heading("Send", 15);
  want += "50 41 53 53 20 2a 2a 2a 2a 2a 2a 2a 2a 0d 0a      PASS ********.. \n\n";
  want += heading("Send", 10);
  want += "55 53 45 52 20 62 6f 62 0d 0a                     USER bob..      \n\n";
  EXPECT_EQ(WithoutSourcePlaces(log), want);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // Every dump line is 66 characters before its CR LF; headings name our file.
  EXPECT_NE(log.find("asystskt.cpp:"), std::string::npos);
  std::istringstream lines(log);
  std::string l;
  int dumpLines = 0;
  while (std::getline(lines, l)) {
    if (l.empty() || l == "\r" || l.find(" - ") != std::string::npos) continue;
    EXPECT_EQ(l.size(), 67u) << l;  // 66 + the CR left by getline
    ++dumpLines;
  }
  EXPECT_EQ(dumpLines, 4);
  // The password still went out in the clear and was counted.
  EXPECT_EQ(peer.Transcript(), "PASS hunter2\r\nUSER bob\r\n");
  EXPECT_EQ(c.BytesSent(), 24u);

  // Logging off for the socket, or the log closed: nothing more is written.
  size_t before = log.size();
  c.SetLogging(false);
  c.SendLine("USER bob", 4);
  ASSERT_TRUE(loop.RunUntil([&] { return peer.Transcript().size() == 34; }, 5000));
  c.SetLogging(true);
  CloseSocketLog();
  c.SendLine("USER bob", 4);
  ASSERT_TRUE(loop.RunUntil([&] { return peer.Transcript().size() == 44; }, 5000));
  EXPECT_EQ(ReadFile(path).size(), before);
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(StreamSocketTest, ASecretLineLogsTheSameWhateverTheSecretsLength) {
  char dir[] = "/tmp/sktestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/socket.log";
  auto logOf = [&](const std::string& secret) {
    EXPECT_TRUE(OpenSocketLog(path.c_str()));
    auto [x, y] = CMemoryTransport::MakePair(1 << 20);
    Client c;
    EXPECT_TRUE(c.SwitchTransport(std::move(x)));
    c.SetLogging(true);
    c.SendSecretLine(("PASS " + secret).c_str(), 1);
    c.SendLine("STAT", 2);
    EXPECT_EQ(c.Count("sent"), 2);
    EXPECT_EQ(c.BytesSent(), secret.size() + 13);
    CloseSocketLog();
    return ReadFile(path);
  };
  const std::string shortest = logOf("x");
  EXPECT_NE(shortest.find("PASS ********.."), std::string::npos) << shortest;
  const std::vector<std::string> secrets = {"hunter2", "a much longer pass phrase", std::string(300, 'Q')};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret.size());
    EXPECT_EQ(logOf(secret), shortest);
  }
  // Longer than the send buffer, the secret leaves in two writes: each
  // shows the mask, and no byte of the secret reaches the log.
  const std::string huge = logOf(std::string(5000, 'Q'));
  EXPECT_EQ(huge.find('Q'), std::string::npos);
  EXPECT_EQ(huge.find("51 "), std::string::npos);
  EXPECT_NE(huge.find("STAT"), std::string::npos);
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(StreamSocketTest, SocketLogRefusesALink) {
  char dir[] = "/tmp/sktestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string target = std::string(dir) + "/target", link = std::string(dir) + "/log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OpenSocketLog(link.c_str()));
  EXPECT_FALSE(SocketLogOpen());
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink(link.c_str());
  rmdir(dir);
}

TEST_F(StreamSocketTest, RegistryTicksLiveSocketsInOrder) {
  struct Ticker : CAsyncBaseSocket {
    std::vector<int>* order;
    int id;
    void OnTick() override { order->push_back(id); }
  };
  size_t base = LiveSocketCount();
  std::vector<int> order;
  {
    Ticker a, b;
    a.order = b.order = &order;
    a.id = 1;
    b.id = 2;
    EXPECT_EQ(LiveSocketCount(), base + 2);
    TickAllSockets();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(LiveSocketCount(), base);
}

}  // namespace

namespace {

// A protocol object may end its own life in a completion callback (a
// session that deletes itself on its last reply or on an error); the socket
// must not touch itself afterwards.
TEST_F(StreamSocketTest, ASocketMayDeleteItselfInALineCallback) {
  struct SelfDeleting : Client {
    bool* gone;
    void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
      Client::OnLineReceived(buffer, length, code, error);
      *gone = true;
      delete this;
    }
  };
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "failed by Close" : "line received");
    sktest::ScriptedPeer peer;
    if (!byClose) peer.SendLine("bye");
    peer.Silence();
    bool gone = false;
    auto* c = new SelfDeleting;
    c->gone = &gone;
    ASSERT_TRUE(c->CreateSocket());
    ASSERT_TRUE(c->ConnectByName("127.0.0.1", peer.Port()));
    ASSERT_TRUE(loop.RunUntil([&] { return c->Count("connect") > 0; }, 5000));
    c->ReceiveLine(c->NextBuffer(), 256, 1);
    if (byClose) {
      c->ReceiveLine(c->NextBuffer(), 256, 2);
      c->Close();
    }
    ASSERT_TRUE(loop.RunUntil([&] { return gone; }, 5000));
    loop.RunOnce(10);
  }
}

}  // namespace

namespace {

// Close stops a client: a connect by name whose lookup is still running
// must not report a connect outcome afterwards, just as a connect under way
// does not.
TEST_F(StreamSocketTest, CloseDuringTheLookupEndsTheConnect) {
  HeldResolver held;
  platform::HostLookup::SetResolver(held.Resolver());
  sktest::ScriptedPeer peer;
  peer.Silence();
  Client c;
  ASSERT_TRUE(c.CreateSocket());
  ASSERT_TRUE(c.ConnectByName("late.test", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return held.Asked(); }, kThreadWaitMs));
  c.Close();
  EXPECT_EQ(platform::HostLookup::Outstanding(), 0u);
  held.Release();
  held.AwaitLateAnswer(loop);
  EXPECT_EQ(c.Count("connect"), 0);
  EXPECT_EQ(peer.Connections(), 0);
  // The object connects again afterwards.
  ASSERT_TRUE(c.ConnectByName("127.0.0.1", peer.Port()));
  ASSERT_TRUE(loop.RunUntil([&] { return c.Count("connect") > 0; }, 5000));
  EXPECT_EQ(c.events[0].error, 0);
}

}  // namespace

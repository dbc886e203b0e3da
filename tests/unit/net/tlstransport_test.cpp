// TLS under the stream socket: two sockets of ours, one the client and one
// an in-process server, over a real loopback connection and over an
// in-memory pair whose small capacity makes every handshake message and
// record wait for room. The protocol side must see the same lines as over
// plain text; certificate trouble must end the connection with its reason;
// nothing the peer sent before the handshake may be read as protected.
#include "net/tlstransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint.h"
#include "loopback_fixture.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "platform/wserrors.h"
#include "support/files.h"
#include "support/testpki.h"

namespace {

using sktest::ReadFile;

using platform::EventLoop;

using sktest::Endpoint;
using sktest::Event;
using sktest::Medium;
using sktest::Pki;

std::unique_ptr<CTlsTransport> ClientTls(const std::string& host = "pop.test", const std::string& ca = Pki().caFile,
                                         bool verify = true) {
  TlsOptions o;
  o.mode = TlsMode::kStartTls;
  o.verify = verify;
  o.caFile = ca;
  TlsFailure f;
  auto t = CTlsTransport::Client(o, host, &f);
  EXPECT_TRUE(t) << f.reason;
  return t;
}

std::unique_ptr<CTlsTransport> ServerTls(const std::string& chain = Pki().chain) {
  TlsFailure f;
  auto t = CTlsTransport::Server(chain, Pki().key, &f);
  EXPECT_TRUE(t) << f.reason;
  return t;
}

class TlsSockets : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Pki().dir.empty());
    SetStackAllowance(16384);
  }
  void TearDown() override {
    CloseSocketLog();
  }

  // a (the client) to b: a small kernel buffer on loopback, a 512-byte pair
  // in memory, so that handshake messages and records go in pieces.
  void Join(Endpoint& a, Endpoint& b) { sktest::JoinEndpoints(loop, GetParam(), a, b, 512, 4096, &wireA); }

  EventLoop loop;
  CMemoryTransport* wireA = nullptr;
};

TEST_P(TlsSockets, LinesAndLargeDataCrossBothWaysAndTheLogShowsPlainText) {
  std::string logPath = Pki().dir + "/socket-" + std::to_string(static_cast<int>(GetParam())) + ".log";
  ASSERT_TRUE(OpenSocketLog(logPath.c_str()));
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  a.SetLogging(true);
  ASSERT_TRUE(a.StartTls(ClientTls()));
  ASSERT_TRUE(b.StartTls(ServerTls()));
  // The client writes first: its write has to wait for the server's half
  // of the handshake (a write that needs a read).
  a.SendSecretLine("PASS sesame", 1);
  b.keepReading = true;
  b.Read(100);
  // Records larger than the socket's receive buffer can hold at once, many
  // lines to a record, and long lines in pieces.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + std::string(i % 300, 'x') + "\r\n";
  big += "END\r\n";
  ASSERT_TRUE(loop.RunUntil([&] { return b.lines.size() == 1; }, 10000)) << (b.Failed() ? b.Failed()->error : 0);
  EXPECT_EQ(b.lines[0], "PASS sesame\r\n");
  b.SendBuffer(big.data(), static_cast<int>(big.size()), 7);
  a.keepReading = true;
  a.Read(1000);
  ASSERT_TRUE(loop.RunUntil([&] { return !a.lines.empty() && a.lines.back() == "END\r\n"; }, 20000));
  EXPECT_TRUE(a.received == big);
  EXPECT_EQ(b.Count("buffer"), 1);
  EXPECT_EQ(a.BytesReceived(), big.size());
  EXPECT_EQ(a.BytesSent(), 13u);
  EXPECT_TRUE(a.Secured());
  EXPECT_TRUE(b.Secured());
  EXPECT_FALSE(a.TlsFailed());
  EXPECT_NE(a.secured.find("TLSv1.3"), std::string::npos) << a.secured;
  EXPECT_NE(a.secured.find("CN=pop.test"), std::string::npos) << a.secured;
  if (wireA) {
    // On the wire: neither the password nor the data in the clear.
    EXPECT_EQ(wireA->Written().find("sesame"), std::string::npos);
    EXPECT_EQ(wireA->Written().find("PASS"), std::string::npos);
  }
  CloseSocketLog();
  std::string log = ReadFile(logPath);
  // One line for the handshake, then the dumps of the plain text, the
  // password masked as always.
  EXPECT_NE(log.find(") " + a.secured + "\r\n\r\n"), std::string::npos);
  EXPECT_NE(log.find("- TLS("), std::string::npos);
  EXPECT_NE(log.find("PASS ********"), std::string::npos);
  EXPECT_EQ(log.find("sesame"), std::string::npos);
  EXPECT_NE(log.find("line 1x"), std::string::npos);
}

TEST_P(TlsSockets, CloseSendsCloseNotifyAndThePeerSeesTheEndOnce) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  ASSERT_TRUE(a.StartTls(ClientTls()));
  ASSERT_TRUE(b.StartTls(ServerTls()));
  b.SendLine("+OK hello", 1);
  a.Read(1);
  a.Read(2);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 1; }, 10000));
  b.Close();
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("close") > 0; }, 5000));
  for (int i = 0; i < 5; ++i) loop.RunOnce(0);
  EXPECT_EQ(a.Count("close"), 1);
  EXPECT_EQ(a.ReceiveQueueLength(), 1u);
  EXPECT_FALSE(a.TlsFailed());
  auto* tls = dynamic_cast<CTlsTransport*>(&a.Transport());
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->CloseNotifyReceived());
}

TEST_P(TlsSockets, BytesSentBeforeTheHandshakeAreDroppedNotRead) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  // The reply to the upgrade command and a command injected behind it, in
  // one write: the second is read ahead with the reply.
  b.SendOwnedBuffer("+OK begin TLS\r\n-ERR injected\r\n", 1);
  a.Read(1);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 1; }, 5000));
  // More of it arrives while the protocol decides: it waits in the
  // connection, unread.
  b.SendOwnedBuffer("+OK more injected\r\n", 2);
  for (int i = 0; i < 5; ++i) loop.RunOnce(10);
  size_t discarded = 0;
  ASSERT_TRUE(a.StartTls(ClientTls(), &discarded));
  EXPECT_EQ(discarded, 15u + 19u);
  ASSERT_TRUE(b.StartTls(ServerTls()));
  b.SendLine("+OK protected", 3);
  a.Read(2);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 2 || a.Failed(); }, 10000));
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[1], "+OK protected\r\n");
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsSockets, ::testing::Values(Medium::kLoopback, Medium::kMemory),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           return info.param == Medium::kLoopback ? "Loopback" : "Memory";
                         });

// ---------------------------------------------------------------------------
// Certificates

struct CertCase {
  const char* name;
  std::string host;
  std::string ca;
  std::string chain;
  bool verify;
  const char* brief;   // empty: accepted
  const char* reason;  // part of the log's reason
};

TEST(TlsCertificates, EachRefusalNamesItsReason) {
  ASSERT_FALSE(Pki().dir.empty());
  SetStackAllowance(16384);
  const std::vector<CertCase> cases = {
      {"good", "pop.test", Pki().caFile, Pki().chain, true, "", ""},
      {"by address", "127.0.0.1", Pki().caFile, Pki().chain, true, "", ""},
      {"expired", "pop.test", Pki().caFile, Pki().expiredChain, true, "certificate expired", "certificate has expired"},
      {"unknown issuer", "pop.test", Pki().otherCaFile, Pki().chain, true, "unknown issuer",
       "unable to get local issuer certificate"},
      {"system store", "pop.test", "", Pki().chain, true, "unknown issuer", "unable to get local issuer certificate"},
      {"name mismatch", "mail.example", Pki().caFile, Pki().chain, true, "name mismatch", "hostname mismatch"},
      {"address mismatch", "127.0.0.2", Pki().caFile, Pki().chain, true, "name mismatch", "IP address mismatch"},
      {"not checked", "mail.example", Pki().otherCaFile, Pki().expiredChain, false, "", ""},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Endpoint a, b;
    auto [x, y] = CMemoryTransport::MakePair(4096);
    ASSERT_TRUE(a.SwitchTransport(std::move(x)));
    ASSERT_TRUE(b.SwitchTransport(std::move(y)));
    ASSERT_TRUE(a.StartTls(ClientTls(c.host, c.ca, c.verify)));
    ASSERT_TRUE(b.StartTls(ServerTls(c.chain)));
    b.SendLine("+OK ready", 1);
    b.Read(5);
    a.Read(1);
    ASSERT_TRUE(loop.RunUntil([&] { return !a.events.empty(); }, 10000));
    const Event& e = a.events[0];
    TlsFailure why;
    if (!*c.brief) {
      EXPECT_EQ(e.error, 0);
      EXPECT_EQ(e.text, "+OK ready\r\n");
      EXPECT_FALSE(a.TlsFailed(&why)) << why.reason;
      continue;
    }
    EXPECT_EQ(e.what, "line");
    EXPECT_EQ(e.error, platform::WSAECONNABORTED);
    ASSERT_TRUE(a.TlsFailed(&why));
    EXPECT_EQ(why.brief, c.brief);
    EXPECT_NE(why.reason.find(c.reason), std::string::npos) << why.reason;
    EXPECT_FALSE(a.Secured());
    // The server is told and gives up too; a later send fails at once.
    ASSERT_TRUE(loop.RunUntil([&] { return b.Failed() != nullptr; }, 10000));
    a.SendLine("USER x", 2);
    ASSERT_EQ(a.Count("sent"), 1);
    EXPECT_EQ(a.events.back().error, platform::WSAECONNABORTED);
  }
}

TEST(TlsCertificates, AnUnreadableCaFileIsRefusedBeforeAnyConnection) {
  TlsOptions o;
  o.caFile = "/nonexistent/ca.pem";
  TlsFailure f;
  EXPECT_EQ(CTlsTransport::Client(o, "pop.test", &f), nullptr);
  EXPECT_EQ(f.brief, "CA file unreadable");
  EXPECT_NE(f.reason.find("/nonexistent/ca.pem"), std::string::npos);
  // Without a check nothing needs to be read.
  o.verify = false;
  EXPECT_NE(CTlsTransport::Client(o, "pop.test", &f), nullptr);
}

// ---------------------------------------------------------------------------
// Time-out and the transport by itself

TEST(TlsTimeout, ASilentPeerEndsTheHandshakeAfterTheSocketTimeOut) {
  ASSERT_FALSE(Pki().dir.empty());
  // The time-out passes on a manual clock, as soon as the loop has nothing
  // else to do.
  platform::ManualClock clock;
  EventLoop loop;
  SetStackAllowance(16384);
  uint16_t port = 0;
  int lfd = sktest::ListenOnLoopback(&port);
  ASSERT_GE(lfd, 0);
  Endpoint a;
  a.SetTimeout(1);
  TlsOptions o;
  o.mode = TlsMode::kImplicit;
  o.caFile = Pki().caFile;
  a.SetTls(o);
  ASSERT_TRUE(a.CreateSocket());
  ASSERT_TRUE(a.ConnectByName("127.0.0.1", port));
  // The peer accepts and never says a word.
  int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("connect") > 0; }, 5000));
  EXPECT_EQ(a.events[0].error, 0);
  a.Read(1);
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("line") > 0; }, 5000));
  EXPECT_EQ(a.events.back().error, platform::WSAETIMEDOUT);
  EXPECT_FALSE(a.Secured());
  // The ClientHello went out: the wait was for the peer's half.
  char hello[8];
  EXPECT_GT(recv(fd, hello, sizeof hello, MSG_DONTWAIT), 0);
  EXPECT_EQ(hello[0], 0x16);  // a handshake record
  close(fd);
  close(lfd);
}

// Runs both handshakes to their end by hand, the transports' own reads and
// writes moving the bytes through a memory pair with no sockets attached.
void Handshake(CTlsTransport& c, CTlsTransport& s) {
  char none[1];
  for (int i = 0; i < 50 && !(c.Secured() && s.Secured()); ++i) {
    c.Read(none, 0);
    s.Read(none, 0);
  }
  ASSERT_TRUE(c.Secured() && s.Secured());
}

TEST(TlsTransport, DecryptedBytesHeldBackShowAsBufferedInput) {
  ASSERT_FALSE(Pki().dir.empty());
  EventLoop loop;
  auto [x, y] = CMemoryTransport::MakePair(1 << 20);
  CMemoryTransport* wire = x.get();
  auto c = ClientTls();
  auto s = ServerTls();
  c->Stack(std::move(x));
  s->Stack(std::move(y));
  ASSERT_NO_FATAL_FAILURE(Handshake(*c, *s));
  char buf[64];
  // Nothing is there yet: the read waits for the connection.
  EXPECT_EQ(c->Read(buf, sizeof buf), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  EXPECT_EQ(c->Blocked(), CByteTransport::Wait::kReadable);
  EXPECT_FALSE(c->HasBufferedInput());

  std::string data;
  for (int i = 0; i < 100; ++i) data += "0123456789";
  ASSERT_EQ(s->Write(data.data(), static_cast<int>(data.size())), 1000);
  ASSERT_EQ(s->Write("tail", 4), 4);
  // A read too small for what came: the rest is held where no poller sees
  // it, and the connection itself has nothing more to announce.
  std::string got;
  ASSERT_EQ(c->Read(buf, 10), 10);
  got.append(buf, 10);
  EXPECT_TRUE(c->HasBufferedInput());
  while (c->HasBufferedInput()) {
    int n = c->Read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, data + "tail");
  EXPECT_EQ(c->Read(buf, sizeof buf), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  EXPECT_FALSE(c->HasBufferedInput());
  EXPECT_EQ(wire->Written().find("0123456789"), std::string::npos);
}

TEST(TlsTransport, AWriteWithoutRoomWaitsAndGoesOnFromWhereItStood) {
  ASSERT_FALSE(Pki().dir.empty());
  EventLoop loop;
  auto [x, y] = CMemoryTransport::MakePair(1024);
  auto c = ClientTls();
  auto s = ServerTls();
  c->Stack(std::move(x));
  s->Stack(std::move(y));
  ASSERT_NO_FATAL_FAILURE(Handshake(*c, *s));
  std::string data(10000, 'q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  size_t at = 0;
  std::string got;
  char buf[4096];
  int blocked = 0;
  while (got.size() < data.size()) {
    if (at < data.size()) {
      int n = c->Write(data.data() + at, static_cast<int>(data.size() - at));
      if (n < 0) {
        ASSERT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
        EXPECT_EQ(c->Blocked(), CByteTransport::Wait::kWritable);
        ++blocked;
      } else {
        at += static_cast<size_t>(n);
      }
    }
    int r = s->Read(buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_GT(blocked, 0);
  EXPECT_TRUE(got == data);
}

TEST(TlsTransport, ShutDownSendsCloseNotify) {
  ASSERT_FALSE(Pki().dir.empty());
  EventLoop loop;
  auto [x, y] = CMemoryTransport::MakePair(1 << 16);
  auto c = ClientTls();
  auto s = ServerTls();
  c->Stack(std::move(x));
  s->Stack(std::move(y));
  ASSERT_NO_FATAL_FAILURE(Handshake(*c, *s));
  ASSERT_EQ(s->Write("bye\r\n", 5), 5);
  EXPECT_TRUE(s->ShutDown());
  EXPECT_FALSE(s->IsOpen());
  char buf[16];
  ASSERT_EQ(c->Read(buf, sizeof buf), 5);
  EXPECT_EQ(c->Read(buf, sizeof buf), 0);
  EXPECT_TRUE(c->CloseNotifyReceived());
  EXPECT_TRUE(c->Failure().empty());
}

}  // namespace

// The stream socket over its byte transports: the same conversations over a
// real loopback connection and over an in-memory pair must look the same to
// the protocol; a transport switched on in the middle of a connection
// (the place TLS goes) gets only bytes nobody has read ahead; and a layer
// that must write while reading, or holds bytes the poller cannot see, is
// served without a notification that would never come.
#include "net/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "endpoint.h"
#include "loopback_fixture.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/wserrors.h"

namespace {

using platform::EventLoop;

using sktest::Endpoint;
using sktest::Event;
using sktest::Medium;


class BothMedia : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
  }

  // Connects a (the client) to b over the medium. Small send buffers on
  // loopback, and a 64 KiB pair in memory, so that large sends have to wait
  // for the peer to read.
  void Join(Endpoint& a, Endpoint& b) { sktest::JoinEndpoints(loop, GetParam(), a, b, 65536, 8192, &wireA); }

  EventLoop loop;
  CMemoryTransport* wireA = nullptr;  // a's end of the memory pair
};

TEST_P(BothMedia, LinesArriveWithTheirLengthsInPiecesAndAcrossReads) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  b.lineSize = 16;  // pieces of 13 bytes
  b.keepReading = true;
  b.Read(100);
  a.SendOwnedBuffer(std::string("one\0two\r\n", 9), 1);
  a.SendLine("a line longer than thirteen", 2);
  a.SendOwnedBuffer("split\r", 3);
  // The CR of a terminator in one read, its LF in the next.
  const uint32_t before = 9 + 29 + 6;
  ASSERT_TRUE(loop.RunUntil([&] { return b.BytesReceived() == before; }, 5000));
  EXPECT_EQ(b.lines.size(), 4u);
  a.SendOwnedBuffer("\nlast\r\n", 4);
  ASSERT_TRUE(loop.RunUntil([&] { return b.lines.size() == 6; }, 5000));
  const std::vector<std::string> want = {
      std::string("one\0two\r\n", 9), "a line longer", " than thirtee", "n\r\n", "split\r\n", "last\r\n"};
  EXPECT_EQ(b.lines, want);
  EXPECT_EQ(b.events[0].bytes, 9);
  // Codes come back untouched, one per request.
  for (size_t i = 0; i < b.events.size(); ++i) EXPECT_EQ(b.events[i].code, 100 + i);
  EXPECT_EQ(a.BytesSent(), before + 7);
  EXPECT_EQ(b.BytesReceived(), before + 7);
}

TEST_P(BothMedia, ALineToSendIsTheSocketsOwnCopy) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  // A large buffer first, so the line cannot go out before the peer reads.
  std::string big;
  while (big.size() < (1u << 20)) big += std::string(62, static_cast<char>('a' + big.size() % 26)) + "\r\n";
  a.SendBuffer(big.data(), static_cast<int>(big.size()), 1);
  {
    char text[] = "USER somebody";
    a.SendLine(text, 2);
    std::memset(text, 'X', sizeof text - 1);
    std::string more = "NOOP";
    a.SendLine(more.c_str(), 3);
    more.assign(200, 'Y');
  }
  ASSERT_EQ(a.SendQueueLength(), 3u) << "the lines went out before the peer read";
  b.keepReading = true;
  b.Read();
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("sent") == 2; }, 20000));
  ASSERT_TRUE(loop.RunUntil([&] { return b.received.size() == big.size() + 21; }, 5000));
  EXPECT_TRUE(b.received == big + "USER somebody\r\nNOOP\r\n");
  ASSERT_EQ(a.events.size(), 3u);
  EXPECT_EQ(a.events[0].what, "buffer");
  EXPECT_EQ(a.events[0].bytes, static_cast<int>(big.size()));
  EXPECT_EQ(a.events[1].text, "USER somebody");
  EXPECT_EQ(a.events[1].bytes, 15);
  EXPECT_EQ(a.events[2].text, "NOOP");
  EXPECT_EQ(a.BytesSent(), big.size() + 21);
}

TEST_P(BothMedia, ThePeersCloseComesOnceAfterItsDataAndCloseFailsWhatIsQueued) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  a.Read(1);
  a.Read(2);
  b.Read(7);
  b.SendLine("bye", 9);
  ASSERT_EQ(b.Count("sent"), 1);
  b.Close();
  // b's own request fails at once; b hears no close of its own.
  ASSERT_EQ(b.Count("line"), 1);
  EXPECT_EQ(b.events.back().error, 10054);
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("close") > 0; }, 5000));
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0].what, "line");
  EXPECT_EQ(a.events[0].text, "bye\r\n");
  EXPECT_EQ(a.events[1].what, "close");
  EXPECT_EQ(a.events[1].error, 0);
  // The close is not repeated, and the second request waits until Close.
  for (int turn = 0; turn < 5; ++turn) loop.RunOnce(0);
  EXPECT_EQ(a.Count("close"), 1);
  EXPECT_EQ(a.ReceiveQueueLength(), 1u);
  a.Close();
  ASSERT_EQ(a.events.size(), 3u);
  EXPECT_EQ(a.events[2].code, 2u);
  EXPECT_EQ(a.events[2].error, 10054);
  a.Close();
  EXPECT_EQ(a.events.size(), 3u);
  EXPECT_EQ(b.Count("close"), 0);
}

// A layer over the transport it was switched on over, passing everything
// through; the layers below change what they are about.
class PassLayer : public CByteTransport {
 public:
  int Read(void* buffer, int length) override { return lower_->Read(buffer, length); }
  int Write(const void* data, int length) override { return lower_->Write(data, length); }
  bool ShutDown() override { return lower_->ShutDown(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
};

// A layer that changes every byte (as TLS would, statelessly): what crosses
// the wire differs from what the protocol sends and reads.
class XorLayer : public PassLayer {
 public:
  int Read(void* buffer, int length) override {
    int n = lower_->Read(buffer, length);
    for (int i = 0; i < n; ++i) static_cast<char*>(buffer)[i] ^= 0x5a;
    return n;
  }
  int Write(const void* data, int length) override {
    std::string coded(static_cast<const char*>(data), static_cast<size_t>(length));
    for (char& c : coded) c ^= 0x5a;
    return lower_->Write(coded.data(), length);
  }
};

TEST_P(BothMedia, ASwitchTakesOnlyBytesNobodyReadAhead) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a, b));
  // The peer's reply and one more line in the same write: the second is
  // read ahead with the reply, so switching now would treat plain bytes as
  // protected ones.
  b.SendOwnedBuffer("+OK go ahead\r\nEXTRA\r\n", 1);
  a.Read(1);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 1; }, 5000));
  EXPECT_EQ(a.lines[0], "+OK go ahead\r\n");
  CByteTransport* before = &a.Transport();
  EXPECT_FALSE(a.SwitchTransport(std::make_unique<XorLayer>()));
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEINVAL);
  EXPECT_EQ(&a.Transport(), before);
  a.Read(2);
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[1], "EXTRA\r\n");

  // Everything read ahead has been taken: the switch goes through, on both
  // sides, and the conversation goes on through the layer.
  b.SendLine("+OK again", 2);
  a.Read(3);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 3; }, 5000));
  ASSERT_TRUE(a.SwitchTransport(std::make_unique<XorLayer>()));
  ASSERT_TRUE(b.SwitchTransport(std::make_unique<XorLayer>()));
  EXPECT_EQ(a.Transport().Lower(), before);
  b.keepReading = true;
  b.Read(10);
  a.SendLine("AUTH secret", 4);
  b.SendLine("+OK protected", 5);
  a.Read(4);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 4 && b.lines.size() == 1; }, 5000));
  EXPECT_EQ(a.lines[3], "+OK protected\r\n");
  EXPECT_EQ(b.lines[0], "AUTH secret\r\n");
  if (wireA) {
    std::string coded = "AUTH secret\r\n";
    for (char& c : coded) c ^= 0x5a;
    EXPECT_EQ(wireA->Written(), coded);
  }
}

INSTANTIATE_TEST_SUITE_P(StreamSocket, BothMedia, ::testing::Values(Medium::kLoopback, Medium::kMemory),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           return info.param == Medium::kLoopback ? "Loopback" : "Memory";
                         });

// ---------------------------------------------------------------------------
// Memory pair and layer tests

class MemoryPair : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
  }
  // Joins a and b through a memory pair, with layer switched on over a's end.
  void JoinLayered(Endpoint& a, std::unique_ptr<CByteTransport> layer, Endpoint& b, size_t capacity = 65536) {
    auto [x, y] = CMemoryTransport::MakePair(capacity);
    ASSERT_TRUE(a.SwitchTransport(std::move(x)));
    ASSERT_TRUE(a.SwitchTransport(std::move(layer)));
    ASSERT_TRUE(b.SwitchTransport(std::move(y)));
  }
  EventLoop loop;
};

// A bare platform socket as the sink, to see the notifications themselves.
struct Sink : platform::AsyncSocket {
  int reads = 0, writes = 0, closes = 0;
  void OnReceive(int) override { ++reads; }
  void OnSend(int) override { ++writes; }
  void OnClose(int) override { ++closes; }
};

TEST_F(MemoryPair, NotifiesAsThePlatformSocketDoes) {
  auto [x, y] = CMemoryTransport::MakePair(8);
  Sink sx, sy;
  x->Attach(&sx);
  y->Attach(&sy);
  auto turns = [&](int n) {
    for (int i = 0; i < n; ++i) loop.RunOnce(0);
  };
  turns(3);
  // The write notification comes once, at attach.
  EXPECT_EQ(sx.writes, 1);
  EXPECT_EQ(sy.writes, 1);
  EXPECT_EQ(sx.reads + sy.reads, 0);

  // Data waiting is announced once, and not again until the end reads.
  EXPECT_EQ(y->Write("abc", 3), 3);
  EXPECT_EQ(y->Write("def", 3), 3);
  turns(3);
  EXPECT_EQ(sx.reads, 1);
  char buf[16];
  EXPECT_EQ(x->Read(buf, 2), 2);
  turns(3);
  EXPECT_EQ(sx.reads, 2);  // bytes were left
  EXPECT_EQ(x->Read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  turns(3);
  EXPECT_EQ(sx.reads, 2);  // nothing left
  EXPECT_EQ(x->Read(buf, sizeof buf), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);

  // A write that meets a full peer is told when there is room again, once.
  EXPECT_EQ(y->Write("0123456789", 10), 8);
  EXPECT_EQ(y->Write("89", 2), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  turns(3);
  EXPECT_EQ(sy.writes, 1);
  EXPECT_EQ(x->Read(buf, 4), 4);
  turns(3);
  EXPECT_EQ(sy.writes, 2);
  EXPECT_EQ(x->Read(buf, 8), 4);
  turns(3);
  EXPECT_EQ(sy.writes, 2);

  // The close comes once, after the bytes before it have been read.
  EXPECT_EQ(y->Write("zz", 2), 2);
  EXPECT_TRUE(y->ShutDown());
  EXPECT_FALSE(y->IsOpen());
  turns(3);
  EXPECT_EQ(sx.closes, 0);
  EXPECT_EQ(x->Read(buf, sizeof buf), 2);
  EXPECT_EQ(x->Read(buf, sizeof buf), 0);
  turns(3);
  EXPECT_EQ(sx.closes, 1);
  turns(3);
  EXPECT_EQ(sx.closes, 1);
  EXPECT_EQ(sy.closes, 0);
  EXPECT_EQ(x->Write("q", 1), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAECONNRESET);
}

TEST_F(MemoryPair, ASwitchWaitsForBytesStillToBeSent) {
  auto [x, y] = CMemoryTransport::MakePair(4);
  Endpoint a, b;
  ASSERT_TRUE(a.SwitchTransport(std::move(x)));
  ASSERT_TRUE(b.SwitchTransport(std::move(y)));
  a.SendLine("STARTTLS", 1);
  // 4 of the 10 bytes went; the rest waits in the send buffer and must not
  // go through the new transport.
  ASSERT_EQ(a.BytesSent(), 4u);
  EXPECT_FALSE(a.SwitchTransport(std::make_unique<XorLayer>()));
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEINVAL);
  b.keepReading = true;
  b.Read();
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("sent") == 1 && b.lines.size() == 1; }, 5000));
  EXPECT_EQ(b.lines[0], "STARTTLS\r\n");
  EXPECT_TRUE(a.SwitchTransport(std::make_unique<XorLayer>()));
}

// A layer that has to send something of its own before it can read (a TLS
// handshake message): its read reports that it waits for room to write.
class WriteFirstLayer : public PassLayer {
 public:
  int Read(void* buffer, int length) override {
    if (!helloSent_) {
      if (lower_->Write("H", 1) < 0) {
        blocked_ = Wait::kWritable;
        return -1;
      }
      helloSent_ = true;
    }
    int n = lower_->Read(buffer, length);
    if (n < 0) blocked_ = Wait::kReadable;
    return n;
  }
  Wait Blocked() const override { return blocked_; }

 private:
  bool helloSent_ = false;
  Wait blocked_ = Wait::kNone;
};

TEST_F(MemoryPair, AReadThatMustWriteFirstGoesOnWhenThereIsRoom) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(JoinLayered(a, std::make_unique<WriteFirstLayer>(), b, 8));
  // b reads nothing yet: these eight bytes fill its side.
  a.SendOwnedBuffer("12345678", 1);
  ASSERT_EQ(a.Count("buffer"), 1);
  a.Read(2);
  b.SendLine("hello", 3);
  // The data is there, but the layer's own byte has no room to go.
  loop.RunOnce(0);
  loop.RunOnce(0);
  EXPECT_TRUE(a.lines.empty());
  // b reads: room is made, the write notification reaches a, and a's read
  // goes on without any new data to announce it.
  b.keepReading = true;
  b.lineSize = 9;  // pieces of 6
  b.Read(10);
  ASSERT_TRUE(loop.RunUntil([&] { return !a.lines.empty(); }, 5000));
  EXPECT_EQ(a.lines[0], "hello\r\n");
  ASSERT_TRUE(loop.RunUntil([&] { return b.BytesReceived() == 9; }, 5000));
  EXPECT_EQ(b.lines, std::vector<std::string>{"123456"});
  b.Close();
}

// A layer that has to read something of its own before it can write (a
// TLS renegotiation): its write reports that it waits for data to read.
class ReadFirstLayer : public PassLayer {
 public:
  int Write(const void* data, int length) override {
    if (!keyRead_) {
      char key;
      if (lower_->Read(&key, 1) != 1) {
        platform::WSASetLastError(platform::WSAEWOULDBLOCK);
        return -1;
      }
      keyRead_ = true;
    }
    return lower_->Write(data, length);
  }
  Wait Blocked() const override { return keyRead_ ? Wait::kNone : Wait::kReadable; }

 private:
  bool keyRead_ = false;
};

TEST_F(MemoryPair, AWriteThatMustReadFirstGoesOnWhenDataComes) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(JoinLayered(a, std::make_unique<ReadFirstLayer>(), b));
  b.keepReading = true;
  b.Read(1);
  // a has no line request: only the layer wants what b sends.
  a.SendLine("DATA", 2);
  loop.RunOnce(0);
  loop.RunOnce(0);
  EXPECT_EQ(b.BytesReceived(), 0u);
  b.SendOwnedBuffer("K", 3);
  ASSERT_TRUE(loop.RunUntil([&] { return b.lines.size() == 1; }, 5000));
  EXPECT_EQ(b.lines[0], "DATA\r\n");
  EXPECT_EQ(a.Count("sent"), 1);
}

// Records as a length byte and that many bytes; a record of length 0 is the
// layer's own business (a session ticket, a key update) and gives the
// reader nothing. Like a TLS layer reading ahead, it drains the connection
// and keeps whole records the poller no longer sees; a read that met an
// empty record ends in "would block" although more records are held.
class RecordLayer : public PassLayer {
 public:
  int Read(void* buffer, int length) override {
    char chunk[4096];
    for (;;) {
      int n = lower_->Read(chunk, sizeof chunk);
      if (n <= 0) break;
      raw_.append(chunk, static_cast<size_t>(n));
    }
    if (raw_.empty() || raw_.size() < 1u + static_cast<unsigned char>(raw_[0])) {
      platform::WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    }
    size_t size = static_cast<unsigned char>(raw_[0]);
    if (size == 0 || static_cast<int>(size) > length) {
      raw_.erase(0, 1);
      platform::WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    }
    std::memcpy(buffer, raw_.data() + 1, size);
    raw_.erase(0, 1 + size);
    return static_cast<int>(size);
  }
  Wait Blocked() const override { return Wait::kReadable; }
  bool HasBufferedInput() const override {
    return !raw_.empty() && raw_.size() >= 1u + static_cast<unsigned char>(raw_[0]);
  }

 private:
  std::string raw_;
};

TEST_F(MemoryPair, BytesTheTransportHoldsAreReadWithoutANotification) {
  Endpoint a, b;
  ASSERT_NO_FATAL_FAILURE(JoinLayered(a, std::make_unique<RecordLayer>(), b));
  a.keepReading = true;
  a.Read(1);
  // One write: an empty record, a line in two records, another empty one,
  // and a last line.
  std::string wire;
  wire += '\0';
  wire += "\x03hel";
  wire += "\x04lo\r\n";
  wire += '\0';
  wire += "\x06last\r\n";
  b.SendOwnedBuffer(wire, 1);
  ASSERT_TRUE(loop.RunUntil([&] { return a.lines.size() == 2; }, 5000));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"hello\r\n", "last\r\n"}));
}

}  // namespace

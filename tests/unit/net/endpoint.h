// Two stream sockets of ours talking to each other, for the transport tests:
// each end records every completion in order, and the pair is joined over a
// real loopback connection or over an in-memory pair, so that the same test
// body checks both.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loopback_fixture.h"
#include "net/asystskt.h"
#include "net/clientsocket.h"
#include "net/transport.h"
#include "platform/eventloop.h"

namespace sktest {

struct Event {
  std::string what;  // "connect", "close", "line", "sent", "buffer"
  std::string text;
  uint32_t code;
  int error;
  int bytes;
};

// One end of a conversation: records every completion in order, and can
// keep a line request queued after every line (as the protocols do).
class Endpoint : public CAsyncClientSocket {
 public:
  std::vector<Event> events;
  std::vector<std::string> lines;
  std::string received;  // every line byte, in order
  std::string secured;   // OnSecured's description
  int lineSize = 256;
  bool keepReading = false;
  char buffers[4][1024] = {};
  int next = 0;

  void Read(uint32_t code = 1) { ReceiveLine(buffers[next++ % 4], lineSize, code); }
  void OnConnect(int error) override { events.push_back({"connect", "", 0, error, 0}); }
  void OnClose(int error) override { events.push_back({"close", "", 0, error, 0}); }
  void OnSecured(const std::string& description) override { secured = description; }
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override {
    events.push_back({"line", std::string(buffer, static_cast<size_t>(length)), code, error, length});
    EXPECT_EQ(buffer[length], '\0');
    if (error != 0) return;
    lines.emplace_back(buffer, static_cast<size_t>(length));
    received.append(buffer, static_cast<size_t>(length));
    if (keepReading) ReceiveLine(buffer, lineSize, code + 1);
  }
  void OnLineSent(const char* text, int bytes, uint32_t code, int error) override {
    events.push_back({"sent", text, code, error, bytes});
  }
  void OnBufferSent(const void*, int bytes, uint32_t code, int error) override {
    events.push_back({"buffer", "", code, error, bytes});
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const Event& e : events) n += e.what == what;
    return n;
  }
  const Event* Last(const std::string& what) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->what == what) return &*it;
    return nullptr;
  }
  // The first completion that failed.
  const Event* Failed() const {
    for (const Event& e : events)
      if (e.error != 0) return &e;
    return nullptr;
  }
};

enum class Medium { kLoopback, kMemory };

// Connects a (the client) to b over the medium: a memory pair of pairBytes
// (a's end in *wireA), or loopback with send buffers of sendBuffer bytes on
// both ends, so that large sends have to wait for the peer to read.
inline void JoinEndpoints(platform::EventLoop& loop, Medium medium, Endpoint& a, Endpoint& b, size_t pairBytes,
                          int sendBuffer, CMemoryTransport** wireA) {
  if (medium == Medium::kMemory) {
    auto [x, y] = CMemoryTransport::MakePair(pairBytes);
    *wireA = x.get();
    ASSERT_TRUE(a.SwitchTransport(std::move(x)));
    ASSERT_TRUE(b.SwitchTransport(std::move(y)));
    return;
  }
  uint16_t port = 0;
  int lfd = ListenOnLoopback(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(a.CreateSocket());
  setsockopt(a.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ASSERT_TRUE(a.ConnectByName("127.0.0.1", port));
  int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_GE(fd, 0);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ASSERT_TRUE(b.Attach(fd));
  ASSERT_TRUE(loop.RunUntil([&] { return a.Count("connect") > 0; }, 5000));
  ASSERT_EQ(a.events[0].error, 0);
  a.events.clear();
}

}  // namespace sktest

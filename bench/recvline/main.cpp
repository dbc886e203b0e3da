// ReceiveLine over loopback against a plain read loop on the same stream.
// A peer thread writes N bytes of 80-byte lines (78 characters + CR LF) as
// fast as the socket takes them; the main thread reads them once through the
// stream socket (one line request after another, each queued from the
// previous one's completion, as the protocols do) and once with read() into
// a 64 KiB buffer. Prints both rates, their ratio and the CPU time of the
// reading thread.
//
//   bench_recvline [MiB]   (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "net/asystskt.h"
#include "platform/eventloop.h"

namespace {

double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Peer {
  int listenFd = -1;
  uint16_t port = 0;
  std::thread thread;

  void Start(uint64_t total) {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listenFd, 1);
    socklen_t len = sizeof sa;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this, total] {
      int fd = accept(listenFd, nullptr, nullptr);
      std::string block;
      for (int i = 0; block.size() < 65536 - 80; ++i) {
        std::string line(78, char('a' + i % 26));
        block += line + "\r\n";
      }
      uint64_t left = total;
      while (left > 0) {
        size_t n = left < block.size() ? size_t(left) : block.size();
        ssize_t w = write(fd, block.data(), n);
        if (w <= 0) break;
        left -= uint64_t(w);
        if (size_t(w) < n) {
          // Keep line boundaries simple: finish the rest of this block.
          size_t off = size_t(w);
          while (off < n) {
            ssize_t x = write(fd, block.data() + off, n - off);
            if (x <= 0) break;
            off += size_t(x);
            left -= uint64_t(x);
          }
        }
      }
      close(fd);
    });
  }
  void Stop() {
    if (thread.joinable()) thread.join();
    close(listenFd);
  }
};

class Reader : public CAsyncClientSocket {
 public:
  uint64_t bytes = 0, lines = 0, bad = 0;
  bool connected = false, closed = false;
  char buf[256];
  void OnConnect(int error) override {
    connected = error == 0;
    if (!connected) closed = true;
    ReceiveLine(buf, sizeof buf, 0);
  }
  void OnLineReceived(char* line, int length, uint32_t, int error) override {
    if (error) {
      closed = true;
      return;
    }
    size_t n = static_cast<size_t>(length);
    bytes += n;
    ++lines;
    if (n != 80 || line[78] != '\r') ++bad;
    ReceiveLine(buf, sizeof buf, 0);
  }
  void OnClose(int) override { closed = true; }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  uint64_t total = mib << 20;
  total -= total % 80;
  SetStackAllowance(16384);
  platform::EventLoop loop;

  // Stream socket.
  Peer p1;
  p1.Start(total);
  double w0 = Now(CLOCK_MONOTONIC), c0 = Now(CLOCK_THREAD_CPUTIME_ID);
  Reader r;
  r.CreateSocket();
  r.ConnectByName("127.0.0.1", p1.port);
  while (!r.closed) loop.RunOnce(-1);
  double w1 = Now(CLOCK_MONOTONIC), c1 = Now(CLOCK_THREAD_CPUTIME_ID);
  p1.Stop();

  // Plain read loop.
  Peer p2;
  p2.Start(total);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(p2.port);
  double w2 = Now(CLOCK_MONOTONIC), c2 = Now(CLOCK_THREAD_CPUTIME_ID);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  std::vector<char> buf(65536);
  uint64_t plain = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    plain += uint64_t(n);
  }
  double w3 = Now(CLOCK_MONOTONIC), c3 = Now(CLOCK_THREAD_CPUTIME_ID);
  close(fd);
  p2.Stop();

  double mb = double(total) / 1e6;
  double rateSock = mb / (w1 - w0), ratePlain = mb / (w3 - w2);
  std::printf("stream:   %llu bytes total\n", (unsigned long long)total);
  std::printf("ReceiveLine: %llu lines, %llu bytes, %llu malformed, %.1f MB/s, %.2f s wall, %.2f s CPU\n",
              (unsigned long long)r.lines, (unsigned long long)r.bytes, (unsigned long long)r.bad, rateSock, w1 - w0,
              c1 - c0);
  std::printf("read loop:   %llu bytes, %.1f MB/s, %.2f s wall, %.2f s CPU\n", (unsigned long long)plain, ratePlain,
              w3 - w2, c3 - c2);
  std::printf("ratio (ReceiveLine / read): %.2f\n", rateSock / ratePlain);
  return (r.bytes == total && plain == total && r.bad == 0) ? 0 : 1;
}

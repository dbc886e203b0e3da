// A TLS server for client tests: it listens on loopback in the test's own
// event loop, takes one connection and plays a script of lines on it
// through a stream socket of ours, switching to TLS as the server where
// the script says (after its reply to the upgrade command, or before the
// first byte). Everything it read, decrypted, is its transcript.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/asystskt.h"
#include "net/tlstransport.h"
#include "platform/eventloop.h"
#include "support/testpki.h"

namespace sktest {

// Plays a fixed script on the one connection it accepts. Accept hands the descriptor to the base
// socket and starts Advance, which runs steps until one has to wait for a line or for queued sends
// to leave. OnLineReceived and OnLineSent then resume it from next_, the shared script position,
// and a non-empty failure_ stops it for good. Build the whole script before the loop turns,
// because adding a step does not wake a peer that has already reached the end.
class TlsPeer : public CAsyncServerSocket {
 public:
  enum Kind { kSend, kExpect, kExpectUntil, kTls, kDrop };
  struct Step {
    Kind kind;
    std::string text;
  };

  explicit TlsPeer(platform::EventLoop& loop, std::string chain = Pki().chain) : loop_(loop), chain_(chain) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // If bind or listen fails, nothing is watched and port_ stays 0, so a Port() of 0 means the
    // peer is not listening.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listenFd_, 4) != 0) return;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    loop_.WatchFd(listenFd_, POLLIN, [this](short) { Accept(); });
  }
  ~TlsPeer() override {
    if (listenFd_ >= 0) {
      loop_.UnwatchFd(listenFd_);
      ::close(listenFd_);
    }
  }
  uint16_t Port() const { return port_; }

  TlsPeer& SendLine(const std::string& line) { return Add(kSend, line); }
  TlsPeer& Expect(const std::string& line) { return Add(kExpect, line); }
  TlsPeer& ExpectUntil(const std::string& line) { return Add(kExpectUntil, line); }
  TlsPeer& Tls() { return Add(kTls, ""); }
  TlsPeer& Drop() { return Add(kDrop, ""); }

  // A failure also counts as done, so that a waiting test stops at once; check Failure() to tell
  // the two apart.
  bool Done() const { return next_ >= steps_.size() || !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  const std::string& Transcript() const { return transcript_; }
  bool Secured() const { return secured_; }

  void OnSecured(const std::string&) override { secured_ = true; }
  void OnLineReceived(char* buffer, int length, uint32_t, int error) override {
    // A read error once the script is over is no failure; before that, the step number shows where
    // the script broke off.
    if (error != 0) {
      if (!Done()) failure_ = "read failed at step " + std::to_string(next_) + ": " + std::to_string(error);
      return;
    }
    std::string line(buffer, static_cast<size_t>(length));
    // The transcript keeps the line end and the comparison drops it: "USER joe\r\n" is recorded
    // whole but matched as "USER joe".
    transcript_ += line;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    const Step& step = steps_[next_];
    if (step.kind == kExpect && line != step.text) {
      failure_ = "expected \"" + step.text + "\", got \"" + line + "\"";
      return;
    }
    // A line that does not match is skipped: next_ stays on this step and another read is queued.
    if (step.kind == kExpectUntil && line != step.text) {
      Read();
      return;
    }
    ++next_;
    Advance();
  }
  // A TLS step waits for the send queue to empty, so a finished send has to try the script again.
  void OnLineSent(const char*, int, uint32_t, int) override { Advance(); }

 private:
  TlsPeer& Add(Kind kind, const std::string& text) {
    steps_.push_back({kind, text});
    return *this;
  }
  void Accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    loop_.UnwatchFd(listenFd_);
    ::close(listenFd_);
    // With -1 here the destructor does not unwatch and close the same descriptor a second time.
    listenFd_ = -1;
    if (!Attach(fd)) {
      failure_ = "attach failed";
      return;
    }
    Advance();
  }
  void Read() { ReceiveLine(line_, sizeof line_, 1); }
  void Advance() {
    while (next_ < steps_.size() && failure_.empty()) {
      const Step& step = steps_[next_];
      switch (step.kind) {
        case kSend:
          // The step is passed before the send, so an Advance entered from OnLineSent cannot send
          // the line twice.
          ++next_;
          CAsyncStreamSocket::SendLine(step.text.c_str(), 1);
          continue;
        case kTls: {
          // After the reply that said yes has gone.
          if (SendQueueLength() > 0) return;
          TlsFailure f;
          // The key is the same whatever chain the constructor was given, so another chain must
          // belong to that key, as the expired one does.
          auto tls = CTlsTransport::Server(chain_, Pki().key, &f);
          if (!tls || !StartTls(std::move(tls))) {
            failure_ = "TLS could not start: " + f.reason;
            return;
          }
          ++next_;
          continue;
        }
        case kDrop:
          ++next_;
          Close();
          return;
        case kExpect:
        case kExpectUntil:
          // Advance can come here again from OnLineSent while a read is pending; a second read
          // would share line_ and take a line too many.
          if (ReceiveQueueLength() == 0) Read();
          return;
      }
    }
  }

  platform::EventLoop& loop_;
  std::string chain_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::string failure_;
  std::string transcript_;
  bool secured_ = false;
  char line_[1024] = {};
};

}  // namespace sktest

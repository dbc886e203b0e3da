/*
 * Plays a list of scripted steps against one loopback TCP connection at a time, as a listening
 * server or as a client, driven by the event loop. Builder calls append to steps_, and Advance
 * plays them from next_ until one must wait for input, a timer or another connection. Received
 * bytes collect in inbuf_, under TLS only once decrypted. Bytes to send go from outbuf_ (plain) to
 * rawOut_ (as they go on the wire) and then to the socket. The first failure is kept in failure_
 * and stops the script.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/eventloop.h"
#include "support/testpki.h"

namespace sktest {

namespace {
// One timer serves both Pause steps and the delay between chunks; waiting_ is set while either is
// pending.
constexpr unsigned kPauseTimer = 1;
}

ScriptedPeer::ScriptedPeer() : ScriptedPeer(platform::EventLoop::Current()) {}

// Listens at once, so clients can connect before any step is added. If that fails, failure_ is set
// and Done() is true from the start.
ScriptedPeer::ScriptedPeer(platform::EventLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  sa.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(listenFd_, 8) < 0) {
    failure_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  loop_.WatchFd(listenFd_, POLLIN, [this](short) { OnListenReady(); });
}

// Makes no socket: the script cannot start until Connect has reached a server.
ScriptedPeer::ScriptedPeer(platform::EventLoop& loop, ClientMode)
    : loop_(loop), client_(true), alive_(std::make_shared<bool>(true)) {}

// The flag is cleared first because OnConnReady holds its own reference to it and checks it before
// going on. Timer callbacks hold weak pointers, which expire with the member. Watches capture
// this, so each descriptor is unwatched before it is closed.
ScriptedPeer::~ScriptedPeer() {
  *alive_ = false;
  loop_.KillTimers(this);
  CloseConn();
  if (connectingFd_ >= 0) {
    loop_.UnwatchFd(connectingFd_);
    close(connectingFd_);
  }
  if (listenFd_ >= 0) {
    loop_.UnwatchFd(listenFd_);
    close(listenFd_);
  }
}

// The line is given without its CR LF, which TakeLine strips, and must match exactly.
ScriptedPeer& ScriptedPeer::Expect(const std::string& line) {
  steps_.push_back({Step::kExpect, line});
  return *this;
}
ScriptedPeer& ScriptedPeer::ExpectAny() {
  steps_.push_back({Step::kExpectAny, ""});
  return *this;
}
// Lines that differ are passed over, not failed; the script fails here only if the peer closes or
// TLS breaks first.
ScriptedPeer& ScriptedPeer::ExpectUntil(const std::string& line) {
  steps_.push_back({Step::kExpectUntil, line});
  return *this;
}
ScriptedPeer& ScriptedPeer::Send(const std::string& bytes) {
  steps_.push_back({Step::kSend, bytes});
  return *this;
}
ScriptedPeer& ScriptedPeer::SendLine(const std::string& line) { return Send(line + "\r\n"); }
ScriptedPeer& ScriptedPeer::Pause(int ms) {
  steps_.push_back({Step::kPause, "", ms});
  return *this;
}
ScriptedPeer& ScriptedPeer::Drop() {
  steps_.push_back({Step::kDrop, ""});
  return *this;
}
// Leaves the connection open but plays nothing more on it; Done() is true from then on.
ScriptedPeer& ScriptedPeer::Silence() {
  steps_.push_back({Step::kSilence, ""});
  return *this;
}
ScriptedPeer& ScriptedPeer::NextConnection() {
  steps_.push_back({Step::kNextConnection, ""});
  return *this;
}

// Takes the server's side of the handshake. An empty file name stands for the matching file of
// Pki().
ScriptedPeer& ScriptedPeer::StartTls(const std::string& chainFile, const std::string& keyFile) {
  Step step{Step::kTls, chainFile};
  step.key = keyFile;
  steps_.push_back(std::move(step));
  return *this;
}

ScriptedPeer& ScriptedPeer::Call(std::function<void()> fn) {
  Step step{Step::kCall, ""};
  step.fn = std::move(fn);
  steps_.push_back(std::move(step));
  return *this;
}

// A chunk of 0 sends everything in one piece, and the delay then has no effect.
void ScriptedPeer::SetChunking(size_t chunk, int delayMs) {
  chunk_ = chunk;
  delayMs_ = delayMs;
}

// A failed or silent script also counts as done, so a caller must look at failure_ as well, as
// RunUntilDone does. Otherwise every step must be played, both buffers empty and no timer pending.
bool ScriptedPeer::Done() const {
  if (!failure_.empty()) return true;
  if (silent_) return true;
  return next_ >= steps_.size() && outbuf_.empty() && rawOut_.empty() && !waiting_;
}

bool ScriptedPeer::RunUntilDone(int timeoutMs) {
  loop_.RunUntil([this] { return Done(); }, timeoutMs);
  return Done() && failure_.empty();
}

uint16_t ScriptedPeer::UnusedPort() {
  // A port closed again after its number was noted could be taken by
  // anything before the test connects; one that stays bound cannot (the
  // socket has no SO_REUSEADDR, so not even a socket that sets it can share
  // the port), and with no listener the kernel refuses every connect.
  static std::vector<int> held;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    close(fd);
    return 0;
  }
  // Never closed, so the port stays bound until the process ends.
  held.push_back(fd);
  return ntohs(sa.sin_port);
}

void ScriptedPeer::Connect(uint16_t port) {
  // Kept for later connections too: ConnectAgainIfDue dials the same port.
  port_ = port;
  StartConnect();
}

void ScriptedPeer::StartConnect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(std::string("cannot make a socket: ") + std::strerror(errno));
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    BeginConnection(fd);
    return;
  }
  if (errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(fd);
    Fail("cannot connect to port " + std::to_string(port_) + ": " + std::strerror(err));
    return;
  }
  connectingFd_ = fd;
  loop_.WatchFd(fd, POLLOUT, [this](short revents) { OnConnectReady(revents); });
}

// Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded. The
// descriptor is unwatched here because BeginConnection watches it anew for reading.
void ScriptedPeer::OnConnectReady(short) {
  int fd = connectingFd_;
  connectingFd_ = -1;
  loop_.UnwatchFd(fd);
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) {
    close(fd);
    Fail("cannot connect to port " + std::to_string(port_) + ": " + std::strerror(err));
    return;
  }
  BeginConnection(fd);
}

// Only the first reason is kept, so a later consequence cannot hide the cause.
void ScriptedPeer::Fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  CloseConn();
}

void ScriptedPeer::OnListenReady() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (connFd_ >= 0) {
    // One conversation at a time: a connection that comes while the script
    // is busy with another is refused by closing it.
    close(fd);
    return;
  }
  BeginConnection(fd);
}

// Resets what belongs to a single connection; lines_ and transcript_ run on across all of them.
void ScriptedPeer::BeginConnection(int fd) {
  if (sndbuf_ > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf_, sizeof sndbuf_);
  connFd_ = fd;
  ++accepted_;
  peerClosed_ = false;
  silent_ = false;
  inbuf_.clear();
  // Only a second or later connection uses up a NextConnection step. With Drop, NextConnection,
  // Expect, the drop leaves next_ at 1, and the new connection moves it to 2, the Expect.
  if (accepted_ > 1 && next_ < steps_.size() && steps_[next_].kind == Step::kNextConnection) ++next_;
  loop_.WatchFd(connFd_, POLLIN, [this](short revents) { OnConnReady(revents); });
  Advance();
}

// May be called again when nothing is open. Unsent wire bytes are dropped, as they mean nothing to
// another connection; SSL_free also frees the two BIOs.
void ScriptedPeer::CloseConn() {
  if (connFd_ < 0) return;
  loop_.UnwatchFd(connFd_);
  close(connFd_);
  connFd_ = -1;
  rawOut_.clear();
  if (tls_) {
    SSL_free(tls_);
    tls_ = nullptr;
  }
}

// False until a whole line is there; a partial one stays for the next read. From "USER a\r\nPA" it
// takes "USER a" and leaves "PA". A lone LF ends nothing.
bool ScriptedPeer::TakeLine(std::string& line) {
  size_t at = inbuf_.find("\r\n");
  if (at == std::string::npos) return false;
  line = inbuf_.substr(0, at);
  inbuf_.erase(0, at + 2);
  lines_.push_back(line);
  return true;
}

void ScriptedPeer::OnConnReady(short revents) {
  auto alive = alive_;
  if (revents & POLLIN) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(connFd_, buf, sizeof buf, 0);
      if (n > 0 && tls_) {
        // Encrypted bytes stay out of inbuf_ and the transcript; PumpTls adds the plain text once
        // it is decrypted.
        BIO_write(SSL_get_rbio(tls_), buf, static_cast<int>(n));
        continue;
      }
      if (n > 0) {
        inbuf_.append(buf, static_cast<size_t>(n));
        transcript_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        peerClosed_ = true;
        // A socket at end of file stays readable, so watching POLLIN further would wake the loop
        // without end.
        loop_.SetFdEvents(connFd_, 0);
      }
      break;
    }
    PumpTls();
  }
  if ((revents & POLLOUT) && !waiting_) Flush();
  if (!*alive) return;
  // Played before the close is judged: the peer's last lines may have come together with its close
  // and still satisfy steps.
  Advance();
  if (peerClosed_ && connFd_ >= 0 && outbuf_.empty() && rawOut_.empty() && !waiting_) {
    // The client left; anything the script still expected on this
    // connection is a failure unless the next step is a new connection.
    if (next_ < steps_.size() && steps_[next_].kind != Step::kNextConnection && steps_[next_].kind != Step::kDrop &&
        steps_[next_].kind != Step::kSilence)
      Fail(std::string(client_ ? "server" : "client") + " closed the connection before step " +
           std::to_string(next_));
    CloseConn();
    if (failure_.empty()) ConnectAgainIfDue();
  }
}

void ScriptedPeer::ConnectAgainIfDue() {
  // A client's next connection is its own to make.
  if (client_ && next_ < steps_.size() && steps_[next_].kind == Step::kNextConnection) StartConnect();
}

// Refills rawOut_ only when it is empty, so pieces leave whole and in order. When the socket is
// full, POLLOUT brings control back here.
void ScriptedPeer::Flush() {
  while (connFd_ >= 0) {
    if (rawOut_.empty()) {
      // What is sent under TLS waits for the handshake.
      if (outbuf_.empty() || (tls_ && !SSL_is_init_finished(tls_))) break;
      // With a chunk of 3, the 8 bytes "+OK hi\r\n" go as 3, 3 and 2; the delay timer is set after
      // the first two pieces, not after the last. Under TLS the size counts plain bytes.
      size_t piece = chunk_ ? std::min(chunk_, outbuf_.size()) : outbuf_.size();
      if (tls_) {
        // A memory BIO takes every record whole.
        SSL_write(tls_, outbuf_.data(), static_cast<int>(piece));
        TakeTlsOutput();
      } else {
        rawOut_.assign(outbuf_, 0, piece);
      }
      outbuf_.erase(0, piece);
    }
    if (!SendRaw()) return;
    if (chunk_ && delayMs_ > 0 && !outbuf_.empty()) {
      waiting_ = true;
      std::weak_ptr<bool> weak = alive_;
      loop_.SetTimer(this, kPauseTimer, static_cast<unsigned>(delayMs_), [this, weak]() {
        if (weak.expired()) return;
        loop_.KillTimer(this, kPauseTimer);
        waiting_ = false;
        Flush();
        Advance();
      });
      return;
    }
  }
  // All is out, so POLLOUT is no longer watched: an idle socket is nearly always writable and
  // would keep waking the loop.
  if (connFd_ >= 0) loop_.SetFdEvents(connFd_, peerClosed_ ? 0 : POLLIN);
}

// True once the kernel has taken everything; false when the socket is full or the peer is gone.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool ScriptedPeer::SendRaw() {
  while (!rawOut_.empty()) {
    ssize_t n = send(connFd_, rawOut_.data(), rawOut_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        loop_.SetFdEvents(connFd_, POLLIN | POLLOUT);
      } else {
        // The client is gone: nothing more can reach it.
        rawOut_.clear();
        // With both buffers empty, Advance treats the sends as done; a lost send is not itself a
        // failure.
        outbuf_.clear();
      }
      return false;
    }
    rawOut_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void ScriptedPeer::BeginTls(const Step& step) {
  const std::string chain = step.text.empty() ? Pki().chain : step.text;
  const std::string key = step.key.empty() ? Pki().key : step.key;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  tls_ = ok ? SSL_new(ctx) : nullptr;
  // Drops only our reference: the SSL object holds its own, and a null context is allowed.
  SSL_CTX_free(ctx);
  if (!tls_) {
    TlsFailed("set-up with " + chain);
    return;
  }
  // OpenSSL never touches the socket: OnConnReady fills the read BIO and TakeTlsOutput empties the
  // write BIO. The SSL object owns both.
  SSL_set_bio(tls_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(tls_);
  // Bytes read but not yet taken are the client's first handshake bytes,
  // not part of the dialogue.
  transcript_.resize(transcript_.size() - inbuf_.size());
  if (!inbuf_.empty()) BIO_write(SSL_get_rbio(tls_), inbuf_.data(), static_cast<int>(inbuf_.size()));
  inbuf_.clear();
  PumpTls();
}

void ScriptedPeer::PumpTls() {
  if (!tls_) return;
  if (!SSL_is_init_finished(tls_)) {
    int r = SSL_do_handshake(tls_);
    if (r != 1) {
      int e = SSL_get_error(tls_, r);
      // Wanting more input is normal while the handshake is only partly received; the next read
      // comes back here.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // This closes the connection and frees tls_, so nothing after it may use tls_.
        TlsFailed("handshake");
        return;
      }
    } else {
      secured_ = true;
    }
  }
  // Tested anew, since the handshake may just have finished with the client's first data already
  // in the BIO.
  if (SSL_is_init_finished(tls_)) {
    char buf[4096];
    for (;;) {
      int n = SSL_read(tls_, buf, sizeof buf);
      if (n > 0) {
        inbuf_.append(buf, static_cast<size_t>(n));
        transcript_.append(buf, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(tls_, n);
      if (e == SSL_ERROR_WANT_READ) break;
      // A close_notify counts as the peer closing, just as end of file on the socket does.
      if (e == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
        break;
      }
      TlsFailed("record");
      return;
    }
  }
  // Handshake replies must go out even when the script sends nothing; the Flush after it also
  // releases text that was waiting for the handshake.
  TakeTlsOutput();
  Flush();
}

void ScriptedPeer::TakeTlsOutput() {
  char buf[4096];
  int n;
  while ((n = BIO_read(SSL_get_wbio(tls_), buf, sizeof buf)) > 0) rawOut_.append(buf, static_cast<size_t>(n));
}

void ScriptedPeer::TlsFailed(const std::string& when) {
  unsigned long code = ERR_get_error();
  char text[256] = "no reason given";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  // Errors left in the queue could make a later SSL_get_error report a failure that is not its
  // own.
  ERR_clear_error();
  tlsError_ = "TLS " + when + " failed: " + text;
  // Whatever TLS still had to say (an alert) goes out before the close.
  if (tls_) {
    TakeTlsOutput();
    SendRaw();
  }
  // A client that refuses the handshake ends a script that asks nothing
  // more of this connection; one that still expects something fails.
  const bool more = next_ < steps_.size() && steps_[next_].kind != Step::kNextConnection &&
                    steps_[next_].kind != Step::kDrop && steps_[next_].kind != Step::kSilence;
  if (more) {
    Fail(tlsError_ + " before step " + std::to_string(next_));
    return;
  }
  CloseConn();
}

// Called whenever something may have changed: a new connection, input, or a timer that ran out. A
// step that cannot finish returns with next_ unchanged and is tried again on the next call.
void ScriptedPeer::Advance() {
  while (failure_.empty() && !silent_ && !waiting_ && connFd_ >= 0 && next_ < steps_.size()) {
    // Sends are played in order: nothing after them until they are out.
    if (!outbuf_.empty() || !rawOut_.empty()) {
      Flush();
      if (!outbuf_.empty() || !rawOut_.empty() || waiting_) return;
    }
    Step& st = steps_[next_];
    switch (st.kind) {
      case Step::kExpect:
      case Step::kExpectAny: {
        std::string line;
        if (!TakeLine(line)) return;
        if (st.kind == Step::kExpect && line != st.text) {
          Fail("step " + std::to_string(next_) + ": expected \"" + st.text + "\", got \"" + line + "\"");
          return;
        }
        ++next_;
        break;
      }
      case Step::kExpectUntil: {
        std::string line;
        if (!TakeLine(line)) return;
        // Takes one line each time round the loop: waiting for "." with "a", "b", "." received,
        // next_ moves on the third.
        if (line == st.text) ++next_;
        break;
      }
      case Step::kSend:
        outbuf_ += st.text;
        ++next_;
        Flush();
        break;
      case Step::kPause: {
        waiting_ = true;
        // Moved on before the wait, so the timer's Advance starts with the step after the pause.
        ++next_;
        std::weak_ptr<bool> weak = alive_;
        loop_.SetTimer(this, kPauseTimer, static_cast<unsigned>(st.ms > 0 ? st.ms : 1), [this, weak]() {
          if (weak.expired()) return;
          loop_.KillTimer(this, kPauseTimer);
          waiting_ = false;
          Advance();
        });
        return;
      }
      case Step::kDrop:
        // Moved on first, because ConnectAgainIfDue looks at the step after the drop.
        ++next_;
        if (tls_ && SSL_is_init_finished(tls_)) {
          // A TLS server ends properly, with close_notify, as far as the
          // socket takes it at once.
          SSL_shutdown(tls_);
          TakeTlsOutput();
          SendRaw();
        }
        CloseConn();
        ConnectAgainIfDue();
        return;
      case Step::kSilence:
        ++next_;
        silent_ = true;
        return;
      // next_ stays on this step: ConnectAgainIfDue looks for it, and BeginConnection steps past
      // it once the new connection is there.
      case Step::kNextConnection:
        // The current connection, if still open, is closed now; a server
        // waits for the client to connect again, a client connects.
        CloseConn();
        ConnectAgainIfDue();
        return;
      case Step::kTls: {
        Step step = st;
        // Moved on first, so that TlsFailed judges by what the script still wants after the
        // handshake.
        ++next_;
        BeginTls(step);
        break;
      }
      case Step::kCall: {
        // A copy: the function may add steps, which moves them.
        std::function<void()> fn = st.fn;
        // Moved on before the call, so the step is not played twice if the function runs the loop
        // and Advance is entered again.
        ++next_;
        if (fn) fn();
        break;
      }
    }
  }
  if (!outbuf_.empty() || !rawOut_.empty()) Flush();
}

}  // namespace sktest

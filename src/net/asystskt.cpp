#include "net/asystskt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "app/Internet.h"
#include "platform/eventloop.h"
#include "platform/tick.h"

using platform::WSAGetLastError;
using platform::WSASetLastError;

namespace {

std::vector<CAsyncBaseSocket*>& LiveSockets() {
  static std::vector<CAsyncBaseSocket*> live;
  return live;
}

int gSocketLogFd = -1;

bool gStackSet = false;
size_t gStackAllowance = 0;

int gSocketTimeout = -1;  // -1: not set, the default applies
constexpr int kDefaultSocketTimeout = 300;
constexpr unsigned kTimeoutTimerId = 0x7130;
constexpr unsigned kTimeoutCheckMs = 1000;

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The receive slice's clock: the coarse monotonic clock costs a few
// nanoseconds where the precise one costs several times that, and is read
// once per request; a few milliseconds of resolution are plenty for a
// quarter-second slice. Slice start and now must come from the same clock.
uint32_t SliceTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uintptr_t StackHere() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

// ---------------------------------------------------------------------------
// Live-socket registry

const CRuntimeClass CAsyncBaseSocket::classCAsyncBaseSocket{"CAsyncBaseSocket", nullptr};

CAsyncBaseSocket::CAsyncBaseSocket() { LiveSockets().push_back(this); }

CAsyncBaseSocket::~CAsyncBaseSocket() {
  auto& v = LiveSockets();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TickAllSockets() {
  // A tick may delete other sockets (a protocol ending a session), so each
  // one is looked up again before it is ticked.
  std::vector<CAsyncBaseSocket*> snapshot = LiveSockets();
  for (CAsyncBaseSocket* s : snapshot) {
    auto& v = LiveSockets();
    if (std::find(v.begin(), v.end(), s) != v.end()) s->OnTick();
  }
}

size_t LiveSocketCount() { return LiveSockets().size(); }

void SetStackAllowance(size_t bytes) {
  gStackAllowance = bytes;
  gStackSet = true;
}

bool ParseDottedAddress(const char* text, uint32_t* address) {
  if (!text) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  if (address) *address = a.s_addr;
  return true;
}

// ---------------------------------------------------------------------------
// Socket log

bool OpenSocketLog(const char* path) {
  CloseSocketLog();
  if (!path || !*path) return false;
  // The log holds whole conversations, mail and news included.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  gSocketLogFd = fd;
  return true;
}

void CloseSocketLog() {
  if (gSocketLogFd >= 0) close(gSocketLogFd);
  gSocketLogFd = -1;
}

bool SocketLogOpen() { return gSocketLogFd >= 0; }

void CAsyncStreamSocket::LogTransfer(bool send, int line, const unsigned char* data, int n, int maskFrom,
                                     int maskTo) {
  if (gSocketLogFd < 0 || !logging_ || n <= 0) return;
  std::string out;
  out.reserve(static_cast<size_t>(n) / 16 * 68 + 128);
  std::snprintf(logLine_, sizeof logLine_, "%s:%d - %s(%d,%d)\r\n", BaseName(__FILE__), line,
                send ? "Send" : "Recv", Handle(), n);
  out += logLine_;
  static const char kHex[] = "0123456789abcdef";
  for (int at = 0; at < n; at += 16) {
    char* p = logLine_;
    int count = std::min(16, n - at);
    for (int i = 0; i < 16; ++i) {
      if (i < count) {
        int pos = at + i;
        unsigned char c = (pos >= maskFrom && pos < maskTo) ? '*' : data[pos];
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
        *p++ = ' ';
      } else {
        *p++ = ' ';
        *p++ = ' ';
        *p++ = ' ';
      }
    }
    *p++ = ' ';
    *p++ = ' ';
    for (int i = 0; i < 16; ++i) {
      if (i < count) {
        int pos = at + i;
        unsigned char c = (pos >= maskFrom && pos < maskTo) ? '*' : data[pos];
        *p++ = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
      } else {
        *p++ = ' ';
      }
    }
    *p++ = '\r';
    *p++ = '\n';
    out.append(logLine_, static_cast<size_t>(p - logLine_));
  }
  out += "\r\n";
  // Errors writing the trace are ignored: the rest of that dump is lost.
  const char* q = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = write(gSocketLogFd, q, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    q += w;
    left -= static_cast<size_t>(w);
  }
}

// ---------------------------------------------------------------------------
// Requests

class CSendLineRequest : public CSocketRequest {
 public:
  CSendLineRequest(const char* text, uint32_t code, const char* terminator, bool secret)
      : CSocketRequest(code), text_(text), length_(static_cast<int>(std::strlen(text))), terminator_(terminator) {
    if (secret) {
      const char* blank = std::strchr(text, ' ');
      if (blank) secretFrom_ = static_cast<int>(blank - text) + 1;
    }
  }
  int Kind() const override { return kLineSent; }
  bool IsComplete() const override { return complete_; }
  int Result() const override { return bytesSent_; }
  const char* Text() const { return text_; }

  int Perform(CAsyncStreamSocket& s) override {
    if (complete_) return 0;
    if (!batchOpened_) {
      // Text and terminator leave in one network write when they can.
      s.BeginSendBatch();
      batchOpened_ = true;
    }
    int r = 0;
    if (!inTerminator_) {
      while (offset_ < length_) {
        int maskFrom = secretFrom_ >= 0 ? secretFrom_ - offset_ : 0;
        int maskTo = secretFrom_ >= 0 ? length_ - offset_ : 0;
        r = s.SendImpl(text_ + offset_, length_ - offset_, 0, maskFrom, maskTo);
        if (r == -1) return -1;
        offset_ += r;
        bytesSent_ += r;
      }
      inTerminator_ = true;
      offset_ = 0;
    }
    int termLength = static_cast<int>(terminator_.size());
    while (offset_ < termLength) {
      r = s.SendImpl(terminator_.data() + offset_, termLength - offset_, 0, 0, 0);
      if (r == -1) return -1;
      offset_ += r;
      bytesSent_ += r;
    }
    s.EndSendBatch();
    complete_ = true;
    return r;
  }

 private:
  const char* text_;
  int length_;
  std::string terminator_;
  bool inTerminator_ = false;
  int offset_ = 0;
  int bytesSent_ = 0;
  int secretFrom_ = -1;
  bool batchOpened_ = false;
  bool complete_ = false;
};

class CSendBufferRequest : public CSocketRequest {
 public:
  CSendBufferRequest(const void* buffer, int length, uint32_t code)
      : CSocketRequest(code), buffer_(static_cast<const char*>(buffer)), length_(length) {}
  int Kind() const override { return kBufferSent; }
  bool IsComplete() const override { return bytesSent_ >= length_; }
  int Result() const override { return bytesSent_; }
  const void* Buffer() const { return buffer_; }

  int Perform(CAsyncStreamSocket& s) override {
    if (bytesSent_ >= length_) return 0;
    int r = s.SendImpl(buffer_ + bytesSent_, length_ - bytesSent_, 0, 0, 0);
    if (r == -1) return -1;
    bytesSent_ += r;
    return r;
  }

 private:
  const char* buffer_;
  int length_;
  int bytesSent_ = 0;
};

class CReceiveLineRequest : public CSocketRequest {
 public:
  CReceiveLineRequest(char* buffer, int size, uint32_t code, const char* terminator)
      : CSocketRequest(code), buffer_(buffer), size_(size), terminator_(terminator) {}
  void Reset(char* buffer, int size, uint32_t code, const char* terminator) {
    SetCode(code);
    buffer_ = buffer;
    size_ = size;
    length_ = 0;
    terminator_ = terminator;
    complete_ = false;
  }
  int Kind() const override { return kLineReceived; }
  bool IsComplete() const override { return complete_; }
  char* Buffer() const { return buffer_; }

  // The line ends after the byte that makes the buffer end with the
  // terminator, or when it reaches size - terminator length - 1 bytes. The
  // bytes are taken from the receive buffer a run at a time (memchr for the
  // terminator's last byte) rather than one Receive call per byte; where the
  // line ends is the same.
  int Perform(CAsyncStreamSocket& s) override {
    if (complete_) return 0;
    const int termLength = static_cast<int>(terminator_.size());
    const int limit = size_ - termLength - 1;
    const unsigned char* term = reinterpret_cast<const unsigned char*>(terminator_.data());
    int taken = 0;
    while (length_ < limit) {
      if (s.readPos_ >= s.receiveFill_) {
        if (s.Refill() < 0) return -1;
      }
      const unsigned char* src = s.receiveBuffer_.get() + s.readPos_;
      int want = std::min(s.receiveFill_ - s.readPos_, limit - length_);
      int end = -1;
      if (termLength == 0) {
        end = 0;
      } else {
        const unsigned char last = term[termLength - 1];
        int k = 0;
        while (k < want) {
          const void* hit = std::memchr(src + k, last, static_cast<size_t>(want - k));
          if (!hit) break;
          k = static_cast<int>(static_cast<const unsigned char*>(hit) - src);
          if (EndsWithTerminator(src, k, term, termLength)) {
            end = k;
            break;
          }
          ++k;
        }
      }
      int n = end >= 0 ? end + 1 : want;
      std::memcpy(buffer_ + length_, src, static_cast<size_t>(n));
      length_ += n;
      buffer_[length_] = '\0';
      s.readPos_ += n;
      taken += n;
      if (end >= 0) {
        complete_ = true;
        return taken;
      }
    }
    // Over-long: the rest is read by the next request as a line of its own.
    complete_ = true;
    return taken;
  }

 private:
  // Would the line end with the terminator if it took src[0..k]? The first
  // bytes of the terminator may already be in the line buffer.
  bool EndsWithTerminator(const unsigned char* src, int k, const unsigned char* term, int termLength) const {
    int lastPos = length_ + k;
    if (lastPos + 1 < termLength) return false;
    for (int j = 0; j < termLength; ++j) {
      int q = lastPos - j;
      unsigned char c = q >= length_ ? src[q - length_] : static_cast<unsigned char>(buffer_[q]);
      if (c != term[termLength - 1 - j]) return false;
    }
    return true;
  }

  char* buffer_;
  int size_;
  int length_ = 0;
  std::string terminator_;
  bool complete_ = false;
};

// ---------------------------------------------------------------------------
// CAsyncStreamSocket

static CAsyncBaseSocket* NewStreamSocket() { return new (std::nothrow) CAsyncStreamSocket; }
const CRuntimeClass CAsyncStreamSocket::classCAsyncStreamSocket{"CAsyncStreamSocket", NewStreamSocket};

CAsyncStreamSocket::CAsyncStreamSocket()
    : receiveBuffer_(new unsigned char[kReceiveBufferSize]), sliceStart_(SliceTick()) {}

CAsyncStreamSocket::~CAsyncStreamSocket() {
  if (timerArmed_) Loop().KillTimer(this, kTimeoutTimerId);
}

void CAsyncStreamSocket::SetSocketTimeout(int seconds) { gSocketTimeout = seconds < 0 ? -1 : seconds; }

int CAsyncStreamSocket::SocketTimeout() {
  if (gSocketTimeout < 0 && HaveApp()) {
    // Read once: the service settings do not change during a session.
    int seconds = App().GetServiceInt("Socket Timeout", kDefaultSocketTimeout);
    gSocketTimeout = seconds < 0 ? 0 : seconds;
  }
  return gSocketTimeout >= 0 ? gSocketTimeout : kDefaultSocketTimeout;
}

bool CAsyncStreamSocket::SendLine(const char* text, uint32_t code, const char* terminator, bool secret) {
  if (!text) text = "";
  if (!terminator) terminator = "";
  CSendLineRequest* r = new (std::nothrow) CSendLineRequest(text, code, terminator, secret);
  if (!r) return false;
  QueueSend(r);
  return true;
}

bool CAsyncStreamSocket::SendBuffer(const void* buffer, int length, uint32_t code) {
  CSendBufferRequest* r = new (std::nothrow) CSendBufferRequest(buffer, length < 0 ? 0 : length, code);
  if (!r) return false;
  QueueSend(r);
  return true;
}

bool CAsyncStreamSocket::WaitingOnPeer() const {
  return connecting_ || !receiveQueue_.empty() || !sendQueue_.empty() || flushPending_;
}

void CAsyncStreamSocket::QueueSend(CSocketRequest* r) {
  // Nothing was waiting on the peer: the wait of this request starts now.
  if (!WaitingOnPeer()) lastProgress_ = platform::GetTickCount();
  sendQueue_.emplace_back(r);
  auto alive = AliveToken();
  OnSend(0);
  // A send the peer does not take (it has stopped reading) is a wait on the
  // peer like any other, and bounded the same way.
  if (*alive && !timerArmed_) UpdateTimeoutTimer();
}

bool CAsyncStreamSocket::ReceiveLine(char* buffer, int size, uint32_t code, const char* terminator) {
  if (!buffer || size <= 0) return false;
  if (!terminator) terminator = "";
  buffer[0] = '\0';
  CReceiveLineRequest* r;
  if (spareLine_) {
    r = spareLine_.release();
    r->Reset(buffer, size, code, terminator);
  } else {
    r = new (std::nothrow) CReceiveLineRequest(buffer, size, code, terminator);
    if (!r) return false;
  }
  // The wait for the peer starts now, not at the last byte of a previous
  // conversation step (inside the receive loop data has just come).
  if (receiveQueue_.empty() && !inReceiveLoop_) lastProgress_ = platform::GetTickCount();
  receiveQueue_.emplace_back(r);
  if (!timerArmed_) UpdateTimeoutTimer();
  // Queued from a completion callback of this socket's own receive loop: the
  // loop takes it up as soon as the callback returns, without recursing
  // one stack level deeper per line.
  if (!inReceiveLoop_) OnReceive(0);
  return true;
}

void CAsyncStreamSocket::BeginSendBatch() { ++batchDepth_; }

void CAsyncStreamSocket::EndSendBatch() {
  if (batchDepth_ > 0) --batchDepth_;
  if (batchDepth_ > 0 || sendFill_ == 0 || flushPending_) return;
  int n = WriteSendBuffer(0, __LINE__);
  if (n >= 0) {
    if (n >= sendFill_) {
      sendFill_ = 0;
      secretFrom_ = secretTo_ = 0;
    } else {
      flushPending_ = true;
      flushOffset_ = n;
    }
    return;
  }
  int e = WSAGetLastError();
  if (e == platform::WSAEWOULDBLOCK) {
    flushPending_ = true;
    flushOffset_ = 0;
    return;
  }
  sendFill_ = 0;
  secretFrom_ = secretTo_ = 0;
  flushPending_ = false;
  // Called from inside a request's Perform (a line ends its own batch), the
  // queue cannot be failed here: that would delete the request under its
  // own feet. The send loop fails it as soon as Perform has returned.
  if (inSendPerform_) {
    sendError_ = e;
    return;
  }
  FailQueue(sendQueue_, e);
}

int CAsyncStreamSocket::WriteSendBuffer(int from, int line) {
  if (connecting_) {
    WSASetLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  int n = AsyncSocket::Send(sendBuffer_ + from, sendFill_ - from, 0);
  if (n > 0) {
    LogTransfer(true, line, sendBuffer_ + from, n, secretFrom_ - from, secretTo_ - from);
    bytesSent_ += static_cast<uint32_t>(n);
    lastProgress_ = platform::GetTickCount();
  }
  return n;
}

int CAsyncStreamSocket::Send(const void* data, int length, int flags) { return SendImpl(data, length, flags, 0, 0); }

int CAsyncStreamSocket::SendDirect(const void* data, int length, int flags, int maskFrom, int maskTo) {
  int n = AsyncSocket::Send(data, length, flags);
  if (n > 0) {
    LogTransfer(true, __LINE__ - 2, static_cast<const unsigned char*>(data), n, maskFrom, maskTo);
    bytesSent_ += static_cast<uint32_t>(n);
    lastProgress_ = platform::GetTickCount();
  }
  return n;
}

int CAsyncStreamSocket::SendImpl(const void* data, int length, int flags, int maskFrom, int maskTo) {
  if (length <= 0) return 0;
  if (batchDepth_ == 0) {
    // Bytes still waiting in the send buffer go first, or the stream would
    // be reordered.
    if (flushPending_) {
      WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    }
    if (connecting_) {
      WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    }
    return SendDirect(data, length, flags, maskFrom, maskTo);
  }
  if (flushPending_) {
    WSASetLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  auto gather = [&]() {
    int copy = std::min(kBufferSize - sendFill_, length);
    if (copy > 0) {
      std::memcpy(sendBuffer_ + sendFill_, data, static_cast<size_t>(copy));
      int from = std::max(maskFrom, 0), to = std::min(maskTo, copy);
      if (from < to) {
        if (secretTo_ <= secretFrom_) {
          secretFrom_ = sendFill_ + from;
          secretTo_ = sendFill_ + to;
        } else {
          secretFrom_ = std::min(secretFrom_, sendFill_ + from);
          secretTo_ = std::max(secretTo_, sendFill_ + to);
        }
      }
      sendFill_ += copy;
    }
    return copy;
  };
  int copied = gather();
  if (copied == length) return length;

  // The send buffer is full: write it out.
  int n = WriteSendBuffer(0, __LINE__);
  if (n >= 0) {
    if (n < sendFill_) {
      flushPending_ = true;
      flushOffset_ = n;
    } else {
      sendFill_ = 0;
      secretFrom_ = secretTo_ = 0;
    }
  } else if (WSAGetLastError() == platform::WSAEWOULDBLOCK) {
    flushPending_ = true;
    flushOffset_ = 0;
  }
  if (copied > 0) return copied;
  // Nothing of data was taken before the flush (the buffer was full when we
  // came): the flush's byte count is not data's, so never report it as
  // such. Take data now if the flush made room, otherwise ask to retry.
  if (n >= 0 && !flushPending_) {
    copied = gather();
    if (copied > 0) return copied;
  }
  if (n >= 0 || WSAGetLastError() == platform::WSAEWOULDBLOCK) WSASetLastError(platform::WSAEWOULDBLOCK);
  return -1;
}

int CAsyncStreamSocket::Refill() {
  // Requests may be queued while the connect is still under way; they wait
  // for it like for any other data.
  if (connecting_) {
    WSASetLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  int n = AsyncSocket::Receive(receiveBuffer_.get(), kReceiveBufferSize, 0);
  if (n > 0) {
    LogTransfer(false, __LINE__ - 2, receiveBuffer_.get(), n, 0, 0);
    bytesReceived_ += static_cast<uint32_t>(n);
    receiveFill_ = n;
    readPos_ = 0;
    lastProgress_ = platform::GetTickCount();
    return n;
  }
  // End of stream reads as "nothing waiting": the close notification that
  // follows tells the protocol.
  if (n == 0) WSASetLastError(platform::WSAEWOULDBLOCK);
  return -1;
}

int CAsyncStreamSocket::Receive(void* buffer, int length, int flags) {
  if (length <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  int copied = std::min(receiveFill_ - readPos_, length);
  if (copied > 0) {
    std::memcpy(out, receiveBuffer_.get() + readPos_, static_cast<size_t>(copied));
    readPos_ += copied;
  }
  if (copied == length) return length;
  if (Refill() < 0) return copied > 0 ? copied : -1;
  int more = std::min(receiveFill_ - readPos_, length - copied);
  std::memcpy(out + copied, receiveBuffer_.get() + readPos_, static_cast<size_t>(more));
  readPos_ += more;
  return copied + more;
}

bool CAsyncStreamSocket::StackTooDeep() {
  if (!gStackSet) return true;
  // The guard bounds how deep completion callbacks re-enter the queue loops.
  // It is measured from where this socket's outermost loop began, not from
  // where start-up happened to record its reference: the loop itself may
  // run far below that point (objects with large buffers live on the stack
  // between them), and a check that fails at the outermost level could never
  // succeed on a later turn either.
  uintptr_t here = StackHere();
  if (nestingDepth_ == 0) {
    stackBase_ = here;
    return false;
  }
  uintptr_t distance = here > stackBase_ ? here - stackBase_ : stackBase_ - here;
  return distance > gStackAllowance;
}

void CAsyncStreamSocket::Complete(std::unique_ptr<CSocketRequest> request, int error) {
  uint32_t code = request->Code();
  switch (request->Kind()) {
    case kLineReceived: {
      auto* line = static_cast<CReceiveLineRequest*>(request.get());
      char* buffer = line->Buffer();
      // Kept for the next line request before the callback runs, which may
      // queue that request or delete this socket (and the spare with it):
      // nothing of this object is touched once the callback has begun.
      if (!spareLine_) {
        request.release();
        spareLine_.reset(line);
      }
      OnLineReceived(buffer, code, error);
      break;
    }
    case kLineSent:
      OnLineSent(static_cast<CSendLineRequest*>(request.get())->Text(), request->Result(), code, error);
      break;
    case kBufferSent:
      OnBufferSent(static_cast<CSendBufferRequest*>(request.get())->Buffer(), request->Result(), code, error);
      break;
    default:
      break;
  }
}

void CAsyncStreamSocket::FailQueue(std::deque<std::unique_ptr<CSocketRequest>>& queue, int error) {
  auto alive = AliveToken();
  while (!queue.empty()) {
    std::unique_ptr<CSocketRequest> r = std::move(queue.front());
    queue.pop_front();
    Complete(std::move(r), error);
    if (!*alive) return;
  }
  if (&queue == &receiveQueue_) UpdateTimeoutTimer();
}

void CAsyncStreamSocket::ScheduleResume() {
  if (resumePending_) return;
  resumePending_ = true;
  std::weak_ptr<bool> weak = AliveToken();
  // Work stopped by the end of a slice or by the stack guard goes on at the
  // next turn of the loop, after timers and input have had their turn.
  Loop().Defer([this, weak]() {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    resumePending_ = false;
    if (nestingDepth_ == 0) sliceStart_ = SliceTick();
    if (!sendQueue_.empty() || flushPending_) OnSend(0);
    if (*alive && !receiveQueue_.empty()) OnReceive(0);
  });
}

void CAsyncStreamSocket::OnSend(int error) {
  if (error != 0) {
    sendFill_ = 0;
    batchDepth_ = 0;
    secretFrom_ = secretTo_ = 0;
    FailQueue(sendQueue_, error);
    return;
  }
  if (StackTooDeep()) {
    // The outermost loop sees the flag, unwinds and resumes the rest.
    deferred_ = true;
    return;
  }
  if (flushPending_) {
    int n = WriteSendBuffer(flushOffset_, __LINE__);
    if (n < 0) {
      int e = WSAGetLastError();
      if (e == platform::WSAEWOULDBLOCK) return;
      sendFill_ = 0;
      secretFrom_ = secretTo_ = 0;
      flushPending_ = false;
      FailQueue(sendQueue_, e);
      return;
    }
    flushOffset_ += n;
    if (flushOffset_ < sendFill_) return;  // the write notification brings the rest
    sendFill_ = flushOffset_ = 0;
    secretFrom_ = secretTo_ = 0;
    flushPending_ = false;
  }
  auto alive = AliveToken();
  ++nestingDepth_;
  while (!sendQueue_.empty() && !deferred_) {
    CSocketRequest* r = sendQueue_.front().get();
    bool outerPerform = !inSendPerform_;
    inSendPerform_ = true;
    int result = r->Perform(*this);
    if (outerPerform) inSendPerform_ = false;
    if (sendError_ != 0 && outerPerform) {
      int e = sendError_;
      sendError_ = 0;
      FailQueue(sendQueue_, e);
      if (!*alive) return;
      break;
    }
    if (result == -1) {
      int e = WSAGetLastError();
      if (e != platform::WSAEWOULDBLOCK) FailQueue(sendQueue_, e);
      if (!*alive) return;
      break;
    }
    if (r->IsComplete()) {
      std::unique_ptr<CSocketRequest> done = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      Complete(std::move(done), 0);
      if (!*alive) return;
    }
  }
  if (--nestingDepth_ == 0) {
    if (deferred_ && (!sendQueue_.empty() || !receiveQueue_.empty())) ScheduleResume();
    deferred_ = false;
  }
}

void CAsyncStreamSocket::OnReceive(int error) {
  uint32_t now = SliceTick();
  if (now - sliceStart_ > kSliceMs) {
    if (nestingDepth_ == 0) sliceStart_ = now;
    if (!receiveQueue_.empty()) ScheduleResume();
    return;
  }
  if (error != 0) {
    FailQueue(receiveQueue_, error);
    return;
  }
  if (StackTooDeep()) {
    // The outermost loop sees the flag, unwinds and resumes the rest.
    deferred_ = true;
    return;
  }
  auto alive = AliveToken();
  bool sliceOver = false;
  bool outerLoop = !inReceiveLoop_;
  inReceiveLoop_ = true;
  ++nestingDepth_;
  // The clock is read before every request while requests take their time,
  // and less often (at most every 32nd) while they take well under a
  // millisecond each, as a stream of short lines does.
  unsigned stride = 1, sinceCheck = 0;
  uint32_t lastCheck = now;
  while (!receiveQueue_.empty() && !deferred_) {
    if (++sinceCheck >= stride) {
      now = SliceTick();
      stride = (now == lastCheck) ? std::min(stride * 2, 32u) : 1;
      sinceCheck = 0;
      lastCheck = now;
    }
    if (now - sliceStart_ >= kSliceMs) {
      sliceOver = true;
      break;
    }
    CSocketRequest* r = receiveQueue_.front().get();
    if (r->Perform(*this) == -1) {
      int e = WSAGetLastError();
      if (e != platform::WSAEWOULDBLOCK) {
        // Requests the failure callbacks queue must not wait for a read
        // notification that a broken connection may never give.
        if (outerLoop) inReceiveLoop_ = false;
        FailQueue(receiveQueue_, e);
      }
      if (!*alive) return;
      break;
    }
    if (r->IsComplete()) {
      std::unique_ptr<CSocketRequest> done = std::move(receiveQueue_.front());
      receiveQueue_.pop_front();
      Complete(std::move(done), 0);
      if (!*alive) return;
    }
  }
  if (outerLoop) inReceiveLoop_ = false;
  if (--nestingDepth_ == 0) {
    // Work stopped by the stack guard may be in either queue (a reply sent
    // from a receive callback); work stopped by the slice is receive work.
    if ((deferred_ && (!sendQueue_.empty() || !receiveQueue_.empty())) || (sliceOver && !receiveQueue_.empty()))
      ScheduleResume();
    deferred_ = false;
    if (receiveQueue_.empty() && timerArmed_ && !connecting_) UpdateTimeoutTimer();
  }
}

void CAsyncStreamSocket::OnTick() {
  auto alive = AliveToken();
  OnSend(0);
  if (*alive) OnReceive(0);
}

void CAsyncStreamSocket::CloseHandleOnly() { AsyncSocket::Close(); }

void CAsyncStreamSocket::Close() {
  if (Handle() == kInvalid) return;
  ShutDown(SHUT_RDWR);
  CancelNotifications();
  sendFill_ = 0;
  flushPending_ = false;
  batchDepth_ = 0;
  secretFrom_ = secretTo_ = 0;
  AsyncSocket::Close();
  connecting_ = false;
  auto alive = AliveToken();
  FailQueue(receiveQueue_, platform::WSAECONNRESET);
  if (!*alive) return;
  FailQueue(sendQueue_, platform::WSAECONNRESET);
  if (!*alive) return;
  UpdateTimeoutTimer();
}

// ---------------------------------------------------------------------------
// Time-out of connects and receive requests

void CAsyncStreamSocket::ConnectStarted() {
  connecting_ = true;
  lastProgress_ = platform::GetTickCount();
  UpdateTimeoutTimer();
}

void CAsyncStreamSocket::ConnectFinished() {
  connecting_ = false;
  lastProgress_ = platform::GetTickCount();
  UpdateTimeoutTimer();
}

void CAsyncStreamSocket::DispatchConnect(int error) {
  ConnectFinished();
  OnConnect(error);
}

void CAsyncStreamSocket::AbortConnect() { CloseHandleOnly(); }

void CAsyncStreamSocket::UpdateTimeoutTimer() {
  bool wanted = SocketTimeout() > 0 && WaitingOnPeer();
  if (wanted == timerArmed_) return;
  timerArmed_ = wanted;
  if (wanted)
    Loop().SetTimer(this, kTimeoutTimerId, kTimeoutCheckMs, [this]() { CheckTimeout(); });
  else
    Loop().KillTimer(this, kTimeoutTimerId);
}

void CAsyncStreamSocket::CheckTimeout() {
  int seconds = SocketTimeout();
  if (seconds > 0 && platform::GetTickCount() - lastProgress_ >= static_cast<uint32_t>(seconds) * 1000u) {
    auto alive = AliveToken();
    if (connecting_) {
      connecting_ = false;
      AbortConnect();
      OnConnect(platform::WSAETIMEDOUT);
      if (!*alive) return;
    } else {
      if (!receiveQueue_.empty()) {
        FailQueue(receiveQueue_, platform::WSAETIMEDOUT);
        if (!*alive) return;
      }
      if (!sendQueue_.empty() || flushPending_) {
        // What the peer never took is dropped, as after a failed write.
        sendFill_ = flushOffset_ = 0;
        flushPending_ = false;
        batchDepth_ = 0;
        secretFrom_ = secretTo_ = 0;
        FailQueue(sendQueue_, platform::WSAETIMEDOUT);
        if (!*alive) return;
      }
    }
    lastProgress_ = platform::GetTickCount();
  }
  UpdateTimeoutTimer();
}

// ---------------------------------------------------------------------------
// CAsyncClientSocket

CAsyncClientSocket::CAsyncClientSocket() = default;
CAsyncClientSocket::~CAsyncClientSocket() = default;

bool CAsyncClientSocket::CreateSocket(uint16_t port, const char* address) {
  uint32_t bindAddress = htonl(INADDR_ANY);
  if (address && *address && !ParseDottedAddress(address, &bindAddress)) {
    WSASetLastError(platform::WSAEINVAL);
    return false;
  }
  bindPort_ = port;
  bindAddress_ = address ? address : "";
  if (!Create(SOCK_STREAM)) return false;
  if (!SetReuseAddress() || !Bind(bindAddress, port)) {
    int e = WSAGetLastError();
    CloseHandleOnly();
    WSASetLastError(e);
    return false;
  }
  connectTried_ = false;
  return true;
}

bool CAsyncClientSocket::Reopen() {
  // A socket whose connect failed cannot connect again: make a fresh one
  // bound as the first was. Bytes of an earlier connection must not reach
  // the next one.
  CloseHandleOnly();
  ResetBuffers();
  return CreateSocket(bindPort_, bindAddress_.empty() ? nullptr : bindAddress_.c_str());
}

void CAsyncClientSocket::Close() {
  lookupWnd_.reset();
  CAsyncStreamSocket::Close();
}

void CAsyncClientSocket::AbortConnect() {
  lookupWnd_.reset();
  CloseHandleOnly();
}

bool CAsyncClientSocket::ConnectByName(const char* host, uint16_t port) {
  if (!host) {
    WSASetLastError(platform::WSAEFAULT);
    return false;
  }
  if (Handle() == kInvalid || connectTried_) {
    if (!Reopen()) return false;
  }
  connectTried_ = true;
  uint32_t address;
  if (ParseDottedAddress(host, &address)) {
    ConnectStarted();
    if (Connect(address, port)) {
      DispatchConnect(0);
      return true;
    }
    if (WSAGetLastError() == platform::WSAEWOULDBLOCK) return true;
    int e = WSAGetLastError();
    ConnectFinished();
    WSASetLastError(e);
    return false;
  }
  port_ = port;
  lookupWnd_.reset(new (std::nothrow) CHostLookupWnd);
  if (!lookupWnd_ || !lookupWnd_->Create(this)) {
    lookupWnd_.reset();
    WSASetLastError(platform::WSAENOBUFS);
    return false;
  }
  ConnectStarted();
  if (lookupWnd_->LookupHost(host, hostEntry_, sizeof hostEntry_) == 0) {
    int e = WSAGetLastError();
    ConnectFinished();
    WSASetLastError(e);
    return false;
  }
  return true;
}

void CAsyncClientSocket::OnHostResolved(uint32_t task, int length, int error) {
  if (error != 0) {
    DispatchConnect(error);
    return;
  }
  uint32_t address = FirstHostAddress(hostEntry_, length);
  if (Connect(address, port_)) {
    DispatchConnect(0);
    return;
  }
  int e = WSAGetLastError();
  if (e != platform::WSAEWOULDBLOCK) DispatchConnect(e);
}

// ---------------------------------------------------------------------------
// CAsyncServerSocket

static CAsyncBaseSocket* NewServerSocket() { return new (std::nothrow) CAsyncServerSocket; }
const CRuntimeClass CAsyncServerSocket::classCAsyncServerSocket{"CAsyncServerSocket", NewServerSocket};

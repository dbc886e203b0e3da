// The stream socket's requests and its reads and writes: the send and
// receive queues, send batches, the receive slice, the stack guard, close,
// and the socket log of every transfer. Its time-out is in sockettimeout.cpp,
// switching its transport (TLS) in sockettls.cpp, the registry of live
// sockets in socketregistry.cpp.
#include "net/asystskt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/requests.h"
#include "net/socketlog.h"
#include "platform/eventloop.h"
#include "platform/tick.h"

using platform::WSAGetLastError;
using platform::WSASetLastError;

namespace {

bool gStackSet = false;
size_t gStackAllowance = 0;

// The receive slice's clock, read once per request: the program's clock,
// read coarsely. Slice start and now must come from the same clock.
uint32_t SliceTick() { return platform::CoarseTickCount(); }

uintptr_t StackHere() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

void SetStackAllowance(size_t bytes) {
  gStackAllowance = bytes;
  gStackSet = true;
}

// ---------------------------------------------------------------------------
// CAsyncStreamSocket

static CAsyncBaseSocket* NewStreamSocket() { return new (std::nothrow) CAsyncStreamSocket; }
const CRuntimeClass CAsyncStreamSocket::classCAsyncStreamSocket{"CAsyncStreamSocket", NewStreamSocket};

CAsyncStreamSocket::CAsyncStreamSocket()
    : transport_(std::make_unique<CPlainTransport>(*this)),
      receiveBuffer_(new unsigned char[kReceiveBufferSize]),
      sliceStart_(SliceTick()) {}

CAsyncStreamSocket::~CAsyncStreamSocket() {
  if (timerArmed_) Loop().KillTimer(this, kTimeoutTimerId);
}

bool CAsyncStreamSocket::SendLine(const char* text, uint32_t code, const char* terminator, bool secret) {
  if (!text) text = "";
  if (!terminator) terminator = "";
  CSendLineRequest* r;
  try {
    r = new CSendLineRequest(text, code, terminator, secret);
  } catch (const std::bad_alloc&) {
    return false;
  }
  QueueSend(r);
  return true;
}

bool CAsyncStreamSocket::SendOwnedBuffer(std::string bytes, uint32_t code) {
  CSendBufferRequest* r = new (std::nothrow) CSendBufferRequest(std::move(bytes), code);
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
  int n = transport_->Write(sendBuffer_ + from, sendFill_ - from);
  if (n > 0) {
    LogTransfer(__FILE__, line, true, sendBuffer_ + from, n, secretFrom_ - from, secretTo_ - from);
    bytesSent_ += static_cast<uint32_t>(n);
    lastProgress_ = platform::GetTickCount();
  } else if (n < 0) {
    NoteBlocked(false);
  }
  return n;
}

int CAsyncStreamSocket::Send(const void* data, int length, int flags) { return SendImpl(data, length, flags, 0, 0); }

int CAsyncStreamSocket::SendDirect(const void* data, int length, int flags, int maskFrom, int maskTo) {
  int n = transport_->Write(data, length);
  if (n > 0) {
    LogTransfer(__FILE__, __LINE__ - 2, true, static_cast<const unsigned char*>(data), n, maskFrom, maskTo);
    bytesSent_ += static_cast<uint32_t>(n);
    lastProgress_ = platform::GetTickCount();
  } else if (n < 0) {
    NoteBlocked(false);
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
  int n = transport_->Read(receiveBuffer_.get(), kReceiveBufferSize);
  if (n > 0) {
    LogTransfer(__FILE__, __LINE__ - 2, false, receiveBuffer_.get(), n, 0, 0);
    bytesReceived_ += static_cast<uint32_t>(n);
    receiveFill_ = n;
    readPos_ = 0;
    lastProgress_ = platform::GetTickCount();
    return n;
  }
  // End of stream reads as "nothing waiting": the close notification that
  // follows tells the protocol.
  if (n == 0)
    WSASetLastError(platform::WSAEWOULDBLOCK);
  else
    NoteBlocked(true);
  return -1;
}

void CAsyncStreamSocket::NoteBlocked(bool reading) {
  if (WSAGetLastError() != platform::WSAEWOULDBLOCK) return;
  CByteTransport::Wait wait = transport_->Blocked();
  if (reading && wait == CByteTransport::Wait::kWritable) readWaitsForWrite_ = true;
  if (!reading && wait == CByteTransport::Wait::kReadable) writeWaitsForRead_ = true;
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

void CAsyncStreamSocket::Complete(std::unique_ptr<CSocketRequest>&& request, int error) {
  uint32_t code = request->Code();
  switch (request->Kind()) {
    case kLineReceived: {
      auto* line = static_cast<CReceiveLineRequest*>(request.get());
      char* buffer = line->Buffer();
      const int length = line->Length();
      // Kept for the next line request before the callback runs, which may
      // queue that request or delete this socket (and the spare with it):
      // nothing of this object is touched once the callback has begun.
      if (!spareLine_) {
        request.release();
        spareLine_.reset(line);
      }
      OnLineReceived(buffer, length, code, error);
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
  if (readWaitsForWrite_ && error == 0) {
    // The read that had to write first can go on now.
    readWaitsForWrite_ = false;
    if (!receiveQueue_.empty()) {
      auto alive = AliveToken();
      OnReceive(0);
      if (!*alive) return;
    }
  }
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
  if (writeWaitsForRead_ && error == 0) {
    // The write that had to read first can go on now, whatever becomes of
    // the receive work below.
    writeWaitsForRead_ = false;
    if (!sendQueue_.empty() || flushPending_) {
      auto alive = AliveToken();
      OnSend(0);
      if (!*alive) return;
    }
  }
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
    // Bytes the transport holds are never announced by the poller: reading
    // goes on by itself while a request waits.
    if ((deferred_ && (!sendQueue_.empty() || !receiveQueue_.empty())) ||
        (!receiveQueue_.empty() && (sliceOver || transport_->HasBufferedInput())))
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

void CAsyncStreamSocket::ResetBuffers() {
  readPos_ = receiveFill_ = sendFill_ = flushOffset_ = 0;
  flushPending_ = false;
  batchDepth_ = 0;
  secretFrom_ = secretTo_ = 0;
  readWaitsForWrite_ = writeWaitsForRead_ = false;
  tlsSetupFailure_ = {};
  // A layer switched on for the earlier connection (TLS) has nothing to do
  // with the next one.
  transport_ = std::make_unique<CPlainTransport>(*this);
}

void CAsyncStreamSocket::LogTransfer(const char* source, int line, bool send, const unsigned char* data, int n,
                                     int maskFrom, int maskTo) {
  if (!logging_ || n <= 0 || !SocketLogOpen()) return;
  // The heading names the file and the line of the read or write.
  std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  WriteSocketLog(socketlog::FormatTransfer(source, line, send, Handle(), bytes, maskFrom, maskTo));
}

void CAsyncStreamSocket::Close() {
  if (!transport_->IsOpen()) return;
  transport_->ShutDown();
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
// CAsyncServerSocket

static CAsyncBaseSocket* NewServerSocket() { return new (std::nothrow) CAsyncServerSocket; }
const CRuntimeClass CAsyncServerSocket::classCAsyncServerSocket{"CAsyncServerSocket", NewServerSocket};

// The bound on every wait of a stream socket on its peer: a connect (the
// host lookup included), a queued receive request, or bytes to send that
// see no progress for the socket's time-out fail with 10060. One periodic
// timer per waiting socket checks it, on the program's clock.
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"

namespace {

constexpr unsigned kTimeoutCheckMs = 1000;

}  // namespace

void CAsyncStreamSocket::SetTimeout(int seconds) {
  timeout_ = seconds < 0 ? kDefaultTimeout : seconds;
  UpdateTimeoutTimer();
}

bool CAsyncStreamSocket::WaitingOnPeer() const {
  return connecting_ || !receiveQueue_.empty() || !sendQueue_.empty() || flushPending_;
}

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

#include "net/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/asyncsocket.h"
#include "platform/eventloop.h"
#include "platform/wserrors.h"

using platform::WSASetLastError;

CByteTransport::~CByteTransport() = default;

// ---------------------------------------------------------------------------
// CPlainTransport

int CPlainTransport::Read(void* buffer, int length) { return socket_.Receive(buffer, length, 0); }

int CPlainTransport::Write(const void* data, int length) { return socket_.Send(data, length, 0); }

bool CPlainTransport::ShutDown() { return socket_.ShutDown(SHUT_RDWR); }

bool CPlainTransport::IsOpen() const { return socket_.Handle() != platform::AsyncSocket::kInvalid; }

// ---------------------------------------------------------------------------
// CMemoryTransport

struct CMemoryTransport::Pipe {
  size_t capacity = 0;
  // inbound[i]: bytes written by the other end for end i, read from readAt[i].
  std::string inbound[2];
  size_t readAt[2] = {0, 0};
  // End i has shut down (or is gone): it writes nothing more.
  bool closed[2] = {false, false};
  CMemoryTransport* ends[2] = {nullptr, nullptr};

  size_t Unread(int side) const { return inbound[side].size() - readAt[side]; }
};

std::pair<std::unique_ptr<CMemoryTransport>, std::unique_ptr<CMemoryTransport>> CMemoryTransport::MakePair(
    size_t capacity) {
  auto pipe = std::make_shared<Pipe>();
  pipe->capacity = capacity > 0 ? capacity : 1;
  std::unique_ptr<CMemoryTransport> a(new CMemoryTransport(pipe, 0));
  std::unique_ptr<CMemoryTransport> b(new CMemoryTransport(pipe, 1));
  return {std::move(a), std::move(b)};
}

CMemoryTransport::CMemoryTransport(std::shared_ptr<Pipe> pipe, int side)
    : pipe_(std::move(pipe)), side_(side), alive_(std::make_shared<bool>(true)) {
  pipe_->ends[side_] = this;
}

CMemoryTransport::~CMemoryTransport() {
  *alive_ = false;
  pipe_->ends[side_] = nullptr;
  if (!pipe_->closed[side_]) {
    // Gone without a shutdown: to the peer that is a close like any other.
    pipe_->closed[side_] = true;
    if (CMemoryTransport* peer = Peer()) peer->Poke();
  }
}

CMemoryTransport* CMemoryTransport::Peer() const { return pipe_->ends[1 - side_]; }

void CMemoryTransport::Attach(platform::AsyncSocket* socket) {
  socket_ = socket;
  // A connection just made may write at once: it is told so once.
  writeArmed_ = true;
  Poke();
}

void CMemoryTransport::Poke() {
  if (pokePending_ || !socket_) return;
  pokePending_ = true;
  std::weak_ptr<bool> weak = alive_;
  platform::EventLoop::Current().Defer([this, weak]() {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    pokePending_ = false;
    Notify();
  });
}

void CMemoryTransport::Notify() {
  if (!open_ || !socket_) return;
  std::weak_ptr<bool> weak = alive_;
  // As the platform socket orders them: room to write first, then data.
  const int peerSide = 1 - side_;
  if (writeArmed_ && !pipe_->closed[peerSide] && pipe_->Unread(peerSide) < pipe_->capacity) {
    writeArmed_ = false;
    socket_->OnSend(0);
    auto alive = weak.lock();
    if (!alive || !*alive || !open_) return;
  }
  if (!readArmed_ || closeReported_) return;
  if (pipe_->Unread(side_) > 0) {
    readArmed_ = false;
    socket_->OnReceive(0);
  } else if (pipe_->closed[peerSide]) {
    readArmed_ = false;
    closeReported_ = true;
    socket_->OnClose(0);
  }
}

int CMemoryTransport::Read(void* buffer, int length) {
  if (!open_) {
    WSASetLastError(platform::WSAENOTSOCK);
    return -1;
  }
  // As after a read of the platform socket: the next notification is due
  // when something is (still) there.
  readArmed_ = true;
  Poke();
  std::string& in = pipe_->inbound[side_];
  size_t& at = pipe_->readAt[side_];
  size_t n = std::min(pipe_->Unread(side_), static_cast<size_t>(std::max(length, 0)));
  if (n == 0) {
    if (pipe_->closed[1 - side_]) return 0;
    WSASetLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  std::memcpy(buffer, in.data() + at, n);
  at += n;
  if (at == in.size()) {
    in.clear();
    at = 0;
  } else if (at > in.size() / 2) {
    in.erase(0, at);
    at = 0;
  }
  // Room was made: a writer that met a full pipe hears about it.
  if (CMemoryTransport* peer = Peer()) peer->Poke();
  return static_cast<int>(n);
}

int CMemoryTransport::Write(const void* data, int length) {
  if (!open_) {
    WSASetLastError(platform::WSAENOTSOCK);
    return -1;
  }
  const int peerSide = 1 - side_;
  if (pipe_->closed[peerSide]) {
    WSASetLastError(platform::WSAECONNRESET);
    return -1;
  }
  if (length <= 0) return 0;
  size_t room = pipe_->capacity - std::min(pipe_->capacity, pipe_->Unread(peerSide));
  if (room == 0) {
    writeArmed_ = true;
    WSASetLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  size_t n = std::min(room, static_cast<size_t>(length));
  pipe_->inbound[peerSide].append(static_cast<const char*>(data), n);
  written_.append(static_cast<const char*>(data), n);
  // The rest of a partial write is wanted as soon as there is room again.
  if (n < static_cast<size_t>(length)) writeArmed_ = true;
  if (CMemoryTransport* peer = Peer()) peer->Poke();
  return static_cast<int>(n);
}

bool CMemoryTransport::ShutDown() {
  if (!open_) {
    WSASetLastError(platform::WSAENOTSOCK);
    return false;
  }
  open_ = false;
  pipe_->closed[side_] = true;
  if (CMemoryTransport* peer = Peer()) peer->Poke();
  return true;
}

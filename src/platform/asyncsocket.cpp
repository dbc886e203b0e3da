/*
 * Turns the event loop's poll readiness on a non-blocking IPv4 socket into one-shot notifications,
 * with errors reported as WSA codes. Create or Attach registers the descriptor, and HandleEvents
 * then disarms a notification before calling its virtual handler. The handler's own I/O call arms
 * it again: Receive, ReceiveFrom and Accept for reading, a blocked or partial send for writing.
 * The armed flags and the connection state are shared by all of these, and Rearm derives the poll
 * mask from them, so a change to a flag takes effect only once Rearm runs.
 */
#include "platform/asyncsocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/eventloop.h"
#include "platform/wserrors.h"

namespace platform {

namespace {

void SetErrno() { WSASetLastError(WsaFromErrno(errno)); }

// The address is taken as already in network byte order, while the port is in host order and is
// swapped here.
sockaddr_in MakeAddr(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

AsyncSocket::AsyncSocket() : alive_(std::make_shared<bool>(true)) {}

// The flag is cleared first because HandleEvents may be further up the stack, in a handler that
// deletes this object, and tests its own copy of the flag on return. The watch goes before the
// descriptor is closed, since the system may reuse the number at once.
AsyncSocket::~AsyncSocket() {
  *alive_ = false;
  if (fd_ != kInvalid) {
    Loop().UnwatchFd(fd_);
    ::close(fd_);
    fd_ = kInvalid;
  }
}

EventLoop& AsyncSocket::Loop() const { return EventLoop::Current(); }

bool AsyncSocket::Create(int type) {
  if (fd_ != kInvalid) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErrno();
    return false;
  }
  fd_ = fd;
  type_ = type;
  Register();
  // A datagram socket has no connection to wait for, so it is polled for reading from the start.
  if (type == SOCK_DGRAM) {
    active_ = true;
    Rearm();
  }
  return true;
}

// Takes ownership of fd only on success; after a false return the caller still has to close it.
bool AsyncSocket::Attach(int fd, int type) {
  if (fd_ != kInvalid || fd < 0) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    SetErrno();
    return false;
  }
  fd_ = fd;
  type_ = type;
  Register();
  // A socket taken over (accepted) may write at once: say so once.
  active_ = true;
  writeArmed_ = true;
  Rearm();
  return true;
}

void AsyncSocket::Register() {
  notify_ = true;
  // An unconnected stream socket polls as hung up: it is left out of the
  // poll set until it connects, listens or is accepted.
  active_ = false;
  listening_ = connecting_ = closeReported_ = false;
  readArmed_ = true;
  writeArmed_ = false;
  // The callback holds only a weak reference, so one that runs after the socket is destroyed finds
  // the flag gone or false and does not touch this.
  std::weak_ptr<bool> alive = alive_;
  Loop().WatchFd(fd_, 0, [this, alive](short revents) {
    auto a = alive.lock();
    if (a && *a) HandleEvents(revents);
  });
}

// For example, a connected stream with reading armed and nothing blocked polls for POLLIN alone,
// and one still connecting adds POLLOUT. After the close is reported POLLIN is dropped, because a
// stream at its end stays readable for good.
void AsyncSocket::Rearm() {
  if (fd_ == kInvalid) return;
  short ev = 0;
  if (notify_ && active_) {
    if (readArmed_ && !closeReported_) ev |= POLLIN;
    if (writeArmed_ || connecting_) ev |= POLLOUT;
  }
  Loop().SetFdEvents(fd_, ev);
}

void AsyncSocket::ReadArmAgain() {
  if (!readArmed_) {
    readArmed_ = true;
    Rearm();
  }
}

void AsyncSocket::HandleEvents(short revents) {
  std::shared_ptr<bool> alive = alive_;
  if (!notify_ || fd_ == kInvalid) return;

  if (connecting_) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    // The outcome of a non-blocking connect is found in SO_ERROR: 0 means connected, anything else
    // is the errno of the failure.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    connecting_ = false;
    writeArmed_ = (err == 0);
    active_ = (err == 0);
    Rearm();
    DispatchConnect(WsaFromErrno(err));
    return;  // the write notification follows on the next turn
  }

  if (listening_) {
    if ((revents & POLLIN) && readArmed_) {
      // Disarmed before the handler runs, because Accept inside it arms reading again; clearing
      // the flag afterwards would undo that and lose later connections.
      readArmed_ = false;
      Rearm();
      OnAccept(0);
    }
    return;
  }

  if ((revents & POLLOUT) && writeArmed_) {
    writeArmed_ = false;
    Rearm();
    OnSend(0);
    // The handler may have deleted or closed the socket. The local flag is tested first, as fd_
    // may no longer exist.
    if (!*alive || fd_ == kInvalid) return;
  }

  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    if (!readArmed_ || closeReported_) return;
    int avail = 0;
    // Datagrams skip the byte count test below: an empty datagram counts 0 bytes and would pass
    // for a close.
    if (type_ == SOCK_DGRAM) {
      readArmed_ = false;
      Rearm();
      OnReceive(0);
      return;
    }
    // Unread bytes come before the close, so a peer that sends and hangs up at once has its last
    // data delivered first.
    if (ioctl(fd_, FIONREAD, &avail) == 0 && avail > 0) {
      readArmed_ = false;
      Rearm();
      OnReceive(0);
      return;
    }
    // Nothing to read: the peer closed, or the connection broke.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    // With no error pending, a one-byte peek decides: 0 is an orderly close, EAGAIN a false alarm,
    // and 1 means data arrived after the count was taken.
    if (err == 0) {
      char c;
      ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        err = errno;
      } else if (r > 0) {
        readArmed_ = false;
        Rearm();
        OnReceive(0);
        return;
      }
    }
    closeReported_ = true;
    readArmed_ = false;
    Rearm();
    OnClose(WsaFromErrno(err));
  }
}

bool AsyncSocket::SetReuseAddress() {
  int one = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    SetErrno();
    return false;
  }
  return true;
}

bool AsyncSocket::Bind(uint32_t address, uint16_t port) {
  sockaddr_in sa = MakeAddr(address, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    SetErrno();
    return false;
  }
  return true;
}

bool AsyncSocket::Listen(int backlog) {
  if (::listen(fd_, backlog) < 0) {
    SetErrno();
    return false;
  }
  listening_ = true;
  active_ = true;
  readArmed_ = true;
  Rearm();
  return true;
}

// False with WSAEWOULDBLOCK means the attempt is under way and DispatchConnect will bring the
// result. True means connected at once: DispatchConnect is not called, and OnSend comes first.
bool AsyncSocket::Connect(uint32_t address, uint16_t port) {
  if (fd_ == kInvalid) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  sockaddr_in sa = MakeAddr(address, port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    active_ = true;
    writeArmed_ = true;
    Rearm();
    return true;
  }
  if (errno == EINPROGRESS) {
    connecting_ = true;
    active_ = true;
    Rearm();
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
  }
  SetErrno();
  return false;
}

bool AsyncSocket::Accept(AsyncSocket& into) {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Kept because arming again may overwrite errno. Reading is armed even after a failure, or no
  // further connection would be announced.
  int saved = errno;
  ReadArmAgain();
  if (fd < 0) {
    WSASetLastError(WsaFromErrno(saved));
    return false;
  }
  if (!into.Attach(fd, SOCK_STREAM)) {
    ::close(fd);
    return false;
  }
  return true;
}

int AsyncSocket::Receive(void* buffer, int length, int flags) {
  if (fd_ == kInvalid) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  ssize_t r = ::recv(fd_, buffer, length, flags | MSG_DONTWAIT);
  int saved = errno;
  if (type_ == SOCK_STREAM && r > 0) {
    // Without this our delayed ACK and the peer's Nagle hold back the last
    // piece of every multi-part reply for about 40 ms.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  // Armed after every outcome. If 5000 bytes wait and 2000 are read, the other 3000 bring another
  // OnReceive.
  ReadArmAgain();
  if (r < 0) {
    WSASetLastError(WsaFromErrno(saved));
    return -1;
  }
  return static_cast<int>(r);
}

// May take only part of the data, say 4096 of 10000 bytes; the caller keeps the rest and sends it
// from OnSend. MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE.
int AsyncSocket::Send(const void* data, int length, int flags) {
  if (fd_ == kInvalid) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  ssize_t r = ::send(fd_, data, length, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0) {
    int saved = errno;
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      writeArmed_ = true;
      Rearm();
    }
    WSASetLastError(WsaFromErrno(saved));
    return -1;
  }
  // The rest of a partial write is wanted as soon as there is room again.
  if (r < length && type_ == SOCK_STREAM) {
    writeArmed_ = true;
    Rearm();
  }
  return static_cast<int>(r);
}

int AsyncSocket::SendTo(const void* data, int length, uint32_t address, uint16_t port) {
  if (fd_ == kInvalid) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  sockaddr_in sa = MakeAddr(address, port);
  ssize_t r = ::sendto(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r < 0) {
    int saved = errno;
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      writeArmed_ = true;
      Rearm();
    }
    WSASetLastError(WsaFromErrno(saved));
    return -1;
  }
  return static_cast<int>(r);
}

int AsyncSocket::ReceiveFrom(void* buffer, int length, uint32_t* address, uint16_t* port) {
  if (fd_ == kInvalid) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(fd_, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  int saved = errno;
  ReadArmAgain();
  if (r < 0) {
    WSASetLastError(WsaFromErrno(saved));
    return -1;
  }
  // The address is handed back in network byte order and the port in host order, the same forms
  // SendTo takes. Either pointer may be null.
  if (address) *address = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return static_cast<int>(r);
}

bool AsyncSocket::Available(int* count) {
  int n = 0;
  if (fd_ == kInvalid || ioctl(fd_, FIONREAD, &n) < 0) {
    if (fd_ == kInvalid)
      WSASetLastError(WSAENOTSOCK);
    else
      SetErrno();
    *count = 0;
    return false;
  }
  *count = n;
  return true;
}

bool AsyncSocket::ShutDown(int how) {
  if (::shutdown(fd_, how) < 0) {
    SetErrno();
    return false;
  }
  return true;
}

bool AsyncSocket::GetSockName(uint32_t* address, uint16_t* port) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    SetErrno();
    return false;
  }
  if (address) *address = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return true;
}

// The descriptor stays open and can still be read and written, but no handler is called until
// Register runs for a new descriptor.
void AsyncSocket::CancelNotifications() {
  notify_ = false;
  Rearm();
}

// Does not call OnClose. A second call does nothing, and the object can be used again through
// Create or Attach.
void AsyncSocket::Close() {
  if (fd_ == kInvalid) return;
  Loop().UnwatchFd(fd_);
  ::close(fd_);
  fd_ = kInvalid;
  notify_ = active_ = listening_ = connecting_ = readArmed_ = writeArmed_ = false;
}

}  // namespace platform

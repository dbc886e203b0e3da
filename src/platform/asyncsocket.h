// AsyncSocket: a non-blocking socket whose events arrive as six
// notifications on the event loop, under the rules the program was written
// for:
//  - read (or accept) is reported once and not again until the program reads
//    (or accepts) again, so unread data never makes the loop spin;
//  - write is reported once after a connect or an accept, and afterwards only
//    after a send met "would block";
//  - connect completion is reported once, with its error;
//  - close is reported once: after the data before it has been read, or at
//    once with a hard error.
// Errors are Windows Sockets numbers (wserrors.h), kept per thread as
// WSAGetLastError gives them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

namespace platform {

class EventLoop;

class AsyncSocket {
 public:
  AsyncSocket();
  virtual ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  static constexpr int kInvalid = -1;
  int Handle() const { return fd_; }

  // A new socket (SOCK_STREAM or SOCK_DGRAM) with all notifications on.
  bool Create(int type = SOCK_STREAM);
  // Takes over an already open socket (made non-blocking here).
  bool Attach(int fd, int type = SOCK_STREAM);

  bool SetReuseAddress();
  // Addresses are IPv4 in network byte order; ports in host order.
  bool Bind(uint32_t address, uint16_t port);
  bool Listen(int backlog);
  // False with WSAEWOULDBLOCK when the connect is under way: the outcome
  // comes as OnConnect.
  bool Connect(uint32_t address, uint16_t port);
  // Accepts the waiting connection into `into`, which must hold no socket.
  bool Accept(AsyncSocket& into);

  // -1 on failure with the error set; 0 from Receive means the peer closed.
  int Receive(void* buffer, int length, int flags = 0);
  int Send(const void* data, int length, int flags = 0);
  int SendTo(const void* data, int length, uint32_t address, uint16_t port);
  int ReceiveFrom(void* buffer, int length, uint32_t* address, uint16_t* port);
  // Bytes waiting to be read (FIONREAD).
  bool Available(int* count);
  bool ShutDown(int how = SHUT_RDWR);
  bool GetSockName(uint32_t* address, uint16_t* port) const;
  // No more notifications for this socket (it stays open).
  void CancelNotifications();
  // Closes the handle; no notification follows.
  virtual void Close();

  // Notifications; each gets the Windows Sockets error of its event.
  virtual void OnReceive(int error) {}
  virtual void OnSend(int error) {}
  virtual void OnOutOfBandData(int error) {}
  virtual void OnAccept(int error) {}
  virtual void OnConnect(int error) {}
  virtual void OnClose(int error) {}

 protected:
  // Which loop delivers this socket's notifications: the current one.
  EventLoop& Loop() const;
  // How a finished connect reaches OnConnect; a layer that has to see every
  // connect outcome (whatever a subclass does in OnConnect) hooks in here.
  virtual void DispatchConnect(int error) { OnConnect(error); }
  // Turns false when this object is destroyed: a loop that calls out to
  // code that may delete the object checks it before touching it again.
  std::shared_ptr<bool> AliveToken() const { return alive_; }

 private:
  void Register();
  void Rearm();
  void HandleEvents(short revents);
  void ReadArmAgain();

  int fd_ = kInvalid;
  int type_ = SOCK_STREAM;
  bool notify_ = false;      // notifications wanted at all
  bool active_ = false;      // connected, accepted, listening or datagram: worth polling
  bool listening_ = false;
  bool connecting_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool closeReported_ = false;
  std::shared_ptr<bool> alive_;  // false once destroyed, for callbacks in flight
};

}  // namespace platform

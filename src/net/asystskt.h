// The socket family every TCP conversation of the program runs on:
//  - CAsyncBaseSocket: registered among the live sockets, ticked by
//    TickAllSockets;
//  - CAsyncStreamSocket: queues of send and receive requests, each request
//    finished by a completion callback, send batches over a 2048-byte
//    buffer, byte counters and the socket log; the bytes move through a
//    byte transport (transport.h): the socket's own handle unless another
//    is switched on;
//  - CAsyncClientSocket (clientsocket.h, included at the end): connects to a
//    host by name or dotted address;
//  - CAsyncServerSocket: the class of connections accepted by a listener.
//
// Protocol classes derive from CAsyncClientSocket (or CAsyncServerSocket),
// queue requests, and react in the completion callbacks by queuing the next
// ones. A line to send is copied when it is queued; a buffer to send and a
// buffer to receive a line into stay the caller's and must live until the
// request's callback. Every callback gets the request's 32-bit code back
// untouched and an error (0, or a Windows Sockets number).
//
// Every wait on a peer is bounded: a connect, a queued receive request, or a
// send the peer does not take, that sees no progress (no byte read or
// written) for the socket's time-out (SetTimeout; a socket given none
// waits kDefaultTimeout, 300 seconds; 0 = no limit) fails with 10060, through OnConnect or the requests'
// callbacks, so the protocol's ordinary error path handles it. Time-outs and
// receive slices run on the program's clock (platform/tick.h), so a test on
// a manual clock sees them pass without waiting for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "net/socketlog.h"
#include "net/tlstransport.h"
#include "net/transport.h"
#include "platform/asyncsocket.h"
#include "platform/wserrors.h"

class CAsyncBaseSocket;

// Run-time class record: a name and, for classes that can be made from the
// record (listener sessions), a factory.
struct CRuntimeClass {
  const char* className;
  CAsyncBaseSocket* (*createObject)();
  // A new object, or nullptr when the class has no factory or memory ran out.
  CAsyncBaseSocket* CreateObject() const { return createObject ? createObject() : nullptr; }
};

class CAsyncBaseSocket : public platform::AsyncSocket {
 public:
  CAsyncBaseSocket();
  ~CAsyncBaseSocket() override;
  static const CRuntimeClass classCAsyncBaseSocket;
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCAsyncBaseSocket; }
  virtual void OnTick() {}
};

// Request kinds: which completion callback finishes a request.
enum SocketRequestKind : int {
  kLineReceived,
  kLineSent,
  kBufferSent,
};

class CAsyncStreamSocket;
class CReceiveLineRequest;
class CSendLineRequest;
class CSendBufferRequest;

class CSocketRequest {
 public:
  explicit CSocketRequest(uint32_t code) : code_(code) {}
  virtual ~CSocketRequest() = default;
  virtual int Kind() const = 0;
  virtual bool IsComplete() const = 0;
  // Works on the socket; -1 when it has to stop (the socket error says why).
  virtual int Perform(CAsyncStreamSocket& socket) = 0;
  virtual int Result() const { return 0; }
  uint32_t Code() const { return code_; }

 protected:
  void SetCode(uint32_t code) { code_ = code; }

 private:
  uint32_t code_;
};

class CAsyncStreamSocket : public CAsyncBaseSocket {
 public:
  // Send batches leave in writes of this size.
  static constexpr int kBufferSize = 2048;
  // Network reads take up to this much at a time. Larger than the send
  // buffer: how many bytes one read takes decides nothing a protocol sees
  // (the request limits decide where long lines are cut), and a bigger
  // read costs one system call where 2048-byte reads cost thirty-two.
  static constexpr int kReceiveBufferSize = 65536;
  static constexpr unsigned kSliceMs = 250;

  CAsyncStreamSocket();
  ~CAsyncStreamSocket() override;
  static const CRuntimeClass classCAsyncStreamSocket;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCAsyncStreamSocket; }

  // Requests. Each starts work at once; false only when the request cannot
  // be allocated (nothing is queued then).
  //
  // SendLine sends text followed by terminator. The text is copied: the
  // caller's may change or go once SendLine has returned, and OnLineSent
  // gets the copy. A line marked secret shows its argument (everything
  // after the command word and its blank) as a mask of fixed length in the
  // socket log.
  bool SendLine(const char* text, uint32_t code, const char* terminator = "\r\n", bool secret = false);
  bool SendSecretLine(const char* text, uint32_t code, const char* terminator = "\r\n") {
    return SendLine(text, code, terminator, true);
  }
  // The buffer stays the caller's until OnBufferSent (large data is not
  // copied); SendOwnedBuffer takes the bytes over instead.
  bool SendBuffer(const void* buffer, int length, uint32_t code);
  bool SendOwnedBuffer(std::string bytes, uint32_t code);
  // Reads one line ending in terminator into buffer: the bytes, the
  // terminator kept, and a zero after them. A line longer than size -
  // strlen(terminator) - 1 arrives in pieces of that length, without
  // terminator. A line may hold zero bytes: OnLineReceived gives the length.
  bool ReceiveLine(char* buffer, int size, uint32_t code, const char* terminator = "\r\n");

  // Between Begin and End, sends are gathered into the send buffer and
  // leave in 2048-byte writes.
  void BeginSendBatch();
  void EndSendBatch();

  // Shuts the connection down, closes it, and fails every receive request,
  // then every send request, with 10054. The object lives on.
  void Close() override;

  virtual void SetLogging(bool on) { logging_ = on; }
  bool Logging() const { return logging_; }

  uint32_t BytesSent() const { return bytesSent_; }
  uint32_t BytesReceived() const { return bytesReceived_; }
  size_t SendQueueLength() const { return sendQueue_.size(); }
  size_t ReceiveQueueLength() const { return receiveQueue_.size(); }

  // Completion callbacks, one per request kind (the defaults do nothing).
  // OnLineReceived: length is the number of bytes delivered into buffer
  // (the terminator included when it came; a failed request may have
  // delivered part of a line), not counting the zero written after them.
  virtual void OnLineReceived(char* buffer, int length, uint32_t code, int error) {}
  virtual void OnLineSent(const char* text, int bytesSent, uint32_t code, int error) {}
  virtual void OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) {}

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnTick() override;

  // Used by the requests: reads from the receive buffer, refilling it from
  // the network; writes to the network or, inside a batch, to the send
  // buffer. Return the byte count, or -1 with the socket error set.
  int Receive(void* buffer, int length, int flags = 0);
  int Send(const void* data, int length, int flags = 0);

  // The time-out of a socket given none of its own, in seconds. A constant:
  // no socket's wait depends on what another one, or another test, set.
  static constexpr int kDefaultTimeout = 300;
  // This socket's time-out in seconds (0: none); a negative value puts it
  // back to kDefaultTimeout. Every protocol object puts the application's
  // setting (ISettings::SocketTimeout) on its sockets this way; it applies
  // at once, to a wait already under way too.
  void SetTimeout(int seconds);
  // The time-out in effect for this socket.
  int SocketTimeout() const { return timeout_; }

  // The transport the bytes move through.
  CByteTransport& Transport() const { return *transport_; }
  // Puts next in place of the transport in use, which next takes over
  // (Stack) to carry its own bytes: TLS is switched on this way after the
  // protocol's upgrade command, and a test puts one end of a memory pair
  // under a socket not yet connected. Refused (false, WSAEINVAL) while
  // bytes read ahead are still waiting to be taken by a request, or bytes
  // to send are still waiting to go: they belong to the other side of the
  // switch, and anything a peer sent beyond the reply to the upgrade
  // command must not be taken as protected.
  bool SwitchTransport(std::unique_ptr<CByteTransport> next);

  // Puts TLS (made by CTlsTransport::Client or Server) over this
  // connection now, after the protocol's upgrade command has been
  // answered. A peer may send nothing between its reply and the handshake,
  // so whatever it did send (read ahead with the reply, or, for a client,
  // waiting in the connection) is dropped here, never read as protected
  // data; the number of such bytes goes to *discarded for the protocol to
  // log as an error. A server switches as soon as its reply has been
  // written, before going back to the event loop.
  // The handshake runs in the next reads and writes; OnSecured says when
  // it is done, and a failure fails the requests as a broken connection
  // does (10053, or the connection's own error), with TlsFailed telling
  // why. False (WSAEINVAL) while bytes to send are still waiting to go.
  bool StartTls(std::unique_ptr<CTlsTransport> tls, size_t* discarded = nullptr);
  // The handshake is done and the connection is protected.
  bool Secured() const;
  // TLS is on and its handshake not yet done: a close now is a failed
  // handshake.
  bool TlsHandshaking() const;
  // True, with the reason, when TLS could not be set up or failed on this
  // connection.
  bool TlsFailed(TlsFailure* why = nullptr) const;
  // The TLS handshake is complete: description names the protocol
  // version, cipher and the server's certificate subject. Called from
  // inside the read or write that completed it (the socket log already
  // has a line for it); the default does nothing.
  virtual void OnSecured(const std::string& description) {}

 protected:
  // A TLS set-up that failed before any handshake (a CA file that cannot
  // be read): TlsFailed reports it until the next connection.
  void NoteTlsFailure(const TlsFailure& failure) { tlsSetupFailure_ = failure; }
  // Called by a subclass when its connect has started; the time-out watches
  // it until ConnectFinished.
  void ConnectStarted();
  void ConnectFinished();
  // Platform close of the handle without failing any request.
  void CloseHandleOnly();
  // Every connect outcome passes here on its way to OnConnect.
  void DispatchConnect(int error) override;
  // A connect that timed out: drop what it started (lookup, handle).
  virtual void AbortConnect();
  // Forget buffered bytes of an earlier connection, and any transport layer
  // switched on for it.
  void ResetBuffers();
  // Only the layers (TLS) switched on for an earlier connection: a new
  // connection starts on the socket's own handle.
  void DropTransportLayers();

 private:
  friend class CSendLineRequest;
  friend class CSendBufferRequest;
  friend class CReceiveLineRequest;

  // The bytes read ahead and not yet taken by a request, and taking them.
  std::string_view Unread() const {
    return {reinterpret_cast<const char*>(receiveBuffer_.get()) + readPos_,
            static_cast<size_t>(receiveFill_ - readPos_)};
  }
  void Consume(int n) { readPos_ += n; }

  bool StackTooDeep();
  void FailQueue(std::deque<std::unique_ptr<CSocketRequest>>& queue, int error);
  void Complete(std::unique_ptr<CSocketRequest>&& request, int error);
  void ScheduleResume();
  void QueueSend(CSocketRequest* r);
  // A connect, a receive request, or bytes to send are waiting for the peer.
  bool WaitingOnPeer() const;
  void UpdateTimeoutTimer();
  void CheckTimeout();
  // Network write of send buffer bytes [from, sendFill_); -1 on failure.
  int WriteSendBuffer(int from, int line);
  // Refills the receive buffer when it is empty; -1 when nothing came.
  int Refill();
  // Notes what a transport call that would block waits for.
  void NoteBlocked(bool reading);
  // Sends data straight to the network (logged); secret bytes [maskFrom,
  // maskTo) of data show as asterisks in the log.
  int SendDirect(const void* data, int length, int flags, int maskFrom, int maskTo);
  int SendImpl(const void* data, int length, int flags, int maskFrom, int maskTo);
  // Writes a transfer to the socket log; source and line name the read or
  // write (__FILE__, __LINE__).
  void LogTransfer(const char* source, int line, bool send, const unsigned char* data, int n, int maskFrom,
                   int maskTo);

  // The time-out check's timer, by (this, id).
  static constexpr unsigned kTimeoutTimerId = 0x7130;

  bool logging_ = false;
  std::unique_ptr<CByteTransport> transport_;
  std::unique_ptr<unsigned char[]> receiveBuffer_;
  unsigned char sendBuffer_[kBufferSize];
  int readPos_ = 0;
  int receiveFill_ = 0;
  int sendFill_ = 0;
  int flushOffset_ = 0;
  bool flushPending_ = false;
  int batchDepth_ = 0;
  std::deque<std::unique_ptr<CSocketRequest>> sendQueue_;
  std::deque<std::unique_ptr<CSocketRequest>> receiveQueue_;
  int nestingDepth_ = 0;
  uint32_t sliceStart_ = 0;
  bool deferred_ = false;
  uint32_t bytesSent_ = 0;
  uint32_t bytesReceived_ = 0;

  // Secret bytes now in the send buffer, as [from, to) positions.
  int secretFrom_ = 0;
  int secretTo_ = 0;
  bool resumePending_ = false;
  bool inReceiveLoop_ = false;
  bool inSendPerform_ = false;
  int sendError_ = 0;  // a batch write failed inside a Perform
  // The last finished line request, kept for the next one: the protocols
  // queue a line request per line, and this saves an allocation each time.
  std::unique_ptr<CReceiveLineRequest> spareLine_;
  uintptr_t stackBase_ = 0;
  bool connecting_ = false;
  bool timerArmed_ = false;
  uint32_t lastProgress_ = 0;
  int timeout_ = kDefaultTimeout;  // seconds; 0: no limit
  // A read waits for room to write (a transport layer writing its own
  // messages first), or a write for data to read: the other notification
  // retries it.
  bool readWaitsForWrite_ = false;
  bool writeWaitsForRead_ = false;
  TlsFailure tlsSetupFailure_;
};

class CAsyncServerSocket : public CAsyncStreamSocket {
 public:
  static const CRuntimeClass classCAsyncServerSocket;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCAsyncServerSocket; }
};

// Process-wide operations.
void TickAllSockets();
size_t LiveSocketCount();
// Sets the stack allowance: queue work that re-enters itself more than
// `bytes` below the socket's outermost loop defers the rest to the next loop
// turn. Until called, every check fails and queue work never runs: start-up
// calls it once.
void SetStackAllowance(size_t bytes);
// Is text a dotted IPv4 address? Stores it (network order) in *address.
bool ParseDottedAddress(const char* text, uint32_t* address);

// Protocol classes reach the whole family through this header.
#include "net/clientsocket.h"

// The byte transports under a stream socket. The socket reads, writes and
// shuts its connection down through exactly one of them:
//  - CPlainTransport: the socket's own handle (the default);
//  - CMemoryTransport: one end of an in-memory pair, for tests, with the
//    notifications a real connection gives;
//  - a layer switched on in the middle of a connection (TLS after the
//    protocol's upgrade command), which carries its bytes through the
//    transport it replaced.
//
// Results follow the socket's own conventions: a byte count, or -1 with the
// Windows Sockets error set (WSAEWOULDBLOCK: nothing can move now).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace platform {
class AsyncSocket;
}

class CByteTransport {
 public:
  enum class Wait { kNone, kReadable, kWritable };

  virtual ~CByteTransport();

  // Called when the transport goes under socket: the notifications it
  // produces itself (a memory end has no handle to poll) go there.
  virtual void Attach(platform::AsyncSocket* socket) {}

  // Up to length bytes; 0 at the end of the stream.
  virtual int Read(void* buffer, int length) = 0;
  virtual int Write(const void* data, int length) = 0;
  // Both directions; notifications stop.
  virtual bool ShutDown() = 0;
  // The connection is there to be shut down.
  virtual bool IsOpen() const = 0;

  // After a Read or Write ended in WSAEWOULDBLOCK: what it waits for. A layer
  // that must write before it can read (a TLS handshake message under way)
  // answers kWritable for a read, and the socket tries the read again on the
  // next write notification instead of the next read notification.
  virtual Wait Blocked() const { return Wait::kNone; }
  // Bytes the transport holds that the poller cannot see (decrypted and not
  // yet read): the socket goes on reading without waiting for a read
  // notification, which would never come for them.
  virtual bool HasBufferedInput() const { return false; }

  // A transport switched on over this one takes it over.
  void Stack(std::unique_ptr<CByteTransport> lower) { lower_ = std::move(lower); }
  CByteTransport* Lower() const { return lower_.get(); }

 protected:
  std::unique_ptr<CByteTransport> lower_;
};

// The socket's own handle, through the platform socket's operations.
class CPlainTransport : public CByteTransport {
 public:
  explicit CPlainTransport(platform::AsyncSocket& socket) : socket_(socket) {}
  int Read(void* buffer, int length) override;
  int Write(const void* data, int length) override;
  bool ShutDown() override;
  bool IsOpen() const override;

 private:
  platform::AsyncSocket& socket_;
};

// One end of a connection held in memory. Bytes written to one end are read
// from the other; notifications reach the attached socket through the event
// loop, as the platform socket gives them: a read notification when bytes
// wait (again after every read that left some), the write notification once
// at attach and then only after a write met a full peer, and the close
// notification once, after the bytes before it have been read.
class CMemoryTransport : public CByteTransport {
 public:
  // capacity: unread bytes an end takes before writes to it would block.
  static std::pair<std::unique_ptr<CMemoryTransport>, std::unique_ptr<CMemoryTransport>> MakePair(
      size_t capacity = 65536);
  ~CMemoryTransport() override;

  void Attach(platform::AsyncSocket* socket) override;
  int Read(void* buffer, int length) override;
  int Write(const void* data, int length) override;
  bool ShutDown() override;
  bool IsOpen() const override { return open_; }

  // Everything ever written to this end's peer, for tests that look at
  // the wire.
  const std::string& Written() const { return written_; }

 private:
  struct Pipe;
  CMemoryTransport(std::shared_ptr<Pipe> pipe, int side);
  // Delivers due notifications on the next loop turn.
  void Poke();
  void Notify();
  CMemoryTransport* Peer() const;

  std::shared_ptr<Pipe> pipe_;
  int side_;
  platform::AsyncSocket* socket_ = nullptr;
  bool open_ = true;
  bool readArmed_ = true;
  bool writeArmed_ = false;
  bool closeReported_ = false;
  bool pokePending_ = false;
  std::string written_;
  std::shared_ptr<bool> alive_;
};

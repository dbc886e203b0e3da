// A scripted TCP peer for protocol tests. It plays a list of steps on each
// connection (expect this line, send that one, pause, drop, fall silent)
// inside the test's own event loop, records everything the other side sent,
// so a test can check the exact transcript, and reports the first step that
// went wrong.
//
// As a server it listens on 127.0.0.1 at a port the kernel picks and plays
// the steps on the connections it accepts:
//
//   sktest::ScriptedPeer peer;
//   peer.SendLine("+OK ready").Expect("USER joe").SendLine("+OK")
//       .Expect("PASS secret").SendLine("+OK").Expect("QUIT").SendLine("+OK bye").Drop();
//   client.ConnectByName("127.0.0.1", peer.Port());
//   ASSERT_TRUE(peer.RunUntilDone(5000)) << peer.Failure();
//   EXPECT_EQ(peer.Transcript(), "USER joe\r\nPASS secret\r\nQUIT\r\n");
//
// As a client (for testing a server of ours) it plays the same steps on
// connections it makes itself:
//
//   sktest::ScriptedPeer sender(loop, sktest::ScriptedPeer::kClient);
//   sender.Expect("220 ready").SendLine("HELO there").Expect("250 hello").Drop();
//   sender.Connect(receiver.Port());
//
// A server may also play without the network, over an in-memory pair whose
// other end goes under the client's socket, for tests where a socket adds
// nothing but the kernel's timing:
//
//   dialogue.SetConnectionSource([&peer] { return peer.ConnectionInMemory(); });
//
// A server's script may switch to TLS at any step, as the server side, with
// the test certificate (support/testpki.h) or another chain: after its
// reply to the upgrade command, or as the first step for TLS from the first
// byte. The sends before the switch go out in the clear, those after it
// once the handshake is done; the transcript holds what the client sent,
// decrypted, and never the handshake's bytes.
//
//   peer.SendLine("+OK ready").Expect("STLS").SendLine("+OK go ahead").StartTls()
//       .Expect("USER joe").SendLine("+OK");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class EventLoop;
}
class CByteTransport;

typedef struct ssl_st SSL;

namespace sktest {

class ScriptedPeer {
 public:
  struct Step {
    enum Kind {
      kExpect,       // one line from the client, compared exactly (without CR LF)
      kExpectAny,    // one line from the client, whatever it says
      kExpectUntil,  // lines from the client up to and including this one
      kSend,         // raw bytes to the client
      kPause,        // wait ms before the next step
      kDrop,         // close the connection here
      kSilence,      // do nothing more on this connection, keep it open
      kNextConnection,  // the steps after this belong to the next connection
      kCall,         // run a function of the test (to note when a step was reached)
      kTls,          // TLS from here on, this side the server (text: chain file, key: key file)
    };
    Kind kind;
    std::string text;
    int ms = 0;
    std::function<void()> fn{};
    std::string key{};
  };

  enum ClientMode { kClient };

  // Listens on 127.0.0.1, port 0 (the kernel picks a free one).
  ScriptedPeer();
  explicit ScriptedPeer(platform::EventLoop& loop);
  // Connects instead of listening, once Connect is called.
  ScriptedPeer(platform::EventLoop& loop, ClientMode);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The port listened on; for a client, the port it connects to.
  uint16_t Port() const { return port_; }

  // Client mode: connects to 127.0.0.1:port and plays the script there. A
  // NextConnection step (or a Drop followed by one) connects again. A
  // connection that cannot be made is the peer's failure.
  void Connect(uint16_t port);

  // Script building; each returns *this for chaining.
  ScriptedPeer& Expect(const std::string& line);
  ScriptedPeer& ExpectAny();
  ScriptedPeer& ExpectUntil(const std::string& line);
  ScriptedPeer& Send(const std::string& bytes);
  ScriptedPeer& SendLine(const std::string& line);  // line + CR LF
  ScriptedPeer& Pause(int ms);
  ScriptedPeer& Drop();
  ScriptedPeer& Silence();
  ScriptedPeer& NextConnection();
  ScriptedPeer& Call(std::function<void()> fn);
  // Switches the connection to TLS as the server: the client's next bytes
  // are its handshake. Empty names: the test certificate and key.
  ScriptedPeer& StartTls(const std::string& chainFile = "", const std::string& keyFile = "");

  // How bytes leave: in pieces of at most chunk bytes (1 = byte by byte),
  // with delayMs between pieces (0 = as fast as the socket takes them).
  void SetChunking(size_t chunk, int delayMs = 0);
  // A smaller kernel send buffer for the accepted connections (0 = default;
  // an in-memory connection holds what ConnectionInMemory was given).
  void SetSendBufferSize(int bytes) { sndbuf_ = bytes; }

  // All steps played (a Drop or Silence counts as played).
  bool Done() const;
  // The first mismatch, or empty.
  const std::string& Failure() const { return failure_; }
  // Everything the client sent over all connections, byte for byte.
  const std::string& Transcript() const { return transcript_; }
  // The lines the client sent, without their CR LF.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Connections accepted, or made in client mode.
  int Connections() const { return accepted_; }
  // True once the other side closed the current connection.
  bool PeerClosed() const { return peerClosed_; }
  // A connection is open now (neither side has closed it yet).
  bool ConnectionOpen() const { return Open(); }
  // A TLS handshake was completed on some connection.
  bool Secured() const { return secured_; }
  // Why the last TLS connection failed (the handshake or a record), or empty.
  const std::string& TlsError() const { return tlsError_; }

  // Without the network: the next connection is an in-memory pair. The
  // peer plays its script on one end, as on a connection accepted (or, as
  // a client, made), and hands back the other for the side under test (for
  // a socket's SwitchTransport, or from a line dialogue's connection
  // source). It counts in Connections(); while one is open, the next is
  // closed at once, as a second connect to a server is.
  std::unique_ptr<CByteTransport> ConnectionInMemory(size_t capacity = 65536);

  // Turns the loop until the script is done (or failed) or timeoutMs passed.
  bool RunUntilDone(int timeoutMs);

  // A loopback port on which nothing listens (for "connection refused").
  // The port stays bound, without listening, until the test program ends:
  // nothing else can take it meanwhile, so a connect to it is refused.
  static uint16_t UnusedPort();

 private:
  class MemoryEnd;

  // A connection is open: a socket or an in-memory end.
  bool Open() const { return connFd_ >= 0 || memory_ != nullptr; }
  // The connection's reads and writes, as recv and send give them (-1 and
  // errno EAGAIN: nothing can move now).
  long ConnRecv(char* buffer, size_t length);
  long ConnSend(const char* data, size_t length);
  // What the socket is to be watched for (an in-memory end tells by itself).
  void ConnEvents(short events);
  void OnListenReady();
  void StartConnect();
  void OnConnectReady(short revents);
  void BeginConnection(int fd);
  void Begun();
  void OnConnReady(short revents);
  void Advance();
  void Flush();
  // Sends what rawOut_ holds: true once all of it went.
  bool SendRaw();
  void BeginTls(const Step& step);
  // Feeds the raw bytes read to TLS and takes out what it decrypted.
  void PumpTls();
  // Moves what TLS wrote into rawOut_.
  void TakeTlsOutput();
  void TlsFailed(const std::string& when);
  void CloseConn();
  void ConnectAgainIfDue();
  void Fail(const std::string& why);
  bool TakeLine(std::string& line);

  platform::EventLoop& loop_;
  bool client_ = false;
  int connectingFd_ = -1;
  int listenFd_ = -1;
  int connFd_ = -1;
  std::unique_ptr<MemoryEnd> memory_;
  // The end closed last: kept until the next close, so that it is never
  // destroyed inside its own notification.
  std::unique_ptr<MemoryEnd> retired_;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::string inbuf_;
  std::string outbuf_;  // to send, not yet encrypted
  std::string rawOut_;  // to send, as it goes on the wire
  std::string transcript_;
  std::vector<std::string> lines_;
  std::string failure_;
  size_t chunk_ = 0;
  int delayMs_ = 0;
  int sndbuf_ = 0;
  int accepted_ = 0;
  bool waiting_ = false;  // a pause or a chunk delay is running
  bool silent_ = false;
  bool peerClosed_ = false;
  SSL* tls_ = nullptr;  // the connection's TLS, once switched on
  bool secured_ = false;
  std::string tlsError_;
  std::shared_ptr<bool> alive_;
};

}  // namespace sktest

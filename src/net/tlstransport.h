// TLS through OpenSSL as a byte transport: switched on over the transport a
// connection already has (the socket's own handle, or a memory end in
// tests), whose bytes it carries. Everything is non-blocking: the
// handshake runs inside the first reads and writes, a read that has to
// write first (or a write that has to read) says so through Blocked, and
// decrypted bytes held back from a read show in HasBufferedInput, since no
// poller will announce them.
//
// A client checks the server's chain (against the system's trust store or
// the given CA file) and its name or address, unless told not to; why a
// check or the handshake failed is kept in Failure, in the log's words and
// in the few words a status row has room for.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/tlsoptions.h"
#include "net/transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

struct TlsFailure {
  // For the event log: what OpenSSL or the check said, with the
  // certificate concerned ("certificate has expired (depth 0, CN=pop.test)").
  std::string reason;
  // For a status row: "certificate expired", "unknown issuer", "name
  // mismatch", "handshake failed", ...
  std::string brief;
  bool empty() const { return reason.empty() && brief.empty(); }
};

class CTlsTransport : public CByteTransport {
 public:
  // The client end of a connection to host (a name or a dotted address;
  // empty: no name check). Null when TLS cannot be set up (a CA file that
  // cannot be read), with *failure saying why.
  static std::unique_ptr<CTlsTransport> Client(const TlsOptions& options, const std::string& host,
                                               TlsFailure* failure);
  // The server end, with a certificate chain and its key from PEM files:
  // for tests, and for any listener that offers TLS.
  static std::unique_ptr<CTlsTransport> Server(const std::string& chainFile, const std::string& keyFile,
                                               TlsFailure* failure);
  ~CTlsTransport() override;
  CTlsTransport(const CTlsTransport&) = delete;
  CTlsTransport& operator=(const CTlsTransport&) = delete;

  int Read(void* buffer, int length) override;
  int Write(const void* data, int length) override;
  // Sends close_notify when the lower transport takes it at once, then
  // shuts the lower transport down.
  bool ShutDown() override;
  bool IsOpen() const override;
  Wait Blocked() const override { return blocked_; }
  bool HasBufferedInput() const override;

  bool IsServer() const { return server_; }
  // The handshake is complete.
  bool Secured() const { return secured_; }
  // "TLSv1.3, TLS_AES_256_GCM_SHA384, CN=pop.test": protocol version,
  // cipher and the peer certificate's subject (once secured).
  std::string Description() const;
  // The peer ended TLS properly (close_notify), not just the connection.
  bool CloseNotifyReceived() const { return closeNotify_; }
  // Empty unless the handshake or the connection failed.
  const TlsFailure& Failure() const { return failure_; }
  // Called once, from inside the Read or Write that completed the handshake.
  void SetOnSecured(std::function<void(CTlsTransport&)> fn) { onSecured_ = std::move(fn); }

 private:
  friend struct TlsBio;
  CTlsTransport() = default;
  bool Setup(SSL_CTX* ctx, bool server, TlsFailure* failure);
  int Handshake();
  // Result of an OpenSSL call that did not succeed, in the socket's terms.
  int Stopped(int sslResult, bool reading);
  void RecordFailure(std::string reason, std::string brief);
  static int VerifyCallback(int ok, X509_STORE_CTX* store);

  int LowerRead(char* buffer, int length);
  int LowerWrite(const char* data, int length);

  SSL* ssl_ = nullptr;
  std::string host_;
  bool server_ = false;
  bool verify_ = false;  // the peer's certificate is checked
  bool secured_ = false;
  bool failed_ = false;
  int failError_ = 0;
  bool shutSent_ = false;
  bool closeNotify_ = false;
  bool lastReadWanted_ = false;  // the last read stopped for want of raw bytes
  bool lowerEof_ = false;
  int lowerError_ = 0;
  Wait blocked_ = Wait::kNone;
  TlsFailure failure_;
  // The first certificate the chain check refused, as the log names it.
  std::string refusedCert_;
  std::function<void(CTlsTransport&)> onSecured_;
};

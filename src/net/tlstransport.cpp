#include "net/tlstransport.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "platform/wserrors.h"

using platform::WSAGetLastError;
using platform::WSASetLastError;

namespace {

std::string OpenSslError(const char* fallback) {
  unsigned long e = ERR_get_error();
  // The first error is the cause; what follows restates it.
  ERR_clear_error();
  if (e == 0) return fallback;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string NameText(const X509_NAME* name) {
  if (!name) return "";
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return "";
  X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string text(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return text;
}

// What a status row can hold of a refused certificate.
const char* BriefForVerifyError(long v) {
  switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown issuer";
    case X509_V_ERR_CERT_REVOKED:
      return "certificate revoked";
    default:
      return "certificate refused";
  }
}

}  // namespace

// The connection under TLS, seen by OpenSSL as a BIO: reads and writes go to
// the lower transport, and "would block" becomes a retry.
struct TlsBio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "skylark transport");
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }
  static int Read(BIO* b, char* buffer, int length) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<CTlsTransport*>(BIO_get_data(b));
    int n = t->LowerRead(buffer, length);
    if (n < 0 && WSAGetLastError() == platform::WSAEWOULDBLOCK) BIO_set_retry_read(b);
    return n;
  }
  static int Write(BIO* b, const char* data, int length) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<CTlsTransport*>(BIO_get_data(b));
    int n = t->LowerWrite(data, length);
    if (n < 0 && WSAGetLastError() == platform::WSAEWOULDBLOCK) BIO_set_retry_write(b);
    return n;
  }
  static long Ctrl(BIO*, int cmd, long, void*) {
    // Nothing is buffered here: a flush is always done.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }
};

int CTlsTransport::LowerRead(char* buffer, int length) {
  if (!lower_) {
    WSASetLastError(platform::WSAENOTCONN);
    lowerError_ = platform::WSAENOTCONN;
    return -1;
  }
  int n = lower_->Read(buffer, length);
  if (n == 0) lowerEof_ = true;
  if (n < 0 && WSAGetLastError() != platform::WSAEWOULDBLOCK) lowerError_ = WSAGetLastError();
  return n;
}

int CTlsTransport::LowerWrite(const char* data, int length) {
  if (!lower_) {
    WSASetLastError(platform::WSAENOTCONN);
    lowerError_ = platform::WSAENOTCONN;
    return -1;
  }
  int n = lower_->Write(data, length);
  if (n < 0 && WSAGetLastError() != platform::WSAEWOULDBLOCK) lowerError_ = WSAGetLastError();
  return n;
}

// ---------------------------------------------------------------------------
// Making one

std::unique_ptr<CTlsTransport> CTlsTransport::Client(const TlsOptions& options, const std::string& host,
                                                     TlsFailure* failure) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    if (failure) *failure = {OpenSslError("no TLS context"), "TLS set-up failed"};
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (options.verify) {
    int loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                        : SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr);
    if (loaded != 1) {
      if (failure)
        *failure = {"cannot load the trusted certificates" +
                        (options.caFile.empty() ? std::string() : " of " + options.caFile) + ": " +
                        OpenSslError("no reason given"),
                    "CA file unreadable"};
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<CTlsTransport> t(new CTlsTransport);
  t->host_ = host;
  t->verify_ = options.verify;
  bool ok = t->Setup(ctx, false, failure);
  SSL_CTX_free(ctx);  // the connection keeps its own reference
  if (!ok) return nullptr;

  in6_addr any{};
  bool literal = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (!host.empty()) {
    if (!literal) SSL_set_tlsext_host_name(t->ssl_, host.c_str());
    if (options.verify) {
      int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl_), host.c_str())
                        : SSL_set1_host(t->ssl_, host.c_str());
      if (set != 1) {
        if (failure) *failure = {"cannot check the server's name " + host + ": " + OpenSslError(""), "TLS set-up failed"};
        return nullptr;
      }
    }
  }
  return t;
}

std::unique_ptr<CTlsTransport> CTlsTransport::Server(const std::string& chainFile, const std::string& keyFile,
                                                     TlsFailure* failure) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    if (failure) *failure = {OpenSslError("no TLS context"), "TLS set-up failed"};
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    if (failure) *failure = {"cannot load " + chainFile + " and its key: " + OpenSslError(""), "certificate unreadable"};
    SSL_CTX_free(ctx);
    return nullptr;
  }
  std::unique_ptr<CTlsTransport> t(new CTlsTransport);
  bool ok = t->Setup(ctx, true, failure);
  SSL_CTX_free(ctx);
  if (!ok) return nullptr;
  return t;
}

bool CTlsTransport::Setup(SSL_CTX* ctx, bool server, TlsFailure* failure) {
  server_ = server;
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(TlsBio::Method()) : nullptr;
  if (!bio) {
    if (failure) *failure = {OpenSslError("out of memory"), "TLS set-up failed"};
    return false;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  // The socket retries a write with the rest of what it gave, from where
  // it stood, and is glad of any part taken at once. Raw bytes are read
  // ahead in large pieces, not five bytes of header at a time.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  // As large as the socket's own reads: a few records per system call
  // rather than one.
  SSL_set_default_read_buffer_len(ssl_, 65536);
  // The protocols above say themselves where their data ends; a peer that
  // closes without close_notify ends the stream like a plain close.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
  return true;
}

CTlsTransport::~CTlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

int CTlsTransport::VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl ? static_cast<CTlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  if (t && t->refusedCert_.empty()) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    t->refusedCert_ = "depth " + std::to_string(X509_STORE_CTX_get_error_depth(store)) + ", " +
                      NameText(cert ? X509_get_subject_name(cert) : nullptr);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Moving bytes

void CTlsTransport::RecordFailure(std::string reason, std::string brief) {
  if (failed_) return;
  failed_ = true;
  failure_ = {std::move(reason), std::move(brief)};
}

int CTlsTransport::Stopped(int sslResult, bool reading) {
  int e = SSL_get_error(ssl_, sslResult);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      ERR_clear_error();
      blocked_ = Wait::kReadable;
      if (reading) lastReadWanted_ = true;
      WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      blocked_ = Wait::kWritable;
      WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: the end of the stream.
      ERR_clear_error();
      blocked_ = Wait::kNone;
      closeNotify_ = true;
      return 0;
    default:
      break;
  }
  blocked_ = Wait::kNone;
  if (!secured_) {
    // Without the check the result is still computed, but it is no reason.
    long v = verify_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
    if (v != X509_V_OK) {
      std::string reason = X509_verify_cert_error_string(v);
      if (!refusedCert_.empty()) reason += " (" + refusedCert_ + ")";
      ERR_clear_error();
      RecordFailure(reason, BriefForVerifyError(v));
    } else if (e == SSL_ERROR_SYSCALL && lowerError_ == 0) {
      ERR_clear_error();
      RecordFailure("the connection was closed during the TLS handshake", "handshake failed");
    } else if (lowerError_ != 0 && ERR_peek_error() == 0) {
      RecordFailure("the connection failed during the TLS handshake (error " + std::to_string(lowerError_) + ")",
                    "handshake failed");
    } else {
      RecordFailure("TLS handshake failed: " + OpenSslError("no reason given"), "handshake failed");
    }
  } else if (e == SSL_ERROR_SYSCALL && lowerError_ == 0) {
    // End of the connection without close_notify.
    ERR_clear_error();
    return 0;
  } else if (lowerError_ == 0) {
    RecordFailure("TLS failed: " + OpenSslError("no reason given"), "TLS error");
  } else {
    ERR_clear_error();
  }
  // A failure of the connection below keeps its own number; TLS's own
  // failures read as an aborted connection.
  failError_ = lowerError_ != 0 ? lowerError_ : platform::WSAECONNABORTED;
  failed_ = true;
  WSASetLastError(failError_);
  return -1;
}

int CTlsTransport::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    secured_ = true;
    blocked_ = Wait::kNone;
    if (onSecured_) onSecured_(*this);
    return 1;
  }
  int result = Stopped(r, false);
  if (result == 0) {
    // close_notify before the handshake was done is a failed handshake.
    RecordFailure("the peer ended TLS during the handshake", "handshake failed");
    failError_ = platform::WSAECONNRESET;
    WSASetLastError(failError_);
    return -1;
  }
  return result;
}

int CTlsTransport::Read(void* buffer, int length) {
  if (failed_) {
    WSASetLastError(failError_);
    return -1;
  }
  if (!secured_ && Handshake() < 0) return -1;
  lastReadWanted_ = false;
  char* out = static_cast<char*>(buffer);
  int total = 0;
  // As much as there is: whole records the connection has already brought
  // are taken now rather than left where no poller sees them.
  while (total < length) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, out + total, static_cast<size_t>(length - total), &got);
    if (r == 1) {
      total += static_cast<int>(got);
      continue;
    }
    if (total > 0) {
      // Reported by the next read, which meets it again.
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) lastReadWanted_ = true;
      ERR_clear_error();
      break;
    }
    return Stopped(r, true);
  }
  blocked_ = Wait::kNone;
  return total;
}

int CTlsTransport::Write(const void* data, int length) {
  if (failed_) {
    WSASetLastError(failError_);
    return -1;
  }
  if (!secured_ && Handshake() < 0) return -1;
  if (length <= 0) return 0;
  ERR_clear_error();
  size_t written = 0;
  int r = SSL_write_ex(ssl_, data, static_cast<size_t>(length), &written);
  if (r == 1) {
    blocked_ = Wait::kNone;
    return static_cast<int>(written);
  }
  int result = Stopped(r, false);
  if (result == 0) {
    // The peer has ended TLS: nothing more goes to it.
    WSASetLastError(platform::WSAESHUTDOWN);
    return -1;
  }
  return result;
}

bool CTlsTransport::ShutDown() {
  if (secured_ && !failed_ && !shutSent_) {
    shutSent_ = true;
    // One try: close_notify goes when the connection takes it at once; the
    // connection is shut down below whatever became of it.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (!lower_) {
    WSASetLastError(platform::WSAENOTSOCK);
    return false;
  }
  return lower_->ShutDown();
}

bool CTlsTransport::IsOpen() const { return lower_ && lower_->IsOpen(); }

bool CTlsTransport::HasBufferedInput() const {
  if (!ssl_ || failed_) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // Raw bytes held after a read that stopped for want of more are only a
  // part of a record: the connection announces the rest.
  return !lastReadWanted_ && SSL_has_pending(ssl_);
}

std::string CTlsTransport::Description() const {
  if (!ssl_ || !secured_) return "";
  std::string text = SSL_get_version(ssl_);
  text += ", ";
  const char* cipher = SSL_get_cipher_name(ssl_);
  text += cipher ? cipher : "(no cipher)";
  text += ", ";
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer) {
    text += NameText(X509_get_subject_name(peer));
    X509_free(peer);
  } else {
    text += "no certificate";
  }
  return text;
}

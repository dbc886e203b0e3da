/*
 * Opens client connections in two steps that may finish at different times. ConnectByName connects
 * at once to a dotted address; for a name it starts a lookup, and OnHostResolved makes the
 * connection from the answer left in hostEntry_. An outcome not returned as false by ConnectByName
 * goes through DispatchConnect, which puts implicit TLS in place before passing it on.
 */
#include "net/clientsocket.h"

#include <arpa/inet.h>

#include <new>

#include "platform/wserrors.h"

using platform::WSAGetLastError;
using platform::WSASetLastError;

CAsyncClientSocket::CAsyncClientSocket() = default;
CAsyncClientSocket::~CAsyncClientSocket() = default;

bool CAsyncClientSocket::CreateSocket(uint16_t port, const char* address) {
  uint32_t bindAddress = htonl(INADDR_ANY);
  if (address && *address && !ParseDottedAddress(address, &bindAddress)) {
    WSASetLastError(platform::WSAEINVAL);
    return false;
  }
  // Kept so that Reopen can bind a replacement socket the same way.
  bindPort_ = port;
  bindAddress_ = address ? address : "";
  // TLS of the connection before (the next account's) is not this one's.
  DropTransportLayers();
  if (!Create(SOCK_STREAM)) return false;
  if (!SetReuseAddress() || !Bind(bindAddress, port)) {
    // The error is read before the close, so that the close cannot replace it for the caller.
    int e = WSAGetLastError();
    CloseHandleOnly();
    WSASetLastError(e);
    return false;
  }
  connectTried_ = false;
  return true;
}

bool CAsyncClientSocket::Reopen() {
  // A socket whose connect failed cannot connect again: make a fresh one
  // bound as the first was. Bytes of an earlier connection must not reach
  // the next one.
  CloseHandleOnly();
  ResetBuffers();
  return CreateSocket(bindPort_, bindAddress_.empty() ? nullptr : bindAddress_.c_str());
}

void CAsyncClientSocket::Close() {
  lookupWnd_.reset();
  CAsyncStreamSocket::Close();
}

// Unlike Close, this leaves the queued requests alone.
void CAsyncClientSocket::AbortConnect() {
  lookupWnd_.reset();
  CloseHandleOnly();
}

bool CAsyncClientSocket::ConnectByName(const char* host, uint16_t port) {
  if (!host) {
    WSASetLastError(platform::WSAEFAULT);
    return false;
  }
  // With no CreateSocket before it, the first call binds to port 0 and any address, the members'
  // initial values.
  if (Handle() == kInvalid || connectTried_) {
    if (!Reopen()) return false;
  }
  connectTried_ = true;
  host_ = host;
  uint32_t address;
  if (ParseDottedAddress(host, &address)) {
    ConnectStarted();
    if (Connect(address, port)) {
      // The outcome is dispatched before ConnectByName returns, so callers must be ready for it
      // inside the call.
      DispatchConnect(0);
      return true;
    }
    if (WSAGetLastError() == platform::WSAEWOULDBLOCK) return true;
    int e = WSAGetLastError();
    // A failure here is told by the return value alone, so the connect watch is ended directly
    // instead of through DispatchConnect.
    ConnectFinished();
    WSASetLastError(e);
    return false;
  }
  port_ = port;
  lookupWnd_ = MakeLookupWnd(this);
  if (!lookupWnd_) return false;
  ConnectStarted();
  if (lookupWnd_->LookupHost(host, hostEntry_, sizeof hostEntry_) == 0) {
    int e = WSAGetLastError();
    ConnectFinished();
    WSASetLastError(e);
    return false;
  }
  return true;
}

void CAsyncClientSocket::OnHostResolved(uint32_t task, int length, int error) {
  if (error != 0) {
    // ConnectByName has already returned true, so a failed lookup can only be reported as a
    // connect outcome.
    DispatchConnect(error);
    return;
  }
  uint32_t address = FirstHostAddress(hostEntry_, length);
  if (Connect(address, port_)) {
    DispatchConnect(0);
    return;
  }
  int e = WSAGetLastError();
  if (e != platform::WSAEWOULDBLOCK) DispatchConnect(e);
}

bool CAsyncClientSocket::StartTls(const TlsOptions& options, size_t* discarded) {
  if (discarded) *discarded = 0;
  TlsFailure failure;
  std::unique_ptr<CTlsTransport> tls = CTlsTransport::Client(options, host_, &failure);
  if (!tls) {
    NoteTlsFailure(failure);
    WSASetLastError(platform::WSAECONNABORTED);
    return false;
  }
  return CAsyncStreamSocket::StartTls(std::move(tls), discarded);
}

void CAsyncClientSocket::DispatchConnect(int error) {
  // The connection is TLS from its first byte: the protocol's first read
  // (the greeting) runs the handshake.
  if (error == 0 && tls_.mode == TlsMode::kImplicit && !StartTls(tls_)) error = platform::WSAECONNABORTED;
  // A TLS set-up failure arrives here as 10053, although the TCP connect itself succeeded.
  CAsyncStreamSocket::DispatchConnect(error);
}

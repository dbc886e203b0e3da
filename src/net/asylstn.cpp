#include "net/asylstn.h"

#include <arpa/inet.h>

#include <new>

#include "platform/wserrors.h"

using platform::WSAGetLastError;
using platform::WSASetLastError;

CAsyncListenSocket::CAsyncListenSocket() = default;
CAsyncListenSocket::~CAsyncListenSocket() = default;

bool CAsyncListenSocket::OpenSocket() {
  if (!Create(SOCK_STREAM)) {
    // Saved first, as Close may overwrite the error the caller will read.
    int e = WSAGetLastError();
    Close();
    WSASetLastError(e);
    return false;
  }
  return true;
}

bool CAsyncListenSocket::BindByName(uint16_t port, const char* address) {
  SetReuseAddress();
  uint32_t a = htonl(INADDR_ANY);
  // A null or empty address leaves a at INADDR_ANY; on this path OnBindComplete runs before the
  // function returns.
  if (!address || !*address || ParseDottedAddress(address, &a)) {
    OnBindComplete(Bind(a, port) ? 0 : WSAGetLastError());
    return true;
  }
  port_ = port;
  lookupWnd_ = MakeLookupWnd(this);
  if (!lookupWnd_) return false;
  return lookupWnd_->LookupHost(address, hostEntry_, sizeof hostEntry_) != 0;
}

void CAsyncListenSocket::OnHostResolved(uint32_t task, int length, int error) {
  if (error != 0) {
    OnBindComplete(error);
    return;
  }
  OnBindComplete(Bind(FirstHostAddress(hostEntry_, length), port_) ? 0 : WSAGetLastError());
}

bool CAsyncListenSocket::StartListening(const CRuntimeClass* sessionClass, int backlog) {
  sessionClass_ = sessionClass;
  return Listen(backlog);
}

uint16_t CAsyncListenSocket::LocalPort() const {
  uint16_t port = 0;
  GetSockName(nullptr, &port);
  return port;
}

void CAsyncListenSocket::OnAccept(int error) {
  CAsyncBaseSocket* made = sessionClass_ ? sessionClass_->CreateObject() : nullptr;
  CAsyncStreamSocket* session = dynamic_cast<CAsyncStreamSocket*>(made);
  if (!session) {
    // No object to take the connection: accept it and close it at once, so
    // the client hears a close rather than waiting in the backlog, and the
    // read notification comes again for the next one.
    delete made;
    platform::AsyncSocket sink;
    if (Accept(sink)) sink.Close();
    OnAccepted(nullptr, platform::WSAENOBUFS);
    return;
  }
  session->SetTimeout(sessionTimeout_);
  if (Accept(*session)) {
    OnAccepted(session, 0);
    return;
  }
  int e = WSAGetLastError();
  delete session;
  OnAccepted(nullptr, e);
}

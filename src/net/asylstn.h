// The listening socket: accepts incoming TCP connections and gives each one
// its own stream socket object, made from the run-time class record its
// owner names (the SMTP receiver names its session class).
#pragma once

#include <cstdint>
#include <memory>

#include "net/asystskt.h"
#include "net/lookupwnd.h"

class CAsyncListenSocket : public CAsyncBaseSocket, public CLookupSink {
 public:
  CAsyncListenSocket();
  ~CAsyncListenSocket() override;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCAsyncBaseSocket; }

  // A TCP socket with all notifications; false (closed again) on failure.
  bool OpenSocket();
  // Binds with SO_REUSEADDR to port on: every local address (none), a
  // dotted address, or the first address of a host name (looked up first).
  // The outcome always arrives as OnBindComplete; false only when a lookup
  // could not be started.
  bool BindByName(uint16_t port, const char* address = nullptr);
  // Listens; accepted connections become objects of sessionClass.
  bool StartListening(const CRuntimeClass* sessionClass, int backlog);
  // The port actually bound (useful when 0 was asked for).
  uint16_t LocalPort() const;
  // The time-out (CAsyncStreamSocket::SetTimeout) every session accepted
  // from now on starts with; negative, as at first: the sockets' default
  // (CAsyncStreamSocket::kDefaultTimeout).
  void SetSessionTimeout(int seconds) { sessionTimeout_ = seconds; }

  void OnAccept(int error) override;
  void OnTick() override {}
  virtual void OnBindComplete(int error) {}
  // Every accepted session (the owner takes it over), or none with the error
  // of a failed accept. The default deletes the session.
  virtual void OnAccepted(CAsyncStreamSocket* session, int error) { delete session; }

  void OnHostResolved(uint32_t task, int length, int error) override;

 private:
  const CRuntimeClass* sessionClass_ = nullptr;
  std::unique_ptr<CHostLookupWnd> lookupWnd_;
  char hostEntry_[kMaxHostEntry] = {};
  uint16_t port_ = 0;
  int sessionTimeout_ = -1;
};

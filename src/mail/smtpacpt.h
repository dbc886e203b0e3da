// CSmtpAcceptSocket: the SMTP receiver's listener. It owns the receiving
// sessions, one per inbound connection, and reports to the status window's
// SMTP Rx row. This file holds what the session controller uses (start,
// stop, the open-session test, reaping finished sessions, the byte sums).
// The receiving dialogue is not built yet: until it is, Start does not
// listen, no session is ever opened and the receiver counts as idle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/asylstn.h"

class CStatusWindow;

class CSmtpAcceptSocket : public CAsyncListenSocket {
 public:
  CSmtpAcceptSocket();
  ~CSmtpAcceptSocket() override;
  CSmtpAcceptSocket(const CSmtpAcceptSocket&) = delete;
  CSmtpAcceptSocket& operator=(const CSmtpAcceptSocket&) = delete;

  bool Start(CStatusWindow* window);
  // Takes over the session of one accepted connection.
  void AddSession(std::unique_ptr<CAsyncStreamSocket> session);
  // Stops listening and deletes every session.
  void Stop();
  void CloseAllSessions();
  // A session is open while its connection is.
  bool HasOpenSession() const;
  // Deletes the sessions whose connection has closed.
  void ReapSessions();
  // Sums of the sessions' counters, those already deleted included: the
  // controller's rate is the growth of these sums, so they never go back.
  uint32_t BytesSent() const;
  uint32_t BytesReceived() const;

 private:
  void Retire(const CAsyncStreamSocket& session);

  CStatusWindow* window_ = nullptr;
  std::vector<std::unique_ptr<CAsyncStreamSocket>> sessions_;
  uint32_t retiredSent_ = 0;
  uint32_t retiredReceived_ = 0;
};

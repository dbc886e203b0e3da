// CSmtpAcceptSocket: the SMTP receiver's listener. It owns the receiving
// sessions, one per inbound connection, and reports to the status window's
// SMTP Rx row. This file holds what the session controller uses (start and
// stop listening, the open-session test, removal of finished sessions, the
// byte sum); the receiving dialogue itself is not built yet, so until it is
// no session is ever opened and the receiver counts as idle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CStatusWindow;

class CSmtpAcceptSocket {
 public:
  CSmtpAcceptSocket();
  ~CSmtpAcceptSocket();
  CSmtpAcceptSocket(const CSmtpAcceptSocket&) = delete;
  CSmtpAcceptSocket& operator=(const CSmtpAcceptSocket&) = delete;

  bool StartListening(CStatusWindow* window);
  void Stop();
  bool IsListening() const { return listening_; }
  // A session is open while it has not finished.
  bool HasOpenSession() const;
  // Deletes the sessions that have finished.
  void RemoveFinishedSessions();
  // Bytes received + sent over all live sessions.
  uint32_t TotalBytes() const;

 private:
  struct Session {
    bool finished = false;
    uint32_t bytesReceived = 0;
    uint32_t bytesSent = 0;
  };

  CStatusWindow* window_ = nullptr;
  bool listening_ = false;
  std::vector<std::unique_ptr<Session>> sessions_;
};

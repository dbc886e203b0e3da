// CSmtpAcceptSocket: the SMTP receiver's listener. While a run lasts it
// listens on `Smtp Server Socket`, gives each incoming connection its own
// receiving session (CSmtpServer), keeps them until the controller reaps the
// finished ones, and shows what they report on the status window's SMTP Rx
// row. A port it cannot bind is logged and the run goes on without it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/services.h"
#include "mail/smtpsrvr.h"
#include "net/asylstn.h"

class CStatusWindow;

class CSmtpAcceptSocket : public CAsyncListenSocket, public CSmtpSessionObserver {
 public:
  // Listening backlog.
  static constexpr int kBacklog = 5;

  CSmtpAcceptSocket(const ClientServices& services, ISmtpRxHost& host);
  ~CSmtpAcceptSocket() override;
  CSmtpAcceptSocket(const CSmtpAcceptSocket&) = delete;
  CSmtpAcceptSocket& operator=(const CSmtpAcceptSocket&) = delete;

  // Opens the listener on `Smtp Server Socket` (0: 25) of every local
  // address. False when no socket could be made; a port that cannot be
  // bound or listened on is logged and leaves the receiver without a
  // listener (Listening() false) while the run goes on.
  bool Start(CStatusWindow* window);
  bool Listening() const { return listening_; }
  // Takes over the session of one accepted connection and starts it.
  void AddSession(std::unique_ptr<CSmtpServer> session);
  // Stops listening and deletes every session.
  void Stop();
  // Deletes every session, without a word to their clients; a message cut
  // off in the middle goes with its session.
  void CloseAllSessions();
  // A session is open while its connection is.
  bool HasOpenSession() const;
  size_t SessionCount() const { return sessions_.size(); }
  // The i-th session kept (in the order accepted), or null.
  const CSmtpServer* Session(size_t i) const { return i < sessions_.size() ? sessions_[i].get() : nullptr; }
  // Deletes the sessions whose connection has closed; "Idle" when none is
  // left.
  void ReapSessions();
  // Sums of the sessions' counters, those already deleted included: the
  // controller's rate is the growth of these sums, so they never go back.
  uint32_t BytesSent() const;
  uint32_t BytesReceived() const;

  // CAsyncListenSocket.
  void OnBindComplete(int error) override;
  void OnAccepted(CAsyncStreamSocket* session, int error) override;

  // CSmtpSessionObserver.
  void OnSessionClosed(CSmtpServer* session, int error) override;
  void OnSessionStatus(CSmtpServer* session, const std::string& text) override;

 private:
  void Retire(const CAsyncStreamSocket& session);
  void ShowMessage(unsigned messageId);

  ClientServices services_;
  ISmtpRxHost& host_;
  CStatusWindow* window_ = nullptr;
  uint16_t port_ = 25;
  bool listening_ = false;
  std::vector<std::unique_ptr<CSmtpServer>> sessions_;
  uint32_t retiredSent_ = 0;
  uint32_t retiredReceived_ = 0;
};

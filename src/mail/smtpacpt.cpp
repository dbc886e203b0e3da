#include "mail/smtpacpt.h"

#include <algorithm>

#include "base/statuswnd.h"
#include "platform/wserrors.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

constexpr int kDefaultPort = 25;
constexpr int kDefaultMaxSessions = 5;

}  // namespace

CSmtpAcceptSocket::CSmtpAcceptSocket(const ClientServices& services, ISmtpRxHost& host)
    : services_(services), host_(host) {}

CSmtpAcceptSocket::~CSmtpAcceptSocket() { CloseAllSessions(); }

void CSmtpAcceptSocket::ShowMessage(unsigned messageId) {
  if (window_) window_->SetRowMessage(StatusRow::SmtpRx, messageId);
}

bool CSmtpAcceptSocket::Start(CStatusWindow* window) {
  window_ = window;
  ISettings& settings = *services_.settings;
  // Every session accepted waits on its client at most this long.
  SetSessionTimeout(settings.SocketTimeout());
  CSmtpServer::SetSessionLimit(settings.GetServiceInt("Smtp Rx Max Sessions", kDefaultMaxSessions));
  int port = settings.GetServiceInt("Smtp Server Socket", kDefaultPort);
  if (port <= 0 || port > 65535) port = kDefaultPort;
  port_ = static_cast<uint16_t>(port);
  if (!OpenSocket()) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
    return false;
  }
  // Every local address: the outcome comes as OnBindComplete.
  BindByName(port_);
  return true;
}

// A listener that cannot start is only logged: the run goes on without it,
// and the row stays as it was.
void CSmtpAcceptSocket::OnBindComplete(int error) {
  if (error != 0) {
    SK_LOG_SVC(kLogSocketError, error, kMsgBindFailed);
    // The error table's text for a refused right is a broadcast's; say
    // what it means for a listener.
    if (error == platform::WSAEACCES)
      SK_LOGTEXT_SVC(kLogError, 0, "Port %u needs the right to bind ports below 1024: no smtp reception this run",
                 static_cast<unsigned>(port_));
    else
      SK_LOGTEXT_SVC(kLogError, 0, "Port %u can't be bound: no smtp reception this run", static_cast<unsigned>(port_));
    Close();
    return;
  }
  if (!StartListening(&CSmtpServer::classCSmtpServer, kBacklog)) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgListenFailed);
    Close();
    return;
  }
  listening_ = true;
}

void CSmtpAcceptSocket::OnAccepted(CAsyncStreamSocket* session, int error) {
  if (!session) {
    SK_LOG_SVC(kLogSocketError, error, kMsgConnectFailed);
    return;
  }
  std::unique_ptr<CAsyncStreamSocket> owned(session);
  if (auto* s = dynamic_cast<CSmtpServer*>(owned.get())) {
    owned.release();
    AddSession(std::unique_ptr<CSmtpServer>(s));
  }
}

void CSmtpAcceptSocket::AddSession(std::unique_ptr<CSmtpServer> session) {
  if (!session) return;
  CSmtpServer* s = session.get();
  sessions_.push_back(std::move(session));
  s->Start(this, services_, &host_);
  ShowMessage(kStAccepted);
}

void CSmtpAcceptSocket::Stop() {
  if (Handle() != kInvalid) Close();
  listening_ = false;
  CloseAllSessions();
}

void CSmtpAcceptSocket::Retire(const CAsyncStreamSocket& session) {
  // Unsigned, like the counters themselves: a wrapped sum still grows by
  // exactly the bytes moved.
  retiredSent_ += session.BytesSent();
  retiredReceived_ += session.BytesReceived();
}

void CSmtpAcceptSocket::CloseAllSessions() {
  for (const auto& s : sessions_)
    if (s) Retire(*s);
  // Each session deletes the file of a message it was still receiving.
  sessions_.clear();
}

bool CSmtpAcceptSocket::HasOpenSession() const {
  return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s && !s->Closed(); });
}

void CSmtpAcceptSocket::ReapSessions() {
  size_t before = sessions_.size();
  std::erase_if(sessions_, [this](const auto& s) {
    if (s && !s->Closed()) return false;
    if (s) Retire(*s);
    return true;
  });
  if (before != 0 && sessions_.empty()) ShowMessage(kStIdle);
}

uint32_t CSmtpAcceptSocket::BytesSent() const {
  uint32_t total = retiredSent_;
  for (const auto& s : sessions_) total += s->BytesSent();
  return total;
}

uint32_t CSmtpAcceptSocket::BytesReceived() const {
  uint32_t total = retiredReceived_;
  for (const auto& s : sessions_) total += s->BytesReceived();
  return total;
}

void CSmtpAcceptSocket::OnSessionClosed(CSmtpServer* session, int error) { ShowMessage(kStClosed); }

void CSmtpAcceptSocket::OnSessionStatus(CSmtpServer* session, const std::string& text) {
  if (window_) window_->SetRowText(StatusRow::SmtpRx, text);
}

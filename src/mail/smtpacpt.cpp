#include "mail/smtpacpt.h"

#include <algorithm>

#include "app/statuswnd.h"

CSmtpAcceptSocket::CSmtpAcceptSocket() = default;
CSmtpAcceptSocket::~CSmtpAcceptSocket() { CloseAllSessions(); }

bool CSmtpAcceptSocket::Start(CStatusWindow* window) {
  window_ = window;
  // Listening waits for the receiving dialogue: a listener that accepted
  // connections it cannot serve would leave each sender waiting for a
  // greeting until its own time-out, and keep the session busy meanwhile.
  return true;
}

void CSmtpAcceptSocket::Stop() {
  if (Handle() != kInvalid) Close();
  CloseAllSessions();
}

void CSmtpAcceptSocket::AddSession(std::unique_ptr<CAsyncStreamSocket> session) {
  if (session) sessions_.push_back(std::move(session));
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
  sessions_.clear();
}

bool CSmtpAcceptSocket::HasOpenSession() const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [](const auto& s) { return s && s->Handle() != kInvalid; });
}

void CSmtpAcceptSocket::ReapSessions() {
  size_t before = sessions_.size();
  std::erase_if(sessions_, [this](const auto& s) {
    if (s && s->Handle() != kInvalid) return false;
    if (s) Retire(*s);
    return true;
  });
  if (before != 0 && sessions_.empty() && window_) window_->SetRowMessage(StatusRow::SmtpRx, 12414);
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

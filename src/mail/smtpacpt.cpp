#include "mail/smtpacpt.h"

#include <algorithm>

CSmtpAcceptSocket::CSmtpAcceptSocket() = default;
CSmtpAcceptSocket::~CSmtpAcceptSocket() = default;

bool CSmtpAcceptSocket::StartListening(CStatusWindow* window) {
  window_ = window;
  // The listening socket and the receiving dialogue come with their own
  // work; until then nothing listens and no session is ever opened.
  listening_ = false;
  return true;
}

void CSmtpAcceptSocket::Stop() {
  listening_ = false;
  sessions_.clear();
}

bool CSmtpAcceptSocket::HasOpenSession() const {
  return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->finished; });
}

void CSmtpAcceptSocket::RemoveFinishedSessions() {
  std::erase_if(sessions_, [](const auto& s) { return s->finished; });
}

uint32_t CSmtpAcceptSocket::TotalBytes() const {
  uint32_t total = 0;
  for (const auto& s : sessions_) total += s->bytesReceived + s->bytesSent;
  return total;
}

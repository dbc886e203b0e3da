// The byte transport under a stream socket: switching another one in (TLS
// after the protocol's upgrade command, a memory pair in tests), what the
// switch does with bytes the peer sent too early, and what TLS reports.
#include <string>

#include "net/asystskt.h"
#include "net/socketlog.h"

using platform::WSASetLastError;

void CAsyncStreamSocket::DropTransportLayers() {
  if (transport_->Lower()) {
    transport_ = std::make_unique<CPlainTransport>(*this);
    readWaitsForWrite_ = writeWaitsForRead_ = false;
  }
  tlsSetupFailure_ = {};
}

bool CAsyncStreamSocket::SwitchTransport(std::unique_ptr<CByteTransport> next) {
  if (!next || readPos_ < receiveFill_ || transport_->HasBufferedInput() || sendFill_ > 0 || flushPending_ ||
      !sendQueue_.empty()) {
    WSASetLastError(platform::WSAEINVAL);
    return false;
  }
  next->Stack(std::move(transport_));
  transport_ = std::move(next);
  readWaitsForWrite_ = writeWaitsForRead_ = false;
  transport_->Attach(this);
  return true;
}

bool CAsyncStreamSocket::StartTls(std::unique_ptr<CTlsTransport> tls, size_t* discarded) {
  if (discarded) *discarded = 0;
  if (!tls || sendFill_ > 0 || flushPending_ || !sendQueue_.empty()) {
    WSASetLastError(platform::WSAEINVAL);
    return false;
  }
  // Read ahead with the reply to the upgrade command: the peer sent it
  // before it could have seen our handshake, so it is not ours to read.
  size_t dropped = static_cast<size_t>(receiveFill_ - readPos_);
  readPos_ = receiveFill_ = 0;
  // And, as the client, what has arrived since but not been read: the
  // server speaks only after our first handshake message. (A server of ours
  // switches right after writing its reply, before the client can have
  // answered it: what waits then is the client's handshake.) A peer that
  // keeps sending is not waited for; the handshake refuses what comes later.
  if (!connecting_ && !tls->IsServer()) {
    for (size_t drained = 0; drained < (1u << 20);) {
      int n = transport_->Read(receiveBuffer_.get(), kReceiveBufferSize);
      if (n <= 0) break;
      LogTransfer(__FILE__, __LINE__ - 2, false, receiveBuffer_.get(), n, 0, 0);
      bytesReceived_ += static_cast<uint32_t>(n);
      drained += static_cast<size_t>(n);
      dropped += static_cast<size_t>(n);
    }
  }
  if (dropped > 0 && logging_ && SocketLogOpen())
    WriteSocketLog(socketlog::FormatNote(__FILE__, __LINE__, "Discarded", Handle(),
                                         std::to_string(dropped) + " bytes sent before the TLS handshake"));
  if (discarded) *discarded = dropped;
  CTlsTransport* layer = tls.get();
  layer->SetOnSecured([this](CTlsTransport& t) {
    std::string description = t.Description();
    if (logging_ && SocketLogOpen())
      WriteSocketLog(socketlog::FormatNote(__FILE__, __LINE__, "TLS", Handle(), description));
    OnSecured(description);
  });
  return SwitchTransport(std::move(tls));
}

bool CAsyncStreamSocket::Secured() const {
  auto* tls = dynamic_cast<const CTlsTransport*>(transport_.get());
  return tls && tls->Secured();
}

bool CAsyncStreamSocket::TlsHandshaking() const {
  auto* tls = dynamic_cast<const CTlsTransport*>(transport_.get());
  return tls && !tls->Secured() && tls->Failure().empty();
}

bool CAsyncStreamSocket::TlsFailed(TlsFailure* why) const {
  const TlsFailure* found = nullptr;
  if (!tlsSetupFailure_.empty()) found = &tlsSetupFailure_;
  if (auto* tls = dynamic_cast<const CTlsTransport*>(transport_.get()); tls && !tls->Failure().empty())
    found = &tls->Failure();
  if (found && why) *why = *found;
  return found != nullptr;
}

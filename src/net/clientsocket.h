// The stream socket that connects to a host given by name or by dotted
// address: the base of the POP3 collector, the SMTP sender and the NNTP
// session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/asystskt.h"
#include "net/lookupwnd.h"

class CAsyncClientSocket : public CAsyncStreamSocket, public CLookupSink {
 public:
  CAsyncClientSocket();
  ~CAsyncClientSocket() override;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCAsyncStreamSocket; }

  // A TCP socket with SO_REUSEADDR, bound to port and address (0 and none:
  // any). False when it cannot be made or bound (the socket error says why).
  bool CreateSocket(uint16_t port = 0, const char* address = nullptr);
  // True when connected or under way; the outcome comes as OnConnect(error).
  // May be called again on the same object after a failed attempt.
  bool ConnectByName(const char* host, uint16_t port);

  // TLS for the connections this object makes from now on: IMPLICIT puts
  // it over every connection as soon as it is made, before OnConnect; the
  // other modes leave connections plain (STARTTLS is the protocol's step,
  // below).
  void SetTls(const TlsOptions& options) { tls_ = options; }
  const TlsOptions& Tls() const { return tls_; }
  // The protocol's upgrade step, once the server has said yes to it: TLS
  // as the client over this connection, the server's certificate checked
  // against the host given to ConnectByName. Bytes the server sent beyond
  // its reply are dropped (their number in *discarded). False when TLS
  // cannot be set up (TlsFailed says why) or a send is still under way.
  bool StartTls(const TlsOptions& options, size_t* discarded = nullptr);
  using CAsyncStreamSocket::StartTls;
  // The host given to the last ConnectByName.
  const std::string& ConnectedHost() const { return host_; }

  void OnHostResolved(uint32_t task, int length, int error) override;
  // Also drops a host lookup still running: a closed client hears no
  // connect outcome, whether its connect was under way or its lookup.
  void Close() override;

 protected:
  void AbortConnect() override;
  // IMPLICIT TLS goes on here, between the connect and OnConnect.
  void DispatchConnect(int error) override;

 private:
  bool Reopen();

  std::unique_ptr<CHostLookupWnd> lookupWnd_;
  char hostEntry_[kMaxHostEntry] = {};
  uint16_t port_ = 0;
  uint16_t bindPort_ = 0;
  std::string bindAddress_;
  std::string host_;
  TlsOptions tls_;
  bool connectTried_ = false;
};

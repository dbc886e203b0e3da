// The sender's route planning: the gateway or the recipient's mail
// exchangers, the candidates of an MX answer and the exchanges it named
// without addresses, the domain's own address when it has no exchanger,
// the fallback to the other route, and the addresses mail is never sent to.
#include "mail/smtpclnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include "mail/smtpsend.h"
#include "platform/wserrors.h"

using namespace smtpsend;

namespace {

// Exchangers named without their addresses whose addresses are asked for.
constexpr size_t kMaxExchangeLookups = 5;
// Addresses tried for one recipient: each that does not answer costs a
// connect time-out, and an answer may name hundreds.
constexpr int kMaxCandidatesTried = 10;

std::string Dotted(uint32_t address) {
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  return dotted;
}

}  // namespace

void CSmtpClient::BeginAttempt(const std::string& address) {
  recipient_ = address;
  // A file that cannot be read fails its message before any lookup or
  // connection: a run of messages whose files are gone costs no dialogue.
  if (!OpenMessageForSending()) {
    ScheduleNext();
    return;
  }
  quitting_ = false;
  connected_ = false;
  StartConnection();
  extensions_.Clear();
  pipelining_ = false;
  tlsActive_ = false;
  candidates_.clear();
  exchangeLookups_.clear();
  lookingUpExchange_ = false;
  attemptLive_ = true;
  if (!CreateSocket()) {
    SMTP_LOG(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
    ShowMessage(kStCantCreateSocket);
    AttemptFailed();
    return;
  }
  SmtpRoutePlan plan = ChooseSmtpRoute(route_, !gateway_.empty(), haveNameServer_);
  fallbackAllowed_ = plan.fallback;
  switch (plan.kind) {
    case SmtpRoutePlan::kNoGateway:
      // Every message would fail the same way: said once, and the run's
      // mail stays unsent.
      SMTP_LOG(kLogError, 0, kMsgNoGateway);
      ShowMessage(kStNoGateway);
      GiveUpAll();
      return;
    case SmtpRoutePlan::kNoNameServer:
      SMTP_LOG(kLogError, 0, kMsgNoNameServer);
      ShowMessage(kStNoNameServer);
      GiveUpAll();
      return;
    case SmtpRoutePlan::kHost:
      hostMode_ = true;
      target_ = gateway_;
      ConnectHost();
      return;
    case SmtpRoutePlan::kMx:
      hostMode_ = false;
      target_ = AddressDomain(address, localHost_);
      StartLookup(target_.c_str());
      return;
  }
}

void CSmtpClient::ConnectHost() {
  if (!authUser_.empty() && auth_.OAuth() && !TlsRequired()) {
    // A token is as good as a password on the way, and Smtp Auth
    // Plaintext does not stretch to it.
    SMTP_LOGTEXT(kLogError, 0, "%s", mailauth::NeedsTlsText("Smtp", auth_).c_str());
    Show("!Err - OAuth2 needs TLS");
    GiveUpAll();
    return;
  }
  if (!authUser_.empty() && !TlsRequired() && !authPlaintext_) {
    // The password would cross the network readable by anyone on the way.
    // Every message would meet the same: said once, and nothing is sent.
    SMTP_LOGTEXT(kLogError, 0,
                   "Smtp Auth User is set but Smtp TLS is NONE: the password is not sent in plain text "
                   "unless Smtp Auth Plaintext is YES");
    Show("!Err - login needs TLS");
    GiveUpAll();
    return;
  }
  tlsHost_ = target_;
  ShowFormatted(kMsgConnecting, target_.c_str());
  SMTP_LOG(kLogInfo, 0, kMsgConnecting, target_.c_str());
  ConnectTo(target_.c_str());
}

void CSmtpClient::ConnectTo(const char* host) {
  SetPort(port_);
  if (ConnectOnly(host)) return;
  int error = platform::WSAGetLastError();
  ConnectOutcome(error != 0 ? error : static_cast<int>(platform::WSAENOBUFS));
}

void CSmtpClient::OnLookupComplete(int error) {
  if (!attemptLive_ || stopping_) return;
  if (lookingUpExchange_) {
    // The addresses of an exchange the answer named without them: whatever
    // came back, the next one, then the candidates.
    if (!exchangeLookups_.empty()) {
      std::string next = exchangeLookups_.front();
      exchangeLookups_.erase(exchangeLookups_.begin());
      StartLookup(next.c_str(), kDnsTypeA);
      return;
    }
    lookingUpExchange_ = false;
    ConnectCandidates();
    return;
  }
  candidates_.clear();
  if (error != 0) {
    // The domain exists but has no mail exchanger: its own address takes
    // the mail. Any other failure (a name that does not exist among them)
    // is a failed connection.
    if (NoData()) {
      TryDirect();
      return;
    }
    ConnectFailed(error);
    return;
  }
  // Exchanges the answer named without their addresses are asked for
  // before anything is tried: the domain's own address is no substitute
  // for its exchangers.
  // An exchange counts as having an address when the domain's candidates
  // hold one for it (an address another domain's answer brought does not
  // serve this one). Only the most preferred few are asked for: an answer
  // naming hundreds of exchangers must not cost hundreds of lookups, each
  // with its own time-out.
  CMxCandidateList usable;
  Resolve(target_.c_str(), &usable, -1);
  for (const std::string& exchange : DnsCachedExchanges(target_.c_str())) {
    if (exchangeLookups_.size() >= kMaxExchangeLookups) break;
    auto same = [&exchange](const std::string& name) { return strcasecmp(name.c_str(), exchange.c_str()) == 0; };
    bool known = std::any_of(usable.Entries().begin(), usable.Entries().end(),
                             [&same](const CMxCandidate& c) { return same(c.host); });
    if (!known && std::none_of(exchangeLookups_.begin(), exchangeLookups_.end(), same))
      exchangeLookups_.push_back(exchange);
  }
  if (!exchangeLookups_.empty()) {
    lookingUpExchange_ = true;
    std::string next = exchangeLookups_.front();
    exchangeLookups_.erase(exchangeLookups_.begin());
    StartLookup(next.c_str(), kDnsTypeA);
    return;
  }
  ConnectCandidates();
}

void CSmtpClient::ConnectCandidates() {
  CMxCandidateList list;
  Resolve(target_.c_str(), &list, -1);
  candidates_ = list.Entries();
  candidatesTried_ = 0;
  if (!candidates_.empty()) {
    TryNextCandidate();
    return;
  }
  if (!DnsCachedExchanges(target_.c_str()).empty()) {
    // Exchanges without any address: nowhere to deliver.
    ConnectFailed(platform::WSANO_DATA);
    return;
  }
  TryDirect();
}

void CSmtpClient::TryDirect() {
  tlsHost_ = target_;
  ShowFormatted(kMsgNoMxTryingDirect, target_.c_str());
  SMTP_LOG(kLogInfo, 0, kMsgNoMxTryingDirect, target_.c_str());
  // The domain's own address stands in for its exchanger, and is checked
  // like one: it is looked up here rather than by the socket, so that it is
  // known before anything connects to it.
  uint32_t address = 0;
  if (ParseDottedAddress(target_.c_str(), &address)) {
    OnDirectResolved(-1, 0);
    return;
  }
  directLookup_ = MakeLookupWnd(&directSink_);
  if (!directLookup_ || directLookup_->LookupHost(target_.c_str(), directSink_.entry, sizeof directSink_.entry) == 0) {
    int error = platform::WSAGetLastError();
    ConnectOutcome(error != 0 ? error : static_cast<int>(platform::WSAENOBUFS));
  }
}

void CSmtpClient::OnDirectResolved(int length, int error) {
  if (!attemptLive_ || stopping_ || closing_) return;
  if (error != 0) {
    ConnectOutcome(error);
    return;
  }
  uint32_t address = 0;
  if (length < 0)
    ParseDottedAddress(target_.c_str(), &address);
  else
    address = FirstHostAddress(directSink_.entry, length);
  if (const char* why = RefusedExchangerAddress(address, allowLoopback_)) {
    RefuseExchanger(target_, address, why);
    ConnectFailed(platform::WSAEADDRNOTAVAIL);
    return;
  }
  ConnectTo(Dotted(address).c_str());
}

void CSmtpClient::RefuseExchanger(const std::string& host, uint32_t address, const char* why) {
  SMTP_LOGTEXT(kLogError, 0, "Mail exchanger %s for %s is at %s, a %s address: no mail is sent there", host.c_str(),
                 target_.c_str(), Dotted(address).c_str(), why);
  Show("!Err - exchanger address refused");
}

void CSmtpClient::TryNextCandidate(int lastError) {
  bool refused = false;
  for (;;) {
    int i = NextCandidate(candidates_);
    if (i < 0) {
      ConnectFailed(refused ? platform::WSAEADDRNOTAVAIL : platform::WSANO_DATA);
      return;
    }
    CMxCandidate c = candidates_[static_cast<size_t>(i)];
    candidates_.erase(candidates_.begin() + i);
    if (const char* why = RefusedExchangerAddress(c.address, allowLoopback_)) {
      // Passed over like a dead exchanger: the next one may do.
      RefuseExchanger(c.host, c.address, why);
      refused = true;
      continue;
    }
    if (candidatesTried_ >= kMaxCandidatesTried) {
      SMTP_LOGTEXT(kLogError, 0, "%d addresses of the mail exchangers for %s tried: no more are", kMaxCandidatesTried,
                     target_.c_str());
      candidates_.clear();
      ConnectFailed(lastError);
      return;
    }
    ++candidatesTried_;
    // Connected to by address, the exchanger must still prove its name.
    tlsHost_ = c.host;
    ShowFormatted(kMsgConnecting, c.host.c_str());
    SMTP_LOG(kLogInfo, 0, kMsgConnecting, c.host.c_str());
    ConnectTo(Dotted(c.address).c_str());
    return;
  }
}

void CSmtpClient::OnConnected() { ConnectOutcome(0); }

void CSmtpClient::OnConnectFailed(int error, bool) { ConnectOutcome(error); }

void CSmtpClient::ConnectOutcome(int error) {
  if (error == 0) {
    candidates_.clear();
    connected_ = true;
    // Every command, and every 2048-byte piece of a batch, is one write
    // that should leave at once: the short last write of a message would
    // otherwise wait for the server's delayed acknowledgement of the
    // pieces before it, some 40 ms per message.
    int one = 1;
    ::setsockopt(Handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ShowMessage(kStConnected);
    SMTP_LOG(kLogInfo, 0, kMsgConnected);
    // TLS from the first byte: the handshake runs in the read of the
    // greeting.
    if (tls_.options.mode == TlsMode::kImplicit && !BeginImplicitTls()) return;
    if (!AwaitReply(kSmtpGreeting)) OutOfMemory();
    return;
  }
  if (!candidates_.empty()) {
    TryNextCandidate(error);
    return;
  }
  ConnectFailed(error);
}

void CSmtpClient::ConnectFailed(int error) {
  if (!fallbackAllowed_) {
    SMTP_LOG(kLogSocketError, error, kMsgCantConnect);
    ShowMessage(kStConnectionFailed);
    AttemptFailed();
    return;
  }
  fallbackAllowed_ = false;
  if (route_ == SmtpRoute::DirectFirst) {
    hostMode_ = true;
    target_ = gateway_;
  } else {
    hostMode_ = false;
    target_ = AddressDomain(recipient_, localHost_);
  }
  if (!hostMode_) {
    StartLookup(target_.c_str());
    return;
  }
  if (target_.empty()) {
    SMTP_LOG(kLogSocketError, error, kMsgCantConnect);
    ShowMessage(kStConnectionFailed);
    AttemptFailed();
    return;
  }
  SMTP_LOG(kLogSocketError, error, kMsgTryingAlternative);
  ConnectHost();
}

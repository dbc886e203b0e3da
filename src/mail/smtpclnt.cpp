#include "mail/smtpclnt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/password.h"
#include "base/statuswnd.h"
#include "net/socketlog.h"
#include "platform/eventloop.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/wserrors.h"

namespace {

// Log texts of the string table.
constexpr unsigned kMsgOutOfMemory = 12130;
constexpr unsigned kMsgBadNameServer = 12160;
constexpr unsigned kMsgNoNameServer = 12161;
constexpr unsigned kMsgNoGateway = 12162;
constexpr unsigned kMsgCantOpenMessage = 12163;
constexpr unsigned kMsgBadRoute = 12164;
constexpr unsigned kMsgConnected = 12204;
constexpr unsigned kMsgConnecting = 12205;
constexpr unsigned kMsgCopying = 12206;
constexpr unsigned kMsgSending = 12223;
constexpr unsigned kMsgAccepted = 12225;
constexpr unsigned kMsgDelivered = 12230;
constexpr unsigned kMsgNoMxTryingDirect = 12236;
constexpr unsigned kMsgCallingQuit = 12238;
constexpr unsigned kMsgCantCreateSocket = 12302;
constexpr unsigned kMsgReceiveError = 12306;
constexpr unsigned kMsgSendError = 12307;
constexpr unsigned kMsgTryingAlternative = 12308;
constexpr unsigned kMsgCantConnect = 12309;
// Texts of the SMTP Tx row.
constexpr unsigned kStConnected = 12402;
constexpr unsigned kStNoGateway = 12406;
constexpr unsigned kStNoNameServer = 12407;
constexpr unsigned kStCantCreateSocket = 12410;
constexpr unsigned kStCantOpenMessage = 12411;
constexpr unsigned kStReadError = 12412;
constexpr unsigned kStSendError = 12413;
constexpr unsigned kStSigningOn = 12446;
constexpr unsigned kStMessageTo = 12449;
constexpr unsigned kStMessageAccepted = 12450;
constexpr unsigned kStConnectionFailed = 12451;
constexpr unsigned kStProgress = 12452;
constexpr unsigned kStSendingNothingYet = 12453;

constexpr int kReplyRequest = 256;
constexpr uint32_t kProgressMs = 1000;
constexpr uint32_t kCopySliceMs = 50;
constexpr size_t kCopyPiece = 256;
constexpr const char* kProtocol = "SMTP";
// Exchangers named without their addresses whose addresses are asked for.
constexpr size_t kMaxExchangeLookups = 5;
// Addresses tried for one recipient: each that does not answer costs a
// connect time-out, and an answer may name hundreds.
constexpr int kMaxCandidatesTried = 10;


std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// A message file for reading: a regular file (never a FIFO that would hold
// the session), never reached through a symbolic link.
int OpenMessageFile(const std::string& path) { return platform::OpenRegularFile(path, O_NOFOLLOW); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string Dotted(uint32_t address) {
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  return dotted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Message records

COutgoingMail::COutgoingMail(std::string tag, std::string firstRecipient, int flag, std::string subject,
                             std::string messageFile, MessageIdPair id)
    : tag_(std::move(tag)),
      firstRecipient_(std::move(firstRecipient)),
      flag_(flag),
      subject_(std::move(subject)),
      messageFile_(std::move(messageFile)),
      id_(id) {}

void COutgoingMail::AddRecipient(const std::string& address) { copyRecipients_.push_back(address); }

void COutgoingMail::AddCC(const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) AddRecipient(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// The sender

CSmtpClient::CSmtpClient(const ClientServices& services, Results* results)
    : services_(services), results_(results) {}

CSmtpClient::~CSmtpClient() {
  *alive_ = false;
  stopping_ = true;
  closing_ = true;
  CAsyncClientSocket::Close();
  CloseFd(messageFd_);
  // The window that ran the copy timer is going away with us: only the
  // files are ours to tidy.
  if (copyInProgress_) {
    CloseFd(copySourceFd_);
    CloseFd(copyFd_);
    ::unlink(copyPath_.c_str());
    copyInProgress_ = false;
  }
}

COutgoingMail* CSmtpClient::QueueMessage(const std::string& tag, const std::string& firstRecipient, int flag,
                                         const std::string& subject, const std::string& messageFile) {
  try {
    MessageIdPair id = TakeMessageIdPair(*services_.settings, platform::GetTickCount());
    messages_.push_back(std::make_unique<COutgoingMail>(tag, firstRecipient, flag, subject, messageFile, id));
    return messages_.back().get();
  } catch (const std::bad_alloc&) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    return nullptr;
  }
}

void CSmtpClient::Show(const std::string& text) {
  if (window_) window_->SetRowText(StatusRow::SmtpTx, text);
}

void CSmtpClient::ShowMessage(unsigned messageId) {
  if (window_) window_->SetRowMessage(StatusRow::SmtpTx, messageId);
}

void CSmtpClient::ShowFormatted(unsigned messageId, const char* argument) {
  services_.log->FormatMessageText(statusText_, messageId, argument);
  Show(statusText_);
}

void CSmtpClient::ReadSettings() {
  ISettings& s = *services_.settings;
  if (!ParseSmtpRoute(s.GetServiceString("Smtp Send Route", "GATEWAYFIRST"), &route_))
    SK_LOG_SVC(kLogError, 0, kMsgBadRoute);
  gateway_ = s.GetServiceString("Smtp Mail Gateway", "");
  tls_ = ReadTlsSetting(s, "Smtp");
  // Absent or 0: the port of the way chosen (25, or 465 for TLS from the
  // first byte).
  port_ = static_cast<uint16_t>(TlsConnectPort(s.GetServiceInt("Smtp Client Socket", 0), tls_.options.mode, 25, 465));
  emailAddress_ = s.GetServiceString("Email Address", "");
  timezone_ = s.GetServiceString("Timezone", "+0000");
  sendToSelf_ = s.GetServiceBool("Send To Self", false);
  smtpBuffer_ = s.GetServiceInt("Smtp Buffer", 1) != 0;
  authUser_ = s.GetServiceString("Smtp Auth User", "");
  // Kept only in its plain form, like every password the program loads.
  DecodeStoredPassword(s.GetServiceString("Smtp Auth Password", ""), authPassword_, s.ScrambleKey());
  authPlaintext_ = s.GetServiceBool("Smtp Auth Plaintext", false);
  allowLoopback_ = s.GetServiceBool("Smtp Allow Loopback Exchangers", false);
  selfAddress_ = sendToSelf_ ? std::string() : SelfAddress(results_->UserName(), emailAddress_);
  std::string nameServer = s.GetServiceString("Name Server Address", "");
  haveNameServer_ = false;
  if (!nameServer.empty()) {
    if (SetNameServer(nameServer.c_str()))
      haveNameServer_ = true;
    else
      SK_LOG_SVC(kLogError, 0, kMsgBadNameServer, nameServer.c_str());
  }
  // The greeting's name, at most 63 characters.
  localHost_ = s.LocalHostName().substr(0, 63);
}

int CSmtpClient::Start(CStatusWindow* window) {
  window_ = window;
  if (started_) return busy_ ? 0 : 1;  // once per run
  started_ = true;
  quitting_ = false;
  if (services_.settings->SocketLogging().find("SMTPTX") != std::string::npos) SetLogging(true);
  ReadSettings();
  if (messages_.empty()) return 1;
  busy_ = true;
  messageIndex_ = 0;
  copyIndex_ = -1;
  if (!tls_.valid) {
    // Protection was asked for in words the sender does not know: nothing
    // goes out rather than everything in plain text.
    SK_LOGTEXT_SVC(kLogError, 0, "Bad Smtp TLS setting %s: no mail is sent", tls_.badValue.c_str());
    Show("!Err - bad Smtp TLS setting");
    GiveUpAll();
    return 0;
  }
  BeginAttempt(messages_[0]->FirstRecipient());
  return 0;
}

void CSmtpClient::Close() {
  stopping_ = true;
  quitting_ = true;
  attemptLive_ = false;
  closing_ = true;
  CAsyncClientSocket::Close();
  closing_ = false;
  CloseFd(messageFd_);
  if (copyInProgress_) AbandonLocalCopy();
  busy_ = false;
}

// ---------------------------------------------------------------------------
// Attempts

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
  reader_.StartConnection();
  caps_.Clear();
  tlsActive_ = false;
  candidates_.clear();
  exchangeLookups_.clear();
  lookingUpExchange_ = false;
  attemptLive_ = true;
  if (!CreateSocket()) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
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
      SK_LOG_SVC(kLogError, 0, kMsgNoGateway);
      ShowMessage(kStNoGateway);
      GiveUpAll();
      return;
    case SmtpRoutePlan::kNoNameServer:
      SK_LOG_SVC(kLogError, 0, kMsgNoNameServer);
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
  if (!authUser_.empty() && !TlsRequired() && !authPlaintext_) {
    // The password would cross the network readable by anyone on the way.
    // Every message would meet the same: said once, and nothing is sent.
    SK_LOGTEXT_SVC(kLogError, 0,
                   "Smtp Auth User is set but Smtp TLS is NONE: the password is not sent in plain text "
                   "unless Smtp Auth Plaintext is YES");
    Show("!Err - login needs TLS");
    GiveUpAll();
    return;
  }
  tlsHost_ = target_;
  ShowFormatted(kMsgConnecting, target_.c_str());
  SK_LOG_SVC(kLogInfo, 0, kMsgConnecting, target_.c_str());
  ConnectTo(target_.c_str());
}

void CSmtpClient::ConnectTo(const char* host) {
  if (ConnectByName(host, port_)) return;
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
  SK_LOG_SVC(kLogInfo, 0, kMsgNoMxTryingDirect, target_.c_str());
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
  SK_LOGTEXT_SVC(kLogError, 0, "Mail exchanger %s for %s is at %s, a %s address: no mail is sent there", host.c_str(),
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
      SK_LOGTEXT_SVC(kLogError, 0, "%d addresses of the mail exchangers for %s tried: no more are", kMaxCandidatesTried,
                     target_.c_str());
      candidates_.clear();
      ConnectFailed(lastError);
      return;
    }
    ++candidatesTried_;
    // Connected to by address, the exchanger must still prove its name.
    tlsHost_ = c.host;
    ShowFormatted(kMsgConnecting, c.host.c_str());
    SK_LOG_SVC(kLogInfo, 0, kMsgConnecting, c.host.c_str());
    ConnectTo(Dotted(c.address).c_str());
    return;
  }
}

void CSmtpClient::OnConnect(int error) {
  if (!attemptLive_ || stopping_ || closing_) return;
  ConnectOutcome(error);
}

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
    SK_LOG_SVC(kLogInfo, 0, kMsgConnected);
    reader_.StartConnection();
    // TLS from the first byte: the handshake runs in the read of the
    // greeting.
    if (tls_.options.mode == TlsMode::kImplicit && !BeginTls()) return;
    if (!Request(kSmtpGreeting)) OutOfMemory();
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
    SK_LOG_SVC(kLogSocketError, error, kMsgCantConnect);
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
    SK_LOG_SVC(kLogSocketError, error, kMsgCantConnect);
    ShowMessage(kStConnectionFailed);
    AttemptFailed();
    return;
  }
  SK_LOG_SVC(kLogSocketError, error, kMsgTryingAlternative);
  ConnectHost();
}

void CSmtpClient::OnClose(int error) {
  if (!attemptLive_ || stopping_ || closing_) return;
  if (quitting_) {
    EndAttempt();
    return;
  }
  TransferFailed(error ? error : static_cast<int>(platform::WSAECONNRESET), kMsgReceiveError, kStReadError);
}

void CSmtpClient::TransferFailed(int error, unsigned logMessage, unsigned rowMessage) {
  TlsFailure why;
  bool tlsFailed = TlsFailed(&why);
  if (!tlsFailed && TlsHandshaking()) {
    // The connection ended before the handshake did (the close may be
    // heard before the TLS layer reads the end): still TLS that failed.
    tlsFailed = true;
    why = {"the connection ended during the TLS handshake", "handshake failed"};
  }
  if (tlsFailed) {
    // The certificate, the name or the handshake: the reason in full for
    // the log, its short form on the row.
    SK_LOGTEXT_SVC(kLogError, 0, "TLS with %s failed: %s", tlsHost_.c_str(), why.reason.c_str());
    Show("!Err - TLS: " + why.brief);
  } else {
    SK_LOG_SVC(kLogSocketError, error, logMessage);
    ShowMessage(rowMessage);
  }
  AttemptFailed();
}

void CSmtpClient::AttemptFailed() {
  if (!attemptLive_) return;
  if (messageIndex_ < messages_.size()) Current().SetFailed();
  EndAttempt();
}

void CSmtpClient::EndAttempt() {
  if (!attemptLive_) return;
  CloseHandling();
  ScheduleNext();
}

void CSmtpClient::CloseHandling() {
  attemptLive_ = false;
  connected_ = false;
  closing_ = true;
  CAsyncClientSocket::Close();
  closing_ = false;
  CloseFd(messageFd_);
  batch_ = false;
  if (secretPending_) {
    secretPending_ = false;
    SetLogging(true);
  }
  candidates_.clear();
  exchangeLookups_.clear();
  lookingUpExchange_ = false;
  directLookup_.reset();
}

void CSmtpClient::ScheduleNext() {
  // A copy begun inside the transaction goes on by itself when it ends.
  if (copyInProgress_ || nextScheduled_) return;
  nextScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  // On the next turn of the loop: the socket that failed has unwound its
  // own callbacks first, and a run of failures never nests one attempt in
  // the next.
  Loop().Defer([this, alive]() {
    auto a = alive.lock();
    if (!a || !*a) return;
    nextScheduled_ = false;
    Next();
  });
}

void CSmtpClient::Next() {
  if (stopping_) return;
  if (loginRefused_ && messageIndex_ < messages_.size()) {
    SK_LOGTEXT_SVC(kLogError, 0, "Login to %s refused: the mail left is not sent in this run", gateway_.c_str());
    GiveUpAll();
    return;
  }
  if (messageIndex_ >= messages_.size()) {
    busy_ = false;
    return;
  }
  COutgoingMail& m = Current();
  ++copyIndex_;
  if (!m.Unreadable() && copyIndex_ < static_cast<int>(m.CopyRecipients().size())) {
    const std::string& r = m.CopyRecipients()[static_cast<size_t>(copyIndex_)];
    if (!sendToSelf_ && r == selfAddress_ && StartLocalCopy(CopyMode::BetweenConnections)) return;
    BeginAttempt(r);
    return;
  }
  FinishMessage();
  if (messageIndex_ >= messages_.size()) {
    busy_ = false;
    return;
  }
  BeginAttempt(Current().FirstRecipient());
}

void CSmtpClient::FinishMessage() {
  COutgoingMail& m = Current();
  CloseFd(messageFd_);
  copyIndex_ = -1;
  if (!m.Failed()) {
    SK_LOG_SVC(kLogInfo, 0, kMsgDelivered);
    results_->WriteSuccess(m.MessageFile(), m.Tag());
  } else if (services_.outcome) {
    services_.outcome->ActionFailed(kProtocol);
  }
  ++messageIndex_;
}

void CSmtpClient::GiveUpAll() {
  CloseHandling();
  for (; messageIndex_ < messages_.size(); ++messageIndex_) {
    messages_[messageIndex_]->SetFailed();
    if (services_.outcome) services_.outcome->ActionFailed(kProtocol);
  }
  busy_ = false;
}

// ---------------------------------------------------------------------------
// The dialogue

bool CSmtpClient::Request(uint32_t await) { return ReceiveLine(replyLine_, kReplyRequest, await, "\r\n"); }

bool CSmtpClient::Send(const std::string& line, uint32_t await) {
  return SendLine(line.c_str(), kCodeCommand, "\r\n") && Request(await);
}

void CSmtpClient::OutOfMemory() {
  SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  if (messageIndex_ < messages_.size()) Current().SetFailed();
  if (quitting_ || !connected_) {
    EndAttempt();
    return;
  }
  Quit(std::string());
}

void CSmtpClient::Quit(const std::string& status) {
  if (!status.empty()) Show(status);
  quitting_ = true;
  if (!Send("QUIT", kSmtpQuitReply)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    EndAttempt();
  }
}

void CSmtpClient::QuitWithMessage(unsigned messageId) {
  char text[256];
  services_.log->FormatMessageText(text, messageId);
  Quit(text);
}

void CSmtpClient::OnLineReceived(char* buffer, int length, uint32_t code, int error) {
  if (!attemptLive_ || stopping_ || closing_) return;
  if (error != 0) {
    // Once QUIT is out, the server may close as it likes.
    if (quitting_) {
      EndAttempt();
      return;
    }
    TransferFailed(error, kMsgReceiveError, kStReadError);
    return;
  }
  std::string_view piece(buffer, static_cast<size_t>(length > 0 ? length : 0));
  SmtpReplyReader::Step step = reader_.Feed(code, piece);
  if (code == kSmtpEhloReply && reader_.PieceBeganLine()) caps_.AddLine(piece);
  switch (step) {
    case SmtpReplyReader::Step::More:
      if (!Request(code)) OutOfMemory();
      return;
    case SmtpReplyReader::Step::TooLong:
      OnReplyTooLong(code);
      return;
    case SmtpReplyReader::Step::Accepted:
      reader_.Reset();
      OnReply(code);
      return;
    case SmtpReplyReader::Step::Rejected:
      OnRejected(code);
      return;
  }
}

void CSmtpClient::OnReply(uint32_t await) {
  switch (await) {
    case kSmtpGreeting:
      ShowMessage(kStSigningOn);
      // Extensions are asked for only when they are needed: a plain
      // session greets as it always has.
      if (WantAuth() || StartTlsRequired())
        SendEhlo();
      else if (!Send("HELO " + localHost_, kSmtpHeloReply))
        OutOfMemory();
      return;
    case kSmtpHeloReply:
      SendMailFrom();
      return;
    case kSmtpEhloReply:
      AfterEhlo();
      return;
    case kSmtpStartTlsReply:
      // The server's first words over TLS come only after our EHLO, which
      // goes out once the handshake is done.
      if (BeginTls()) SendEhlo();
      return;
    case kSmtpAuthLoginReply:
      if (!SendSecret(SmtpBase64(authUser_), 0, kSmtpAuthUserReply)) OutOfMemory();
      return;
    case kSmtpAuthUserReply:
      if (!SendSecret(SmtpBase64(authPassword_), 0, kSmtpAuthReply)) OutOfMemory();
      return;
    case kSmtpAuthReply:
      SK_LOGTEXT_SVC(kLogInfo, 0, "Logged in as %s", authUser_.c_str());
      SendMailFrom();
      return;
    case kSmtpMailReply:
      if (recipient_.empty())
        RcptAccepted();
      else
        SendRcpt();
      return;
    case kSmtpRcptReply:
      RcptAccepted();
      return;
    case kSmtpDataReply:
      BeginData();
      return;
    case kSmtpEndOfDataReply:
      MessageAccepted();
      return;
    case kSmtpQuitReply:
      EndAttempt();
      return;
    default:
      return;
  }
}

void CSmtpClient::OnRejected(uint32_t await) {
  std::string line = reader_.Line();
  reader_.Reset();
  if (await == kSmtpStartTlsReply) {
    // Required and refused: the connection ends here, in plain text
    // nothing more than QUIT.
    RefuseConnection("STARTTLS refused by " + tlsHost_ + ": " + line, "!Err - STARTTLS refused");
    return;
  }
  if (await == kSmtpAuthReply || await == kSmtpAuthLoginReply || await == kSmtpAuthUserReply) loginRefused_ = true;
  // The server's words are text, never a format.
  SK_LOGTEXT_SVC(kLogError, 0, "%s", line.c_str());
  Current().SetFailed();
  // A message refused after its data keeps the row as it is.
  Quit(await == kSmtpEndOfDataReply ? std::string() : line);
}

void CSmtpClient::OnReplyTooLong(uint32_t await) {
  reader_.StartConnection();
  SK_LOGTEXT_SVC(kLogError, 0, "%s sent a reply of more than %d lines or %zu bytes: the connection is ended",
                 tlsHost_.c_str(), kSmtpMaxReplyLines, kSmtpMaxReplyBytes);
  Show("!Err - reply too long");
  // The reply never ended, so no later line could be told from it: no
  // QUIT, the connection is simply closed. Once QUIT is out the message's
  // fate is already settled.
  if (quitting_ || await == kSmtpQuitReply) {
    EndAttempt();
    return;
  }
  AttemptFailed();
}

void CSmtpClient::SendEhlo() {
  caps_.Clear();
  if (!Send("EHLO " + localHost_, kSmtpEhloReply)) OutOfMemory();
}

void CSmtpClient::AfterEhlo() {
  if (StartTlsRequired() && !tlsActive_) {
    if (!caps_.startTls) {
      RefuseConnection(tlsHost_ + " does not offer STARTTLS", "!Err - no STARTTLS offered");
      return;
    }
    if (!Send("STARTTLS", kSmtpStartTlsReply)) OutOfMemory();
    return;
  }
  if (WantAuth()) {
    BeginAuth();
    return;
  }
  SendMailFrom();
}

void CSmtpClient::BeginAuth() {
  switch (ChooseSmtpAuth(caps_)) {
    case SmtpAuthMechanism::kPlain:
      // The initial response goes with the command: one exchange.
      if (!SendSecret(SmtpAuthPlainCommand(authUser_, authPassword_), std::strlen("AUTH PLAIN "), kSmtpAuthReply))
        OutOfMemory();
      return;
    case SmtpAuthMechanism::kLogin:
      if (!Send("AUTH LOGIN", kSmtpAuthLoginReply)) OutOfMemory();
      return;
    case SmtpAuthMechanism::kNone:
      RefuseConnection(tlsHost_ + " offers no AUTH PLAIN or LOGIN", "!Err - no login offered");
      return;
  }
}

bool CSmtpClient::BeginTls() {
  // The name checked is the one mail was meant for: the gateway as set, or
  // the mail exchanger's name, never the address it was reached at.
  TlsFailure failure;
  std::unique_ptr<CTlsTransport> tls = CTlsTransport::Client(tls_.options, tlsHost_, &failure);
  size_t discarded = 0;
  if (tls && StartTls(std::move(tls), &discarded)) {
    tlsActive_ = true;
    if (discarded > 0)
      SK_LOGTEXT_SVC(kLogError, 0, "%s sent %zu bytes before the TLS handshake; they were discarded",
                     tlsHost_.c_str(), discarded);
    return true;
  }
  if (failure.empty()) failure = {"TLS could not be started on the connection", "not started"};
  SK_LOGTEXT_SVC(kLogError, 0, "TLS with %s failed: %s", tlsHost_.c_str(), failure.reason.c_str());
  Show("!Err - TLS: " + failure.brief);
  AttemptFailed();
  return false;
}

void CSmtpClient::OnSecured(const std::string& description) {
  if (!attemptLive_ || stopping_ || closing_) return;
  SK_LOGTEXT_SVC(kLogInfo, 0, "TLS with %s: %s", tlsHost_.c_str(), description.c_str());
}

bool CSmtpClient::SendSecret(const std::string& line, size_t visible, uint32_t await) {
  if (!Logging()) return SendLine(line.c_str(), kCodeSecret, "\r\n") && Request(await);
  // The socket's own mask begins after the command word's blank, and a
  // line of AUTH LOGIN has none: the log is held off for this line, and
  // its masked form written when it has gone.
  std::string wire = line + "\r\n";
  secretLogged_ = socketlog::FormatTransfer("smtpclnt", __LINE__, true, Handle(), wire,
                                            static_cast<ptrdiff_t>(visible), static_cast<ptrdiff_t>(line.size()));
  secretPending_ = true;
  SetLogging(false);
  if (!SendLine(line.c_str(), kCodeSecret, "\r\n")) {
    secretPending_ = false;
    SetLogging(true);
    return false;
  }
  return Request(await);
}

void CSmtpClient::RefuseConnection(const std::string& logText, const std::string& row) {
  SK_LOGTEXT_SVC(kLogError, 0, "%s", logText.c_str());
  Current().SetFailed();
  Quit(row);
}

void CSmtpClient::SendMailFrom() {
  if (!Send("MAIL FROM:<" + emailAddress_ + ">", kSmtpMailReply)) OutOfMemory();
}

void CSmtpClient::SendRcpt() {
  SK_LOGTEXT_SVC(kLogInfo, 0, "RCPT TO:<%s>", recipient_.c_str());
  ShowFormatted(kStMessageTo, recipient_.c_str());
  if (!Send("RCPT TO:<" + recipient_ + ">", kSmtpRcptReply)) OutOfMemory();
}

void CSmtpClient::RcptAccepted() {
  COutgoingMail& m = Current();
  if (hostMode_) {
    ++copyIndex_;
    if (copyIndex_ < static_cast<int>(m.CopyRecipients().size())) {
      recipient_ = m.CopyRecipients()[static_cast<size_t>(copyIndex_)];
      if (!sendToSelf_ && recipient_ == selfAddress_ && StartLocalCopy(CopyMode::InTransaction)) return;
      SendRcpt();
      return;
    }
  }
  // Opened before the envelope went out (OpenMessageForSending); only a file
  // closed since is opened again here.
  if (messageFd_ < 0 && !OpenMessageForSending()) {
    QuitWithMessage(kStCantOpenMessage);
    return;
  }
  ShowMessage(kStSendingNothingYet);
  if (!Send("DATA", kSmtpDataReply)) OutOfMemory();
}

bool CSmtpClient::OpenMessageForSending() {
  COutgoingMail& m = Current();
  CloseFd(messageFd_);
  messageFd_ = OpenMessageFile(m.MessageFile());
  if (messageFd_ >= 0) return true;
  SK_LOG_SVC(kLogError, 0, kMsgCantOpenMessage, m.MessageFile().c_str());
  ShowMessage(kStCantOpenMessage);
  // Its other recipients would meet the same file: none is tried.
  m.SetUnreadable();
  return false;
}

void CSmtpClient::BeginData() {
  COutgoingMail& m = Current();
  SK_LOG_SVC(kLogInfo, 0, kMsgSending, m.MessageFile().c_str());
  batch_ = smtpBuffer_;
  if (batch_) BeginSendBatch();
  MailHeaderValues values{MailDateText(std::time(nullptr), timezone_), m.Id(), localHost_, m.FirstRecipient(),
                          m.CopyRecipients(), m.Subject()};
  for (const std::string& line : MailHeaderLines(values)) {
    // A line that cannot be queued is left out; the others still go.
    if (!SendLine(line.c_str(), kCodeCommand, "\r\n")) SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  }
  bytesOfMessage_ = 0;
  lastProgress_ = platform::GetTickCount() - kProgressMs;
  SendNextChunk();
}

void CSmtpClient::SendNextChunk() {
  ssize_t n = platform::ReadFull(messageFd_, data_, sizeof data_);
  if (n < 0) {
    // Ending the data now would deliver half a message: the connection is
    // dropped instead, and the server discards what it has.
    SK_LOGTEXT_SVC(kLogError, 0, "Error reading from %s", Current().MessageFile().c_str());
    ShowMessage(kStCantOpenMessage);
    AttemptFailed();
    return;
  }
  if (n == 0) {
    EndData();
    return;
  }
  if (!SendBuffer(data_, static_cast<int>(n), kCodeChunk)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    AttemptFailed();
  }
}

void CSmtpClient::OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) {
  if (!attemptLive_ || stopping_ || closing_ || code != kCodeChunk) return;
  if (error != 0) {
    TransferFailed(error, kMsgSendError, kStSendError);
    return;
  }
  bytesOfMessage_ += bytesSent;
  uint32_t now = platform::GetTickCount();
  if (now - lastProgress_ > kProgressMs) {
    lastProgress_ = now;
    services_.log->FormatMessageText(statusText_, kStProgress, bytesOfMessage_);
    Show(statusText_);
  }
  SendNextChunk();
}

void CSmtpClient::EndData() {
  CloseFd(messageFd_);
  // CR LF "." CR LF after the last byte of the file.
  bool queued = SendLine("\r\n.", kCodeCommand, "\r\n");
  if (batch_) {
    batch_ = false;
    EndSendBatch();
  }
  if (!queued || !Request(kSmtpEndOfDataReply)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    AttemptFailed();
  }
}

void CSmtpClient::OnLineSent(const char* text, int bytesSent, uint32_t code, int error) {
  if (code == kCodeSecret && secretPending_) {
    secretPending_ = false;
    SetLogging(true);
    if (error == 0 && SocketLogOpen()) WriteSocketLog(secretLogged_);
    secretLogged_.clear();
  }
  if (!attemptLive_ || stopping_ || closing_ || error == 0) return;
  if (quitting_) {
    EndAttempt();
    return;
  }
  TransferFailed(error, kMsgSendError, kStSendError);
}

void CSmtpClient::MessageAccepted() {
  SK_LOG_SVC(kLogInfo, 0, kMsgAccepted);
  if (hostMode_ && messageIndex_ < messages_.size()) {
    FinishMessage();
    // The next message on the same connection; one whose file cannot be
    // read is failed here, before its envelope.
    while (messageIndex_ < messages_.size()) {
      recipient_ = Current().FirstRecipient();
      if (OpenMessageForSending()) {
        SendMailFrom();
        return;
      }
      FinishMessage();
    }
  }
  SK_LOG_SVC(kLogInfo, 0, kMsgCallingQuit);
  QuitWithMessage(kStMessageAccepted);
}

// ---------------------------------------------------------------------------
// Local copies

bool CSmtpClient::StartLocalCopy(CopyMode mode) {
  if (!window_) return false;
  COutgoingMail& m = Current();
  copyMode_ = mode;
  window_->StartSenderTimer();
  SK_LOG_SVC(kLogInfo, 0, kMsgCopying, m.MessageFile().c_str(), emailAddress_.c_str());
  std::string path;
  int fd = -1;
  if (services_.tempFiles->CreateTempFile("smtp", path)) {
    fd = platform::CreateOwnerOnly(path, O_WRONLY | O_TRUNC);
    if (fd < 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    SK_LOGTEXT_SVC(kLogError, 0, "Can't create %s", path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  int source = OpenMessageFile(m.MessageFile());
  if (source < 0) {
    SK_LOG_SVC(kLogError, 0, kMsgCantOpenMessage, m.MessageFile().c_str());
    ::close(fd);
    ::unlink(path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  MailHeaderValues values{MailDateText(std::time(nullptr), timezone_), m.Id(), localHost_, m.FirstRecipient(),
                          m.CopyRecipients(), m.Subject()};
  std::string block = MailHeaderBlock(values, "\n");
  if (!platform::WriteAll(fd, block.data(), block.size())) {
    SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s", path.c_str());
    ::close(fd);
    ::close(source);
    ::unlink(path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  copyFd_ = fd;
  copySourceFd_ = source;
  copyPath_ = path;
  copyInProgress_ = true;
  return true;
}

void CSmtpClient::LocalCopySlice() {
  if (!copyInProgress_) return;
  uint32_t start = platform::GetTickCount();
  char piece[kCopyPiece];
  do {
    ssize_t n = platform::ReadFull(copySourceFd_, piece, sizeof piece);
    if (n < 0) {
      SK_LOGTEXT_SVC(kLogError, 0, "Error reading from %s", Current().MessageFile().c_str());
      FinishLocalCopy(false);
      return;
    }
    if (n == 0) {
      FinishLocalCopy(true);
      return;
    }
    size_t keep = DropCarriageReturns(piece, static_cast<size_t>(n));
    if (!platform::WriteAll(copyFd_, piece, keep)) {
      SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s", copyPath_.c_str());
      FinishLocalCopy(false);
      return;
    }
  } while (platform::GetTickCount() - start < kCopySliceMs);
}

void CSmtpClient::FinishLocalCopy(bool ok) {
  CloseFd(copySourceFd_);
  if (::close(copyFd_) != 0 && ok) {
    SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s", copyPath_.c_str());
    ok = false;
  }
  copyFd_ = -1;
  copyInProgress_ = false;
  if (window_) window_->StopSenderTimer();
  if (ok) {
    if (!results_->AddDelivery(copyPath_, selfAddress_)) SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  } else {
    // The user's own copy did not get through: the message has not reached
    // all its recipients.
    ::unlink(copyPath_.c_str());
    Current().SetFailed();
  }
  if (stopping_) return;
  // Where the copy began: between two connections, or inside a transaction
  // that is still there.
  if (copyMode_ == CopyMode::BetweenConnections || !attemptLive_) {
    Next();
    return;
  }
  RcptAccepted();
}

void CSmtpClient::AbandonLocalCopy() {
  CloseFd(copySourceFd_);
  CloseFd(copyFd_);
  ::unlink(copyPath_.c_str());
  copyInProgress_ = false;
  if (window_) window_->StopSenderTimer();
}

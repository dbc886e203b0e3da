// The sender's dialogue with one server: greeting, HELO or EHLO, STARTTLS
// and TLS from the first byte, AUTH, the envelope, the data phase, QUIT,
// and what a refused reply, a reply without end or a broken connection
// does to the message in hand.
#include "mail/smtpclnt.h"

#include <cstring>
#include <ctime>

#include "mail/smtpsend.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/wserrors.h"

using namespace smtpsend;

namespace {

constexpr uint32_t kProgressMs = 1000;

}  // namespace

void CSmtpClient::OnClose(int error) {
  if (!attemptLive_ || stopping_ || closing_) return;
  if (quitting_) {
    EndAttempt();
    return;
  }
  TransferFailed(error ? error : static_cast<int>(platform::WSAECONNRESET), kMsgReceiveError, kStReadError);
}

void CSmtpClient::TransferFailed(int error, unsigned logMessage, unsigned rowMessage) {
  // The certificate, the name or the handshake: the engine names the
  // reason; anything else is the socket error.
  if (!ReportTlsFailure() && !ReportHandshakeClose()) {
    SMTP_LOG(kLogSocketError, error, logMessage);
    ShowMessage(rowMessage);
  }
  AttemptFailed();
}

void CSmtpClient::OnReceiveError(uint32_t, int error) {
  // Once QUIT is out, the server may close as it likes.
  if (quitting_) {
    EndAttempt();
    return;
  }
  TransferFailed(error, kMsgReceiveError, kStReadError);
}

void CSmtpClient::OnSendError(uint32_t, int error) {
  if (quitting_) {
    EndAttempt();
    return;
  }
  TransferFailed(error, kMsgSendError, kStSendError);
}

void CSmtpClient::OnRequestFailed(uint32_t) { OutOfMemory(); }

void CSmtpClient::Say(int level, int wsError, const std::string& text) {
  SMTP_LOGTEXT(level, wsError, "%s", text.c_str());
}

void CSmtpClient::OutOfMemory() {
  SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
  if (!Ahead().empty()) {
    DrainAhead();
    return;
  }
  if (!Send("QUIT", kSmtpQuitReply)) {
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
    EndAttempt();
  }
}

void CSmtpClient::QuitWithMessage(unsigned messageId) {
  char text[256];
  services_.log->FormatMessageText(text, messageId);
  Quit(text);
}

// The dialogue's table: for each state, what its accepted reply and any
// other reply lead to.
const CSmtpClient::DialogueStep* CSmtpClient::StepOf(uint32_t state) {
  static const DialogueStep kSteps[] = {
      {kSmtpGreeting, "greeting", &CSmtpClient::Greeted, &CSmtpClient::Refused},
      {kSmtpHeloReply, "HELO", &CSmtpClient::SendMailFrom, &CSmtpClient::Refused},
      {kSmtpEhloReply, "EHLO", &CSmtpClient::AfterEhlo, &CSmtpClient::EhloRefused},
      {kSmtpStartTlsReply, "STARTTLS", &CSmtpClient::StartTlsAccepted, &CSmtpClient::UpgradeRefused},
      {kSmtpAuthLoginReply, "AUTH LOGIN", &CSmtpClient::SendAuthUser, &CSmtpClient::LoginRefused},
      {kSmtpAuthUserReply, "AUTH user", &CSmtpClient::SendAuthPassword, &CSmtpClient::LoginRefused},
      {kSmtpAuthReply, "AUTH", &CSmtpClient::LoggedIn, &CSmtpClient::LoginRefused},
      {kSmtpMailReply, "MAIL", &CSmtpClient::MailAccepted, &CSmtpClient::Refused},
      {kSmtpRcptReply, "RCPT", &CSmtpClient::RcptAccepted, &CSmtpClient::Refused},
      {kSmtpDataReply, "DATA", &CSmtpClient::BeginData, &CSmtpClient::Refused},
      {kSmtpEndOfDataReply, "end of data", &CSmtpClient::MessageAccepted, &CSmtpClient::RefusedAfterData},
      // Any reply to QUIT will do (SmtpAcceptedCode 0): none is refused.
      {kSmtpQuitReply, "QUIT", &CSmtpClient::QuitAnswered, nullptr},
  };
  for (const DialogueStep& s : kSteps)
    if (s.state == state) return &s;
  return nullptr;
}

const char* CSmtpClient::StateName(uint32_t state) {
  const DialogueStep* s = StepOf(state);
  return s ? s->name : "?";
}

void CSmtpClient::OnReplyPiece(uint32_t code, std::string_view piece) {
  const auto& reader = static_cast<const dialogue::CodeReplyReader&>(Reader());
  if (dialogue::StateOf(code) != kSmtpEhloReply || !reader.PieceBeganLine()) return;
  extensions_.AddLine(piece);
}

void CSmtpClient::OnReply(uint32_t code, const dialogue::Reply& reply) {
  uint32_t state = dialogue::StateOf(code);
  if (code & dialogue::kForCommand) {
    OnDrained(state, reply);
    return;
  }
  const DialogueStep* step = StepOf(state);
  if (!step) return;
  if (SmtpReplyAccepts(state, reply.code) || !step->refused) {
    (this->*step->accepted)();
    return;
  }
  (this->*step->refused)(std::string(reply.line));
}

void CSmtpClient::Greeted() {
  ShowMessage(kStSigningOn);
  // Extensions are asked for only when they are needed: without
  // pipelining, a plain session greets as it always has.
  if (WantAuth() || StartTlsRequired() || pipeliningSetting_)
    SendEhlo();
  else if (!Send("HELO " + localHost_, kSmtpHeloReply))
    OutOfMemory();
}

void CSmtpClient::StartTlsAccepted() {
  // The server's first words over TLS come only after our EHLO, which goes
  // out once the handshake is done.
  switch (UpgradeToTls()) {
    case Upgrade::kStarted:
      tlsActive_ = true;
      SendEhlo();
      return;
    case Upgrade::kTlsFailed:
      break;
    case Upgrade::kFailed:
      NoteTlsFailure({"TLS could not be started on the connection", "not started"});
      ReportTlsFailure();
      break;
  }
  AttemptFailed();
}

void CSmtpClient::SendAuthUser() {
  if (!SendSecret(SmtpBase64(authUser_), 0, kSmtpAuthUserReply)) OutOfMemory();
}

void CSmtpClient::SendAuthPassword() {
  if (!SendSecret(SmtpBase64(authPassword_), 0, kSmtpAuthReply)) OutOfMemory();
}

void CSmtpClient::LoggedIn() {
  signIn_.reset();
  SMTP_LOGTEXT(kLogInfo, 0, "Logged in as %s", authUser_.c_str());
  SendMailFrom();
}

void CSmtpClient::MailAccepted() {
  if (recipient_.empty())
    RcptAccepted();
  else
    SendRcpt();
}

void CSmtpClient::QuitAnswered() { EndAttempt(); }

void CSmtpClient::Refused(const std::string& line) {
  // The server's words are text, never a format.
  SMTP_LOGTEXT(kLogError, 0, "%s", line.c_str());
  Current().SetFailed();
  Quit(line);
}

void CSmtpClient::EhloRefused(const std::string& line) {
  // Asked only for pipelining, the extensions can be done without.
  if (WantAuth() || StartTlsRequired()) {
    Refused(line);
    return;
  }
  if (!Send("HELO " + localHost_, kSmtpHeloReply)) OutOfMemory();
}

void CSmtpClient::LoginRefused(const std::string& line) {
  loginRefused_ = true;
  if (signIn_) {
    // The reply with what the failure challenge said.
    std::string text = signIn_->RefusalText(line);
    signIn_.reset();
    Refused(text);
    return;
  }
  Refused(line);
}

void CSmtpClient::UpgradeRefused(const std::string& line) {
  // Required and refused: the connection ends here, in plain text nothing
  // more than QUIT.
  ReportUpgradeRefused(line);
  Current().SetFailed();
  Quit(std::string());
}

void CSmtpClient::RefusedAfterData(const std::string& line) {
  SMTP_LOGTEXT(kLogError, 0, "%s", line.c_str());
  Current().SetFailed();
  // A message refused after its data keeps the row as it is.
  Quit(std::string());
}

void CSmtpClient::OnReplyTooLong(uint32_t code) {
  uint32_t await = dialogue::StateOf(code);
  SMTP_LOGTEXT(kLogError, 0, "%s sent a reply of more than %d lines or %zu bytes: the connection is ended",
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
  extensions_.Clear();
  if (!Send("EHLO " + localHost_, kSmtpEhloReply)) OutOfMemory();
}

void CSmtpClient::AfterEhlo() {
  // The last EHLO of the connection (after STARTTLS, the one over TLS)
  // says whether commands may go ahead.
  pipelining_ = pipeliningSetting_ && extensions_.pipelining;
  if (StartTlsRequired() && !tlsActive_) {
    if (!extensions_.startTls) {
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
  if (auth_.OAuth()) {
    BeginOAuth();
    return;
  }
  switch (ChooseSmtpAuth(extensions_)) {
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

void CSmtpClient::BeginOAuth() {
  oauth::TokenResult t = mailauth::TakeToken(*services_.settings, oauth::Protocol::kSmtp, authUser_);
  if (!t.ok) {
    tokenFailed_ = true;
    RefuseConnection("No OAuth2 token for " + authUser_ + ": " + t.failure, "!Err - no OAuth2 token");
    return;
  }
  signIn_ = std::make_unique<oauth::SaslSignIn>(oauth::Protocol::kSmtp, auth_.method, authUser_, t.token, tlsHost_,
                                                port_);
  mailauth::Wipe(t.token);
  if (!BeginSignIn(signIn_->Command(), signIn_->Visible(), kSmtpAuthReply,
                   std::make_unique<mailauth::SignInMechanism>(signIn_.get())))
    OutOfMemory();
}

bool CSmtpClient::BeginImplicitTls() {
  // The name checked is the one mail was meant for: the gateway as set, or
  // the mail exchanger's name, never the address it was reached at.
  TlsFailure failure;
  std::unique_ptr<CTlsTransport> tls = CTlsTransport::Client(tls_.options, tlsHost_, &failure);
  if (tls && StartTls(std::move(tls))) {
    tlsActive_ = true;
    return true;
  }
  if (failure.empty()) failure = {"TLS could not be started on the connection", "not started"};
  NoteTlsFailure(failure);
  ReportTlsFailure();
  AttemptFailed();
  return false;
}

void CSmtpClient::OnSecured(const std::string& description) {
  if (!DialogueLive()) return;
  SMTP_LOGTEXT(kLogInfo, 0, "TLS with %s: %s", tlsHost_.c_str(), description.c_str());
}

bool CSmtpClient::SendSecret(const std::string& line, size_t visible, uint32_t await) {
  return SendCommand(line, await, dialogue::Secret::From(visible));
}

void CSmtpClient::RefuseConnection(const std::string& logText, const std::string& row) {
  SMTP_LOGTEXT(kLogError, 0, "%s", logText.c_str());
  Current().SetFailed();
  Quit(row);
}

namespace {

// What tells the commands of one message apart in the window: its
// position in the queue, and the copy index of a RCPT (-1: the first
// recipient), or MAIL or DATA.
constexpr int kTagMail = -2;
constexpr int kTagData = 0xFFFFF;
int64_t Tag(size_t message, int copy) { return (static_cast<int64_t>(message) << 21) | (copy + 2); }

std::string MailCommand(const std::string& sender) { return "MAIL FROM:<" + sender + ">"; }
std::string RcptCommand(const std::string& recipient) { return "RCPT TO:<" + recipient + ">"; }

}  // namespace

bool CSmtpClient::Issue(const std::string& text, uint32_t state, int64_t tag) {
  switch (CLineDialogue::Issue(text, state, tag)) {
    case Turn::kSent:
      if (state == kSmtpMailReply && pipelining_) SendEnvelopeAhead(messageIndex_, false, recipient_, copyIndex_);
      return true;
    case Turn::kTaken:
      return true;
    case Turn::kOutOfStep:
    case Turn::kFailed:
      break;
  }
  return false;
}

void CSmtpClient::SendEnvelopeAhead(size_t index, bool withMail, const std::string& recipient, int copy) {
  const COutgoingMail& m = *messages_[index];
  const std::vector<std::string>& copies = m.CopyRecipients();
  struct Line {
    std::string text;
    uint32_t state;
    int64_t tag;
  };
  std::vector<Line> lines;
  if (withMail) lines.push_back({MailCommand(emailAddress_), kSmtpMailReply, Tag(index, kTagMail)});
  if (!recipient.empty()) lines.push_back({RcptCommand(recipient), kSmtpRcptReply, Tag(index, copy)});
  if (hostMode_) {
    for (size_t i = static_cast<size_t>(copy + 1); i < copies.size(); ++i) {
      // A copy filed locally is made between the replies: the message
      // goes one command at a time.
      if (!sendToSelf_ && copies[i] == selfAddress_) return;
      lines.push_back({RcptCommand(copies[i]), kSmtpRcptReply, Tag(index, static_cast<int>(i))});
    }
  }
  lines.push_back({"DATA", kSmtpDataReply, Tag(index, kTagData)});
  // What does not fit the window goes when its turn comes.
  for (const Line& l : lines)
    if (!CanSendAhead(l.text.size()) || !SendAhead(l.text, l.state, l.tag)) return;
}

void CSmtpClient::SendNextEnvelopeAhead() {
  size_t next = messageIndex_ + 1;
  if (!pipelining_ || !hostMode_ || next >= messages_.size() || messages_[next]->Unreadable()) return;
  // Opened now, and kept for its turn; one that does not open is left to
  // that turn, which says so.
  CloseFd(nextFd_);
  nextFd_ = OpenMessageFile(messages_[next]->MessageFile());
  if (nextFd_ < 0) return;
  nextFdIndex_ = next;
  SendEnvelopeAhead(next, true, messages_[next]->FirstRecipient(), -1);
}

void CSmtpClient::DrainAhead() {
  uint32_t state = Ahead().front().state;
  DropOldestAhead();
  if (!AwaitReply(state | dialogue::kForCommand)) {
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
    EndAttempt();
  }
}

void CSmtpClient::OnDrained(uint32_t state, const dialogue::Reply& reply) {
  if (state == kSmtpDataReply && reply.code == 354) {
    // The server waits for a message this transaction must not have: no
    // text and no lone "." (which would deliver an empty message to the
    // recipients it took); the connection ends, and the server drops the
    // transaction.
    EndAttempt();
    return;
  }
  // Drained from Quit: the next reply waiting, or QUIT once none is.
  Quit(std::string());
}

void CSmtpClient::SendMailFrom() {
  if (!Issue(MailCommand(emailAddress_), kSmtpMailReply, Tag(messageIndex_, kTagMail))) OutOfMemory();
}

void CSmtpClient::SendRcpt() {
  SMTP_LOGTEXT(kLogInfo, 0, "RCPT TO:<%s>", recipient_.c_str());
  ShowFormatted(kStMessageTo, recipient_.c_str());
  if (!Issue(RcptCommand(recipient_), kSmtpRcptReply, Tag(messageIndex_, copyIndex_))) OutOfMemory();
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
  if (!Issue("DATA", kSmtpDataReply, Tag(messageIndex_, kTagData))) OutOfMemory();
}

bool CSmtpClient::OpenMessageForSending() {
  COutgoingMail& m = Current();
  CloseFd(messageFd_);
  if (nextFd_ >= 0 && nextFdIndex_ == messageIndex_) {
    // Opened when its envelope was sent ahead.
    messageFd_ = nextFd_;
    nextFd_ = -1;
    return true;
  }
  CloseFd(nextFd_);
  messageFd_ = OpenMessageFile(m.MessageFile());
  if (messageFd_ >= 0) return true;
  SMTP_LOG(kLogError, 0, kMsgCantOpenMessage, m.MessageFile().c_str());
  ShowMessage(kStCantOpenMessage);
  // Its other recipients would meet the same file: none is tried.
  m.SetUnreadable();
  return false;
}

void CSmtpClient::BeginData() {
  COutgoingMail& m = Current();
  SMTP_LOG(kLogInfo, 0, kMsgSending, m.MessageFile().c_str());
  batch_ = smtpBuffer_;
  if (batch_) BeginSendBatch();
  MailHeaderValues values{MailDateText(std::time(nullptr), timezone_), m.Id(), localHost_, m.FirstRecipient(),
                          m.CopyRecipients(), m.Subject()};
  for (const std::string& line : MailHeaderLines(values)) {
    // A line that cannot be queued is left out; the others still go.
    if (!SendLine(line.c_str(), kSmtpDataReply, "\r\n")) SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
    SMTP_LOGTEXT(kLogError, 0, "Error reading from %s", Current().MessageFile().c_str());
    ShowMessage(kStCantOpenMessage);
    AttemptFailed();
    return;
  }
  if (n == 0) {
    EndData();
    return;
  }
  if (!SendBuffer(data_, static_cast<int>(n), kCodeChunk)) {
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
    services_.log->FormatMessageText(statusText_, kStSendingBytes, bytesOfMessage_);
    Show(statusText_);
  }
  SendNextChunk();
}

void CSmtpClient::EndData() {
  CloseFd(messageFd_);
  // CR LF "." CR LF after the last byte of the file.
  bool queued = SendCommand("\r\n.", kSmtpEndOfDataReply);
  // The next envelope goes with the end of this message.
  if (queued) SendNextEnvelopeAhead();
  if (batch_) {
    batch_ = false;
    EndSendBatch();
  }
  if (!queued) {
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
    AttemptFailed();
  }
}

void CSmtpClient::MessageAccepted() {
  SMTP_LOG(kLogInfo, 0, kMsgMessageAccepted);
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
  SMTP_LOG(kLogInfo, 0, kMsgCallingQuit);
  QuitWithMessage(kStMessageAccepted);
}

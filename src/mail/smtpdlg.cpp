// The sender's dialogue with one server: greeting, HELO or EHLO, STARTTLS
// and TLS from the first byte, AUTH, the envelope, the data phase, QUIT,
// and what a refused reply, a reply without end or a broken connection
// does to the message in hand.
#include "mail/smtpclnt.h"

#include <cstring>
#include <ctime>

#include "mail/smtpsend.h"
#include "net/socketlog.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/wserrors.h"

using namespace smtpsend;

namespace {

constexpr int kReplyRequest = 256;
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
    SMTP_LOGTEXT(kLogError, 0, "TLS with %s failed: %s", tlsHost_.c_str(), why.reason.c_str());
    Show("!Err - TLS: " + why.brief);
  } else {
    SMTP_LOG(kLogSocketError, error, logMessage);
    ShowMessage(rowMessage);
  }
  AttemptFailed();
}

bool CSmtpClient::Request(uint32_t await) { return ReceiveLine(replyLine_, kReplyRequest, await, "\r\n"); }

bool CSmtpClient::Send(const std::string& line, uint32_t await) {
  return SendLine(line.c_str(), kCodeCommand, "\r\n") && Request(await);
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
      SMTP_LOGTEXT(kLogInfo, 0, "Logged in as %s", authUser_.c_str());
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
  SMTP_LOGTEXT(kLogError, 0, "%s", line.c_str());
  Current().SetFailed();
  // A message refused after its data keeps the row as it is.
  Quit(await == kSmtpEndOfDataReply ? std::string() : line);
}

void CSmtpClient::OnReplyTooLong(uint32_t await) {
  reader_.StartConnection();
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
      SMTP_LOGTEXT(kLogError, 0, "%s sent %zu bytes before the TLS handshake; they were discarded",
                     tlsHost_.c_str(), discarded);
    return true;
  }
  if (failure.empty()) failure = {"TLS could not be started on the connection", "not started"};
  SMTP_LOGTEXT(kLogError, 0, "TLS with %s failed: %s", tlsHost_.c_str(), failure.reason.c_str());
  Show("!Err - TLS: " + failure.brief);
  AttemptFailed();
  return false;
}

void CSmtpClient::OnSecured(const std::string& description) {
  if (!attemptLive_ || stopping_ || closing_) return;
  SMTP_LOGTEXT(kLogInfo, 0, "TLS with %s: %s", tlsHost_.c_str(), description.c_str());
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
  SMTP_LOGTEXT(kLogError, 0, "%s", logText.c_str());
  Current().SetFailed();
  Quit(row);
}

void CSmtpClient::SendMailFrom() {
  if (!Send("MAIL FROM:<" + emailAddress_ + ">", kSmtpMailReply)) OutOfMemory();
}

void CSmtpClient::SendRcpt() {
  SMTP_LOGTEXT(kLogInfo, 0, "RCPT TO:<%s>", recipient_.c_str());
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
    if (!SendLine(line.c_str(), kCodeCommand, "\r\n")) SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
  SMTP_LOG(kLogInfo, 0, kMsgAccepted);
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

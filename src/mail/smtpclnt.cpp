#include "mail/smtpclnt.h"

#include <unistd.h>

#include <new>

#include "base/password.h"
#include "base/statuswnd.h"
#include "mail/smtpsend.h"
#include "platform/eventloop.h"
#include "platform/tick.h"

using namespace smtpsend;

namespace {

constexpr const char* kProtocol = "SMTP";
constexpr size_t kAheadCommands = 64;
constexpr size_t kAheadBytes = 8192;

}  // namespace

// ---------------------------------------------------------------------------
// Settings, start and stop, and one message after the other

CSmtpClient::CSmtpClient(const ClientServices& services, Results* results)
    : CLineDialogue(std::make_unique<dialogue::CodeReplyReader>(kSmtpMaxReplyLines, kSmtpMaxReplyBytes),
                    dialogue::Texts{"", "STARTTLS", "Smtp"}),
      services_(services),
      results_(results) {
  SetStateNamer(&CSmtpClient::StateName);
  // Commands sent ahead: a transaction of many recipients in a few
  // writes, and never more than a few kilobytes of commands unanswered.
  SetWindow(kAheadCommands, kAheadBytes);
}

CSmtpClient::~CSmtpClient() {
  *alive_ = false;
  stopping_ = true;
  closing_ = true;
  CAsyncClientSocket::Close();
  CloseFd(messageFd_);
  CloseFd(nextFd_);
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
    SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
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
    SMTP_LOG(kLogError, 0, kMsgBadRoute);
  gateway_ = s.GetServiceString("Smtp Mail Gateway", "");
  tls_ = ReadTlsSetting(s, "Smtp");
  // The upgrade after STARTTLS takes its options from the socket. TLS from
  // the first byte is put on by the sender itself, not by the socket, so
  // that a mail exchanger reached at its address is still checked by its
  // name.
  if (tls_.options.mode == TlsMode::kStartTls) SetTls(tls_.options);
  // Absent or 0: the port of the way chosen (25, or 465 for TLS from the
  // first byte).
  port_ = static_cast<uint16_t>(TlsConnectPort(s.GetServiceInt("Smtp Client Socket", 0), tls_.options.mode, 25, 465));
  emailAddress_ = s.GetServiceString("Email Address", "");
  timezone_ = s.GetServiceString("Timezone", "+0000");
  sendToSelf_ = s.GetServiceBool("Send To Self", false);
  smtpBuffer_ = s.GetServiceInt("Smtp Buffer", 1) != 0;
  pipeliningSetting_ = s.GetServiceBool("Smtp Pipelining", true);
  authUser_ = s.GetServiceString("Smtp Auth User", "");
  // Kept only in its plain form, like every password the program loads.
  DecodeStoredPassword(s.GetServiceString("Smtp Auth Password", ""), authPassword_, s.ScrambleKey());
  authPlaintext_ = s.GetServiceBool("Smtp Auth Plaintext", false);
  auth_ = mailauth::ReadAuthSetting(s, "Smtp");
  allowLoopback_ = s.GetServiceBool("Smtp Allow Loopback Exchangers", false);
  selfAddress_ = sendToSelf_ ? std::string() : SelfAddress(results_->UserName(), emailAddress_);
  std::string nameServer = s.GetServiceString("Name Server Address", "");
  haveNameServer_ = false;
  if (!nameServer.empty()) {
    if (SetNameServer(nameServer.c_str()))
      haveNameServer_ = true;
    else
      SMTP_LOG(kLogError, 0, kMsgBadNameServer, nameServer.c_str());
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
  SetTimeout(services_.settings->SocketTimeout());
  ReadSettings();
  if (messages_.empty()) return 1;
  busy_ = true;
  messageIndex_ = 0;
  copyIndex_ = -1;
  if (!tls_.valid) {
    // Protection was asked for in words the sender does not know: nothing
    // goes out rather than everything in plain text.
    SMTP_LOGTEXT(kLogError, 0, "Bad Smtp TLS setting %s: no mail is sent", tls_.badValue.c_str());
    Show("!Err - bad Smtp TLS setting");
    GiveUpAll();
    return 0;
  }
  if (!auth_.valid) {
    SMTP_LOGTEXT(kLogError, 0, "%s: no mail is sent", mailauth::BadAuthText("Smtp", auth_).c_str());
    Show("!Err - bad Smtp Auth setting");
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
  CloseFd(nextFd_);
  if (copyInProgress_) AbandonLocalCopy();
  busy_ = false;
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
  CloseFd(nextFd_);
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
    SMTP_LOGTEXT(kLogError, 0, "Login to %s refused: the mail left is not sent in this run", gateway_.c_str());
    GiveUpAll();
    return;
  }
  if (tokenFailed_ && messageIndex_ < messages_.size()) {
    SMTP_LOGTEXT(kLogError, 0, "No OAuth2 token for %s: the mail left is not sent in this run", authUser_.c_str());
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
    SMTP_LOG(kLogInfo, 0, kMsgDelivered);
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

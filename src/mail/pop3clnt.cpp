// The account, the connection and the replies. The transaction's commands
// are in pop3xact.cpp, the scratchpad and the remembered messages in
// pop3store.cpp.
#include "mail/pop3clnt.h"

#include <cstdio>
#include <cstring>

#include "base/statuswnd.h"
#include "mail/pmlfile.h"
#include "mail/pop3texts.h"
#include "platform/wserrors.h"

using namespace pop3;
using dialogue::ReplyKind;

namespace {

// A server owes each command one status line. Lines that are neither
// "+OK" nor "-ERR" before it are passed over, but only so many: past that
// the server is not answering, and as nothing says where its answer would
// start, the connection ends.
constexpr int kMaxStrayLines = 100;
// A capability list longer than this is no list of capabilities.
constexpr int kMaxCapaLines = 1000;
// Messages handled in one run of an account: each costs a remembered
// identifier and a deletion in memory, so a mailbox claiming billions
// cannot make either grow without end. The rest wait for the next run.
constexpr int kMaxMessagesPerRun = 100000;

const std::string& At(const std::vector<std::string>& list, size_t i) {
  static const std::string empty;
  return i < list.size() ? list[i] : empty;
}

}  // namespace

CPop3Client::CPop3Client(const ClientServices& services)
    : CLineDialogue(std::make_unique<dialogue::StatusReplyReader>(), {"pop3 server", "STLS", "Pop3"}, kLineRequest),
      services_(services) {
  SetStateNamer(&Pop3StateName);
}

CPop3Client::~CPop3Client() {
  // Going away with the window: nothing more is reported or queued, but an
  // unfinished record must not stay in the file.
  stopping_ = true;
  inFinish_ = true;
  CLineDialogue::Close();
  if (scratchpad_.IsOpen()) {
    if (inMessage_) scratchpad_.Truncate(recordStart_);
    scratchpad_.Close();
  }
}

const std::string& CPop3Client::Account() const { return At(services_.settings->Pop3Accounts(), accountIndex_); }

const std::string& CPop3Client::LocalUser() const { return At(services_.settings->Pop3Users(), accountIndex_); }

void CPop3Client::Show(const std::string& text) {
  if (window_) window_->SetRowText(StatusRow::Pop3, text);
}

void CPop3Client::ShowMessage(unsigned id) {
  if (window_) window_->SetRowMessage(StatusRow::Pop3, id);
}

void CPop3Client::ShowReply(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Show(text);
}

void CPop3Client::Say(int level, int wsError, const std::string& text) {
  SK_LOGTEXT_SVC(level, wsError, "%s", text.c_str());
}

// ---------------------------------------------------------------------------
// Start of an account

bool CPop3Client::Start(CStatusWindow* wnd) {
  if (wnd) {
    window_ = wnd;
    accountIndex_ = 0;
    stopping_ = false;
  }
  quitting_ = false;
  accountDone_ = false;
  failureNoted_ = false;
  serverPipelines_ = false;
  pipelining_ = false;
  unwinding_ = false;
  needRset_ = false;
  StartConnection();
  deleted_.clear();
  redeleteIndex_ = 0;
  headerPatchPos_ = 0;
  inMessage_ = false;
  abandoned_ = false;
  partialMailbox_ = false;
  strayLines_ = 0;
  scratchpadFailed_ = false;
  ISettings& app = *services_.settings;
  SetTimeout(app.SocketTimeout());
  if (accountIndex_ >= app.Pop3Accounts().size()) {
    active_ = false;
    return true;
  }

  oldIds_.clear();
  newIds_.clear();
  currentKey_.clear();
  collected_ = 0;
  if (app.SocketLogging().find("POP3") != std::string::npos) SetLogging(true);
  deleteMail_ = app.GetServiceBool("Delete Mail", true);
  deleteOldMail_ = app.GetServiceInt("Delete Old Mail", 0);
  pipeliningWanted_ = app.GetServiceBool("Pop3 Pipelining", true);
  int maxKb = app.GetServiceInt("Pop3 Max Message Size", 0);
  maxMessageBytes_ = maxKb > 0 ? static_cast<long long>(maxKb) * 1024 : 0;
  tooLarge_ = false;
  if (!deleteMail_) ReadPmlFile(PmlFileName(app.ServiceDir(), LocalUser()), oldIds_);

  std::string server = app.GetServiceString("Pop3 Server", "");
  if (server.empty()) {
    SK_LOGTEXT_SVC(kLogError, 0, "No pop3 server defined in ini file");
    ShowMessage(kStNoServer);
    NoteFailed();
    active_ = false;
    return false;
  }
  // Absent or 0: the port for the way the connection is made. A mode
  // that asks for something unknown never falls back to plain text.
  if (!ConfigureTls(app, app.GetServiceInt("Pop Socket", 0), 110, 995)) {
    NoteFailed();
    active_ = false;
    return false;
  }
  // A token is as good as a password to whoever reads it on the way: an
  // OAuth2 sign-in goes over TLS or not at all. The way is the account's:
  // its user's file may choose other than the service.
  const mailauth::AccountSettings account(app, accountIndex_);
  auth_ = mailauth::ReadAuthSetting(account, "Pop3");
  if (!auth_.valid || (auth_.OAuth() && Tls().mode == TlsMode::kNone)) {
    std::string text = auth_.valid ? mailauth::NeedsTlsText("Pop3", auth_) : mailauth::BadAuthText("Pop3", auth_);
    if (account.GetServiceString("Pop3 Auth", "") != app.GetServiceString("Pop3 Auth", ""))
      text += " (account " + Account() + ", in the file of user " + LocalUser() + ")";
    SK_LOGTEXT_SVC(kLogError, 0, "%s", text.c_str());
    Show(auth_.valid ? "!Err - OAuth2 needs TLS" : "!Err - bad Pop3 Auth setting");
    NoteFailed();
    // This account only: the next one may sign in its own way. False when
    // no later account's attempt is under way.
    Finish();
    return active_;
  }
  server_ = server;
  if (!TakeAccountToken(account)) {
    // This account only: the next one may have its token.
    Finish();
    return true;
  }
  if (!CreateSocket()) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
    ShowMessage(kStCantCreateSocket);
    NoteFailed();
    // Idle again, or the controller would wait for this run forever.
    active_ = false;
    return false;
  }
  services_.log->FormatMessageText(statusText_, kStConnecting, server.c_str(), Account().c_str());
  SK_LOG_SVC(kLogInfo, 0, kStConnecting, server.c_str(), Account().c_str());
  Show(statusText_);
  active_ = true;
  SetWindow(kPipelineWindow, kPipelineBytes);
  if (!Connect(server)) {
    SK_LOGTEXT_SVC(kLogSocketError, platform::WSAGetLastError(), "Can't connect to pop3 server.");
    ShowMessage(kStCantConnect);
    NoteFailed();
    active_ = false;
    return false;
  }
  return true;
}

bool CPop3Client::TakeAccountToken(const ISettings& account) {
  signIn_.reset();
  mailauth::Wipe(token_);
  // A sign-in cut off before its final reply must not leave "+ " read as
  // a challenge on the next connection.
  static_cast<dialogue::StatusReplyReader&>(Reader()).SetContinuations(false);
  if (!auth_.OAuth()) return true;
  oauth::TokenResult t = mailauth::TakeToken(account, oauth::Protocol::kPop3, Account());
  if (t.ok) {
    token_ = std::move(t.token);
    return true;
  }
  SK_LOGTEXT_SVC(kLogError, 0, "No OAuth2 token for %s: %s", Account().c_str(), t.failure.c_str());
  Show("!Err - no OAuth2 token");
  NoteFailed();
  return false;
}

void CPop3Client::SignIn() {
  ShowMessage(kStLoggingIn);
  if (!auth_.OAuth()) {
    Command("USER " + Account(), kPop3UserSent);
    return;
  }
  signIn_ = std::make_unique<oauth::SaslSignIn>(oauth::Protocol::kPop3, auth_.method, Account(), token_, server_,
                                                Port());
  mailauth::Wipe(token_);
  // "+ " is a challenge only while the sign-in runs.
  static_cast<dialogue::StatusReplyReader&>(Reader()).SetContinuations(true);
  if (!BeginSignIn(signIn_->Command(), signIn_->Visible(), kPop3AuthSent,
                   std::make_unique<mailauth::SignInMechanism>(signIn_.get())))
    OutOfMemory();
}

void CPop3Client::OnConnected() {
  SK_LOG_SVC(kLogInfo, 0, kMsgConnected);
  ShowMessage(kStConnected);
  Await(kPop3Greeting);
}

void CPop3Client::OnConnectFailed(int error, bool tlsReported) {
  if (!tlsReported) {
    SK_LOG_SVC(kLogSocketError, error, kMsgConnectFailed);
    ShowMessage(kStCantConnect);
  }
  Finish();
}

void CPop3Client::OnClose(int error) {
  if (!active_ || inFinish_) return;
  ReportHandshakeClose();
  Finish();
}

void CPop3Client::Close() {
  if (inFinish_ || !active_) {
    CLineDialogue::Close();
    return;
  }
  stopping_ = true;
  quitting_ = true;
  Finish();
}

// ---------------------------------------------------------------------------
// Requests

void CPop3Client::OutOfMemory() {
  SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  Finish();
}

void CPop3Client::Command(const std::string& text, Pop3State state, dialogue::Secret secret) {
  if (!SendCommand(text, state, secret)) OutOfMemory();
}

void CPop3Client::Await(Pop3State state) {
  if (!AwaitReply(state)) OutOfMemory();
}

void CPop3Client::ReadLine(Pop3State state) {
  if (!ReadDataLine(state)) OutOfMemory();
}

void CPop3Client::OnRequestFailed(uint32_t) { OutOfMemory(); }

void CPop3Client::OnSendError(uint32_t, int error) {
  if (!ReportTlsFailure()) {
    SK_LOG_SVC(kLogSocketError, error, kMsgSendError);
    ShowMessage(kStSendError);
  }
  Finish();
}

void CPop3Client::OnReceiveError(uint32_t, int error) {
  if (!quitting_ && !ReportTlsFailure()) {
    SK_LOG_SVC(kLogSocketError, error, kMsgReceiveError);
    ShowMessage(kStReadError);
  }
  Finish();
}

bool CPop3Client::CountStrayLine(ReplyKind kind) {
  if (kind != ReplyKind::Other) {
    strayLines_ = 0;
    return true;
  }
  if (++strayLines_ <= kMaxStrayLines) return true;
  SK_LOGTEXT_SVC(kLogError, 0, "The pop3 server sent more than %d lines that are no reply, connection ended",
                 kMaxStrayLines);
  NoteFailed();
  Finish();
  return false;
}

void CPop3Client::SendStat() {
  ShowMessage(kStChecking);
  pipelining_ = serverPipelines_;
  Command("STAT", kPop3StatSent);
}

void CPop3Client::SendQuit() {
  quitting_ = true;
  // QUIT commits: the server deletes what was marked, and the remembered
  // messages are written on its reply. Nothing may be committed before
  // the messages are on disk and on the to-do list; when the list does not
  // take them, the connection ends without QUIT and the next run fetches
  // them again.
  if (!QueueScratchpad()) {
    Finish();
    return;
  }
  Command("QUIT", kPop3QuitSent);
}

void CPop3Client::GiveUp() {
  // Only what was stored completely counts: the message in hand is neither
  // deleted nor remembered, and remembered messages not visited this time
  // stay remembered.
  abandoned_ = true;
  if (!currentKey_.empty()) newIds_.erase(currentKey_);
  currentKey_.clear();
  if (!Ahead().empty()) {
    StartUnwind();
    return;
  }
  SendQuit();
}

// ---------------------------------------------------------------------------
// Replies: the table says what each one leads to.

void CPop3Client::OnReply(uint32_t code, const dialogue::Reply& reply) {
  const uint32_t state = dialogue::StateOf(code);
  char* buffer = reply.piece;
  if (!CountStrayLine(reply.kind)) return;
  if (state == kPop3QuitSent && !deleteMail_) WriteRemembered();
  if (state == kPop3AuthSent) static_cast<dialogue::StatusReplyReader&>(Reader()).SetContinuations(false);
  const Pop3DialogueRow* row = Pop3Row(state);
  if (!row) return;
  if (row->showFirst) ShowReply(buffer);

  switch (Pop3Dispatch(state, reply.kind)) {
    case Pop3Action::MissingRetrReply:
      SK_LOGTEXT_SVC(kLogError, 0, "Missing +OK or -ERR for RETR");
      [[fallthrough]];
    case Pop3Action::RequestAgain:
      Await(static_cast<Pop3State>(state));
      break;
    case Pop3Action::Finish:
      Finish();
      break;
    case Pop3Action::LogReplyFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "%s", buffer);
      Finish();
      break;
    case Pop3Action::UnknownUserFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "Unknown user %s", Account().c_str());
      Finish();
      break;
    case Pop3Action::BadPasswordFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "Bad password for user %s", Account().c_str());
      Finish();
      break;
    case Pop3Action::ShowReplyFinish:
      ShowReply(buffer);
      Finish();
      break;
    case Pop3Action::SendUser:
      if (Tls().mode == TlsMode::kStartTls && !Secured()) {
        // Nothing of the account goes out before the connection is
        // protected.
        Command("STLS", kPop3StlsSent);
        break;
      }
      SignIn();
      break;
    case Pop3Action::SendPass:
      // Marked secret: the socket log shows the password as asterisks.
      Command("PASS " + At(services_.settings->Pop3Passwords(), accountIndex_), kPop3PassSent,
              dialogue::Secret::Argument());
      break;
    case Pop3Action::SendStat:
      // Where the settings allow, ask first whether the server takes
      // commands ahead of their replies; the rows stay as without.
      if (pipeliningWanted_) {
        Command("CAPA", kPop3CapaSent);
        break;
      }
      SendStat();
      break;
    case Pop3Action::StatOk:
      OnStatOk(buffer);
      break;
    case Pop3Action::RetrOk:
      BeginMessage();
      break;
    case Pop3Action::DeleOk:
      deleted_.push_back(currentMessage_);
      if (deleteMail_)
        NextMessage();
      else
        NextIdentifier();
      break;
    case Pop3Action::UidlErr:
      // No identifier for this message: fetch it anyway, remember nothing.
      --currentMessage_;
      currentKey_.clear();
      NextMessage();
      break;
    case Pop3Action::UidlOk:
      OnUidlOk(buffer);
      break;
    case Pop3Action::QuitOk:
      accountDone_ = true;
      Report();
      Finish();
      break;
    case Pop3Action::StlsRefusedFinish:
      ReportUpgradeRefused(buffer);
      Finish();
      break;
    case Pop3Action::StlsOk:
      StartTlsNow();
      break;
    case Pop3Action::CapaOk:
      capaDecoder_.Reset();
      capaLines_ = 0;
      ReadLine(kPop3CapaLine);
      break;
    case Pop3Action::CapaRefused:
      SendStat();
      break;
    case Pop3Action::DrainOk:
      DrainReply(true);
      break;
    case Pop3Action::DrainErr:
      DrainReply(false);
      break;
    case Pop3Action::Redelete:
      Redelete();
      break;
    case Pop3Action::AuthRefusedFinish: {
      // The server's last word, with what its challenge said (the token
      // expired, the scope is wrong).
      std::string text = signIn_ ? signIn_->RefusalText(buffer) : std::string(buffer);
      SK_LOGTEXT_SVC(kLogError, 0, "%s", text.c_str());
      Finish();
      break;
    }
  }
}

void CPop3Client::OnDataLine(uint32_t code, char* line, size_t length) {
  switch (dialogue::StateOf(code)) {
    case kPop3MessageLine:
      // A message line may hold NUL bytes: its length is the one delivered.
      MessageLine(line, length);
      return;
    case kPop3CapaLine:
      CapaLine(line, length);
      return;
    case kPop3DrainLine:
      DrainLine(line, length);
      return;
    default:
      return;
  }
}

void CPop3Client::CapaLine(char* line, size_t length) {
  std::string_view text(line, length);
  bool atStart = capaDecoder_.AtLineStart();
  std::string piece(line, length);
  bool end = false;
  capaDecoder_.Decode(piece.data(), piece.size(), &end);
  if (end) {
    SendStat();
    return;
  }
  if (atStart && ++capaLines_ > kMaxCapaLines) {
    // Its end is nowhere in sight, and every line after the list would
    // be read as the reply to STAT: the connection cannot go on.
    SK_LOGTEXT_SVC(kLogError, 0, "The pop3 server's capability list passed %d lines, connection ended",
                   kMaxCapaLines);
    NoteFailed();
    Finish();
    return;
  }
  if (atStart && IsPipeliningCapability(text)) serverPipelines_ = true;
  ReadLine(kPop3CapaLine);
}

void CPop3Client::StartTlsNow() {
  switch (UpgradeToTls()) {
    case Upgrade::kStarted:
      break;
    case Upgrade::kFailed:
      SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgSendError);
      ShowMessage(kStSendError);
      [[fallthrough]];
    case Upgrade::kTlsFailed:
      Finish();
      return;
  }
  // USER (or AUTH) runs the handshake before it leaves, and goes only when
  // the server's certificate has passed.
  SignIn();
}

void CPop3Client::OnStatOk(const char* line) {
  messageCount_ = ParseStatCount(line);
  currentMessage_ = 0;
  if (messageCount_ > kMaxMessagesPerRun) {
    SK_LOGTEXT_SVC(kLogError, 0, "The pop3 server says %d messages wait: the first %d are collected in this run",
                   messageCount_, kMaxMessagesPerRun);
    messageCount_ = kMaxMessagesPerRun;
    // Those not visited keep what was remembered of them.
    partialMailbox_ = true;
  }
  if (messageCount_ == 0) {
    SendQuit();
    return;
  }
  if (!CreateScratchpad()) return;
  if (deleteMail_)
    NextMessage();
  else
    NextIdentifier();
}

// ---------------------------------------------------------------------------
// End of an account

void CPop3Client::Report() {
  // After a scratchpad error its row stays visible; the log still counts.
  bool show = !abandoned_;
  if (collected_ == 0) {
    SK_LOG_SVC(kLogInfo, 0, kStNoMessages);
    if (show) ShowMessage(kStNoMessages);
  } else if (collected_ == 1) {
    SK_LOG_SVC(kLogInfo, 0, kStOneCollected);
    if (show) ShowMessage(kStOneCollected);
  } else {
    std::snprintf(statusText_, sizeof statusText_, "%d messages collected", collected_);
    SK_LOGTEXT_SVC(kLogInfo, 0, "%s", statusText_);
    if (show) Show(statusText_);
  }
}

void CPop3Client::NoteFailed() {
  if (failureNoted_) return;
  failureNoted_ = true;
  if (services_.outcome) services_.outcome->ActionFailed("POP3");
}

void CPop3Client::Finish() {
  if (inFinish_) return;
  inFinish_ = true;
  quitting_ = true;
  CLineDialogue::Close();
  inFinish_ = false;
  CloseScratchpad();
  // An account that did not reach the QUIT reply was not collected in full
  // (the controller's own stop is an abort, reported as such).
  if (!accountDone_ && !stopping_) NoteFailed();
  ++accountIndex_;
  if (stopping_) {
    active_ = false;
    return;
  }
  Start(nullptr);
}

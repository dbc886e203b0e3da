#include "mail/pop3clnt.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/statuswnd.h"
#include "mail/pmlfile.h"
#include "platform/tick.h"
#include "platform/wserrors.h"

namespace {

// Log texts of the string table.
constexpr unsigned kMsgOutOfMemory = 12130;
constexpr unsigned kMsgConnected = 12204;
constexpr unsigned kMsgConnectFailed = 12301;
constexpr unsigned kMsgCantCreateSocket = 12302;
constexpr unsigned kMsgReceiveError = 12306;
constexpr unsigned kMsgSendError = 12307;
// Status texts of the POP3 row.
constexpr unsigned kStConnected = 12402;
constexpr unsigned kStCantConnect = 12405;
constexpr unsigned kStNoServer = 12409;
constexpr unsigned kStCantCreateSocket = 12410;
constexpr unsigned kStReadError = 12412;
constexpr unsigned kStSendError = 12413;
constexpr unsigned kStOneCollected = 12416;
constexpr unsigned kStChecking = 12432;
constexpr unsigned kStConnecting = 12433;
constexpr unsigned kStProgress = 12434;
constexpr unsigned kStRetrieving = 12435;
constexpr unsigned kStLoggingIn = 12436;
constexpr unsigned kStNoMessages = 12437;
constexpr unsigned kStRemoving = 12438;

constexpr int kLineRequest = 256;
// Commands of the transaction on the wire at once when the server offers
// PIPELINING, the one being answered included, and the bytes they may take
// together. What the window has to cover is the round trip: through a
// relay adding 10 ms each way, 1,000 messages of 20 KB took 13.0 s with 8
// commands, 2.1 s with 32 and 0.76 s with 128 (loopback: the same with
// each). Memory does not grow with it (replies are read a line at a time),
// and 128 commands are under 2 KB, far below any server's receive buffer,
// so the server never has to stop reading commands while it writes.
constexpr size_t kPipelineWindow = 128;
constexpr size_t kPipelineBytes = 2048;
// Added to the code of a command sent ahead of its turn: its completion
// asks for no reply (the reply is asked for when its turn comes).
constexpr uint32_t kSentAhead = 0x10000;
constexpr uint32_t kImportMailScratchpad = 8;
constexpr uint32_t kProgressMs = 1000;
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
constexpr const char* kScratchpadErrorRow = "!Err - can't write scratchpad file";


uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

const std::string& At(const std::vector<std::string>& list, size_t i) {
  static const std::string empty;
  return i < list.size() ? list[i] : empty;
}

}  // namespace

CPop3Client::CPop3Client(const ClientServices& services) : services_(services) {}

CPop3Client::~CPop3Client() {
  // Going away with the window: nothing more is reported or queued, but an
  // unfinished record must not stay in the file.
  stopping_ = true;
  inFinish_ = true;
  CAsyncClientSocket::Close();
  if (scratchpad_.IsOpen()) {
    if (inMessage_) scratchpad_.Truncate(recordStart_);
    scratchpad_.Close();
  }
}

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
  ahead_.clear();
  aheadBytes_ = 0;
  deleted_.clear();
  redeleteIndex_ = 0;
  headerPatchPos_ = 0;
  inMessage_ = false;
  abandoned_ = false;
  partialMailbox_ = false;
  strayLines_ = 0;
  scratchpadFailed_ = false;
  ISettings& app = *services_.settings;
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
  TlsSetting tls = ReadTlsSetting(app, "Pop3");
  if (!tls.valid) {
    // Asked for something: never fall back to plain text on a guess.
    SK_LOGTEXT_SVC(kLogError, 0, "Pop3 TLS=%s is not NONE, STARTTLS or IMPLICIT", tls.badValue.c_str());
    Show("!Err - bad Pop3 TLS setting");
    NoteFailed();
    active_ = false;
    return false;
  }
  tls_ = tls.options;
  if (!CreateSocket()) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
    ShowMessage(kStCantCreateSocket);
    NoteFailed();
    // Idle again, or the controller would wait for this run forever.
    active_ = false;
    return false;
  }
  const std::string& account = At(app.Pop3Accounts(), accountIndex_);
  services_.log->FormatMessageText(statusText_, kStConnecting, server.c_str(), account.c_str());
  SK_LOG_SVC(kLogInfo, 0, kStConnecting, server.c_str(), account.c_str());
  Show(statusText_);
  active_ = true;
  // Absent or 0: the port for the way the connection is made.
  port_ = static_cast<uint16_t>(TlsConnectPort(app.GetServiceInt("Pop Socket", 0), tls_.mode, 110, 995));
  SetTls(tls_);
  if (!ConnectByName(server.c_str(), port_)) {
    SK_LOGTEXT_SVC(kLogSocketError, platform::WSAGetLastError(), "Can't connect to pop3 server.");
    ShowMessage(kStCantConnect);
    NoteFailed();
    active_ = false;
    return false;
  }
  return true;
}

void CPop3Client::OnConnect(int error) {
  if (!active_ || inFinish_) return;  // closed while the connect was under way
  if (error != 0) {
    if (!ReportTlsFailure()) {
      SK_LOG_SVC(kLogSocketError, error, kMsgConnectFailed);
      ShowMessage(kStCantConnect);
    }
    Finish();
    return;
  }
  SK_LOG_SVC(kLogInfo, 0, kMsgConnected);
  ShowMessage(kStConnected);
  if (!RequestLine(kPop3Greeting)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

void CPop3Client::OnClose(int error) {
  if (!active_ || inFinish_) return;
  if (TlsHandshaking()) {
    SK_LOGTEXT_SVC(kLogError, 0, "TLS with pop3 server %s failed: the connection was closed during the handshake",
                   ConnectedHost().c_str());
    Show("!Err - TLS: handshake failed");
    NoteFailed();
  }
  Finish();
}

void CPop3Client::Close() {
  if (inFinish_ || !active_) {
    CAsyncClientSocket::Close();
    return;
  }
  stopping_ = true;
  quitting_ = true;
  Finish();
}

// ---------------------------------------------------------------------------
// Requests

bool CPop3Client::SendCommand(const std::string& text, Pop3State state, bool secret) {
  // The socket keeps its own copy of the text until the line has gone.
  return SendLine(text.c_str(), state, "\r\n", secret);
}

bool CPop3Client::RequestLine(Pop3State state) {
  return ReceiveLine(replyLine_, kLineRequest, state, "\r\n");
}

void CPop3Client::OnLineSent(const char* text, int bytesSent, uint32_t code, int error) {
  if (inFinish_ || !active_) return;
  if (error != 0) {
    if (!ReportTlsFailure()) {
      SK_LOG_SVC(kLogSocketError, error, kMsgSendError);
      ShowMessage(kStSendError);
    }
    Finish();
    return;
  }
  if (code & kSentAhead) return;
  if (!RequestLine(static_cast<Pop3State>(code))) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

// ---------------------------------------------------------------------------
// Pipelining. The dialogue stays the one-at-a-time dialogue: the same
// commands in the same order, each reply handled when its turn comes. What
// changes is that a command whose turn is known to come (RETR n is followed
// by DELE n when mail is deleted) is put on the wire before the replies
// ahead of it have arrived; when its turn comes it is already there.

bool CPop3Client::SendTransaction(const Pop3Planned& command) {
  awaited_ = command;
  if (!ahead_.empty()) {
    if (!(ahead_.front() == command)) {
      // Cannot happen while the plan follows the dialogue; if it ever did,
      // the replies would no longer match their commands.
      SK_LOGTEXT_SVC(kLogError, 0, "POP3 pipeline out of step at %s", Pop3CommandText(command).c_str());
      Finish();
      return true;
    }
    aheadBytes_ -= Pop3CommandText(command).size() + 2;
    ahead_.pop_front();
    if (!RequestLine(command.state)) return false;
    FillWindow();
    return true;
  }
  if (!SendCommand(Pop3CommandText(command), command.state)) return false;
  FillWindow();
  return true;
}

void CPop3Client::FillWindow() {
  if (!pipelining_ || unwinding_ || quitting_) return;
  while (1 + ahead_.size() < kPipelineWindow) {
    Pop3Planned next;
    if (!Pop3PredictNext(ahead_.empty() ? awaited_ : ahead_.back(), deleteMail_, messageCount_, &next)) return;
    std::string text = Pop3CommandText(next);
    if (aheadBytes_ + text.size() + 2 > kPipelineBytes) return;
    if (!SendLine(text.c_str(), next.state | kSentAhead, "\r\n")) return;
    aheadBytes_ += text.size() + 2;
    ahead_.push_back(next);
  }
}

void CPop3Client::StartUnwind() {
  // Commands sent ahead are on the wire: their replies are read and
  // dropped. A DELE among them is for a message that was not stored; QUIT
  // would carry it out, so the deletions are undone first (RSET) and those
  // of the messages that were stored made again.
  unwinding_ = true;
  needRset_ = false;
  for (const Pop3Planned& p : ahead_)
    if (p.state == kPop3DeleSent) needRset_ = true;
  DrainNext();
}

void CPop3Client::DrainNext() {
  if (ahead_.empty()) {
    if (!needRset_) {
      SendQuit();
    } else if (!SendCommand("RSET", kPop3RsetSent)) {
      SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
      Finish();
    }
    return;
  }
  if (!RequestLine(kPop3DrainReply)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

void CPop3Client::Redelete() {
  if (redeleteIndex_ >= deleted_.size()) {
    SendQuit();
    return;
  }
  Pop3Planned command{kPop3DeleSent, deleted_[redeleteIndex_++]};
  if (!SendCommand(Pop3CommandText(command), kPop3RedeleSent)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

bool CPop3Client::CountStrayLine(const char* line, size_t length) {
  if (ClassifyPop3Reply(std::string_view(line, length)) != Pop3Reply::Other) {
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

void CPop3Client::PipelineLine(const char* line, size_t length, uint32_t code) {
  std::string_view text(line, length);
  if (code != kPop3CapaLine && code != kPop3DrainLine && !CountStrayLine(line, length)) return;
  Pop3Reply reply = ClassifyPop3Reply(text);
  auto again = [&](Pop3State state) {
    if (!RequestLine(state)) {
      SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
      Finish();
    }
  };
  switch (code) {
    case kPop3CapaSent:
      if (reply == Pop3Reply::Other) return again(kPop3CapaSent);
      if (reply == Pop3Reply::Err) return SendStat();
      capaDecoder_.Reset();
      capaLines_ = 0;
      return again(kPop3CapaLine);
    case kPop3CapaLine: {
      bool atStart = capaDecoder_.AtLineStart();
      std::string piece(line, length);
      bool end = false;
      capaDecoder_.Decode(piece.data(), piece.size(), &end);
      if (end) return SendStat();
      if (atStart && ++capaLines_ > kMaxCapaLines) {
        // Its end is nowhere in sight, and every line after the list would
        // be read as the reply to STAT: the connection cannot go on.
        SK_LOGTEXT_SVC(kLogError, 0, "The pop3 server's capability list passed %d lines, connection ended",
                       kMaxCapaLines);
        NoteFailed();
        return Finish();
      }
      if (atStart && IsPipeliningCapability(text)) serverPipelines_ = true;
      return again(kPop3CapaLine);
    }
    case kPop3DrainReply:
      if (reply == Pop3Reply::Other) return again(kPop3DrainReply);
      if (ahead_.front().state == kPop3RetrSent && reply == Pop3Reply::Ok) {
        ahead_.pop_front();
        drainDecoder_.Reset();
        return again(kPop3DrainLine);
      }
      ahead_.pop_front();
      return DrainNext();
    case kPop3DrainLine: {
      std::string piece(line, length);
      bool end = false;
      drainDecoder_.Decode(piece.data(), piece.size(), &end);
      if (end) return DrainNext();
      return again(kPop3DrainLine);
    }
    case kPop3RsetSent:
    case kPop3RedeleSent:
      if (reply == Pop3Reply::Other) return again(static_cast<Pop3State>(code));
      // Deletions that cannot be undone or made again: end without QUIT,
      // so nothing at all is committed.
      if (reply == Pop3Reply::Err) return Finish();
      return Redelete();
    default:
      return;
  }
}

void CPop3Client::SendStat() {
  ShowMessage(kStChecking);
  pipelining_ = serverPipelines_;
  if (!SendCommand("STAT", kPop3StatSent)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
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
  if (!SendCommand("QUIT", kPop3QuitSent)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

void CPop3Client::GiveUp() {
  // Only what was stored completely counts: the message in hand is neither
  // deleted nor remembered, and remembered messages not visited this time
  // stay remembered.
  abandoned_ = true;
  if (!currentKey_.empty()) newIds_.erase(currentKey_);
  currentKey_.clear();
  if (!ahead_.empty()) {
    StartUnwind();
    return;
  }
  SendQuit();
}

// ---------------------------------------------------------------------------
// Replies

void CPop3Client::OnLineReceived(char* buffer, int length, uint32_t code, int error) {
  if (inFinish_ || !active_) return;
  if (error != 0) {
    if (!quitting_ && !ReportTlsFailure()) {
      SK_LOG_SVC(kLogSocketError, error, kMsgReceiveError);
      ShowMessage(kStReadError);
    }
    Finish();
    return;
  }
  if (code == kPop3MessageLine) {
    // A message line may hold NUL bytes: its length is the one delivered.
    MessageLine(buffer, static_cast<size_t>(length < 0 ? 0 : length));
    return;
  }
  if (code >= kPop3CapaSent && code != kPop3StlsSent) {
    PipelineLine(buffer, static_cast<size_t>(length < 0 ? 0 : length), code);
    return;
  }
  if (!CountStrayLine(buffer, static_cast<size_t>(length < 0 ? 0 : length))) return;
  if (code == kPop3QuitSent && !deleteMail_) WriteRemembered();
  const Pop3DialogueRow* row = Pop3Row(code);
  if (!row) return;
  if (row->showFirst) ShowReply(buffer);

  ISettings& app = *services_.settings;
  const std::string& account = At(app.Pop3Accounts(), accountIndex_);
  switch (Pop3Dispatch(code, buffer)) {
    case Pop3Action::MissingRetrReply:
      SK_LOGTEXT_SVC(kLogError, 0, "Missing +OK or -ERR for RETR");
      [[fallthrough]];
    case Pop3Action::RequestAgain:
      if (!RequestLine(static_cast<Pop3State>(code))) {
        SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
        Finish();
      }
      break;
    case Pop3Action::Finish:
      Finish();
      break;
    case Pop3Action::LogReplyFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "%s", buffer);
      Finish();
      break;
    case Pop3Action::UnknownUserFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "Unknown user %s", account.c_str());
      Finish();
      break;
    case Pop3Action::BadPasswordFinish:
      SK_LOGTEXT_SVC(kLogError, 0, "Bad password for user %s", account.c_str());
      Finish();
      break;
    case Pop3Action::ShowReplyFinish:
      ShowReply(buffer);
      Finish();
      break;
    case Pop3Action::SendUser:
      if (tls_.mode == TlsMode::kStartTls && !Secured()) {
        // Nothing of the account goes out before the connection is
        // protected.
        if (!SendCommand("STLS", kPop3StlsSent)) {
          SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
          Finish();
        }
        break;
      }
      ShowMessage(kStLoggingIn);
      if (!SendCommand("USER " + account, kPop3UserSent)) {
        SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
        Finish();
      }
      break;
    case Pop3Action::SendPass:
      // Marked secret: the socket log shows the password as asterisks.
      if (!SendCommand("PASS " + At(app.Pop3Passwords(), accountIndex_), kPop3PassSent, true)) {
        SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
        Finish();
      }
      break;
    case Pop3Action::SendStat:
      // Where the settings allow, ask first whether the server takes
      // commands ahead of their replies; the rows stay as without.
      if (pipeliningWanted_) {
        if (!SendCommand("CAPA", kPop3CapaSent)) {
          SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
          Finish();
        }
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
      SK_LOGTEXT_SVC(kLogError, 0, "The pop3 server does not do STLS, which Pop3 TLS=STARTTLS requires: %s", buffer);
      Show("!Err - server refused STLS");
      Finish();
      break;
    case Pop3Action::StlsOk:
      StartTlsNow();
      break;
  }
}

void CPop3Client::StartTlsNow() {
  size_t discarded = 0;
  bool started = StartTls(tls_, &discarded);
  if (discarded > 0) {
    // Sent before the server could have seen our handshake, so not
    // protected by it: someone may have put it there.
    SK_LOGTEXT_SVC(kLogError, 0, "%zu bytes the pop3 server sent after its STLS reply were discarded", discarded);
  }
  if (!started) {
    if (!ReportTlsFailure()) {
      SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgSendError);
      ShowMessage(kStSendError);
    }
    Finish();
    return;
  }
  // USER runs the handshake before it leaves, and goes only when the
  // server's certificate has passed.
  ShowMessage(kStLoggingIn);
  const std::string& account = At(services_.settings->Pop3Accounts(), accountIndex_);
  if (!SendCommand("USER " + account, kPop3UserSent)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

void CPop3Client::OnSecured(const std::string& description) {
  SK_LOGTEXT_SVC(kLogInfo, 0, "TLS: %s", description.c_str());
}

bool CPop3Client::ReportTlsFailure() {
  TlsFailure why;
  if (!TlsFailed(&why)) return false;
  SK_LOGTEXT_SVC(kLogError, 0, "TLS with pop3 server %s failed: %s", ConnectedHost().c_str(), why.reason.c_str());
  Show("!Err - TLS: " + why.brief);
  NoteFailed();
  return true;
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
  std::string name;
  // The name is taken exclusively, so a queued scratchpad the importer has
  // not read yet is never overwritten; the mark beside it lets the next
  // start-up queue what is complete should this run be killed before it
  // queues the file itself.
  bool made = services_.tempFiles->CreateTempFile("pop3", name);
  if (made && !services_.importQueue->BeginScratchpad(name, LocalUser(), kImportMailScratchpad)) {
    ::unlink(name.c_str());
    made = false;
  }
  if (!made || !scratchpad_.Create(name)) {
    SK_LOGTEXT_SVC(kLogError, 0, "Can't create scratchpad file %s", name.c_str());
    Show(kScratchpadErrorRow);
    if (made) {
      ::unlink(name.c_str());
      services_.importQueue->AbandonScratchpad(name);
    }
    NoteFailed();
    GiveUp();
    return;
  }
  completeEnd_ = 0;
  if (deleteMail_)
    NextMessage();
  else
    NextIdentifier();
}

void CPop3Client::NextMessage() {
  if (currentMessage_ >= messageCount_) {
    SendQuit();
    return;
  }
  ++currentMessage_;
  currentKey_.clear();
  SendRetr();
}

void CPop3Client::NextIdentifier() {
  if (currentMessage_ >= messageCount_) {
    SendQuit();
    return;
  }
  ++currentMessage_;
  currentKey_.clear();
  if (!SendTransaction({kPop3UidlSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::SendRetr() {
  services_.log->FormatMessageText(statusText_, kStRetrieving, currentMessage_, messageCount_);
  Show(statusText_);
  if (!SendTransaction({kPop3RetrSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::DeleteMessage() {
  services_.log->FormatMessageText(statusText_, kStRemoving, currentMessage_);
  Show(statusText_);
  if (!SendTransaction({kPop3DeleSent, currentMessage_})) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    GiveUp();
  }
}

void CPop3Client::OnUidlOk(const char* line) {
  std::string key = UidlKey(line);
  uint32_t now = Now();
  auto old = oldIds_.find(key);
  if (old != oldIds_.end()) {
    newIds_[key] = old->second;
    if (Pop3OldEnough(old->second, now, deleteOldMail_))
      DeleteMessage();
    else
      NextIdentifier();
    return;
  }
  newIds_[key] = now;
  currentKey_ = std::move(key);
  SendRetr();
}

// ---------------------------------------------------------------------------
// The message itself

void CPop3Client::BeginMessage() {
  recordStart_ = scratchpad_.Offset();
  std::string header = FormatMemoPlaceholder(memoNumber_++);
  headerPatchPos_ = recordStart_ + static_cast<long>(MemoPatchOffset(header));
  inMessage_ = true;
  messageBytes_ = 0;
  receivedBytes_ = 0;
  lastStatusTick_ = platform::GetTickCount() - kProgressMs;
  converter_.Reset();
  if (!scratchpadFailed_ && !scratchpad_.Write(header)) ScratchpadFailed();
  if (!RequestLine(kPop3MessageLine)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
}

void CPop3Client::ScratchpadFailed() {
  // The rest of the message is still read, so that the server's next reply
  // is not taken from the middle of it; then the account ends.
  scratchpadFailed_ = true;
  SK_LOGTEXT_SVC(kLogError, 0, "Error writing to import file %s", scratchpad_.Path().c_str());
  Show(kScratchpadErrorRow);
  // The message stays on the server, but this run did not collect it.
  NoteFailed();
}

void CPop3Client::MessageTooLarge() {
  // A message that grows without end must not fill the disk. What it wrote
  // is cut out, the rest is read without storing (so the server's next
  // reply is not taken from its middle), and the account ends there: the
  // message stays on the server, and what came before it is queued and
  // committed as usual.
  tooLarge_ = true;
  scratchpad_.Truncate(recordStart_);
  inMessage_ = false;
  SK_LOGTEXT_SVC(kLogError, 0, "Message %d is larger than %d KB (Pop3 Max Message Size), collection of %s ended",
               currentMessage_, static_cast<int>(maxMessageBytes_ / 1024),
               At(services_.settings->Pop3Accounts(), accountIndex_).c_str());
  Show("!Err - message too large");
  NoteFailed();
}

void CPop3Client::MessageLine(char* line, size_t len) {
  receivedBytes_ += static_cast<long>(len);
  bool end = false;
  // POP3 stores doubled leading dots as the server sent them.
  std::string_view text = converter_.Decode(line, len, &end);
  size_t n = text.size();
  uint32_t tick = platform::GetTickCount();
  if (tick - lastStatusTick_ >= kProgressMs) {
    services_.log->FormatMessageText(statusText_, kStProgress, currentMessage_, messageCount_, receivedBytes_);
    Show(statusText_);
    lastStatusTick_ = tick;
  }
  if (end) {
    if (tooLarge_) {
      GiveUp();
      return;
    }
    if (!scratchpadFailed_) {
      // The record is complete only once its length is in the header and
      // everything is in the file.
      if (!scratchpad_.Patch(headerPatchPos_, FormatMemoLength(messageBytes_)) || !scratchpad_.Flush())
        ScratchpadFailed();
    }
    if (scratchpadFailed_) {
      GiveUp();
      return;
    }
    inMessage_ = false;
    completeEnd_ = scratchpad_.Offset();
    ++collected_;
    currentKey_.clear();
    if (deleteMail_)
      DeleteMessage();
    else
      NextIdentifier();
    return;
  }
  if (!scratchpadFailed_ && !tooLarge_) {
    if (maxMessageBytes_ > 0 && messageBytes_ + static_cast<long long>(n) > maxMessageBytes_)
      MessageTooLarge();
    else if (scratchpad_.Write(text.data(), n))
      messageBytes_ += static_cast<long>(n);
    else
      ScratchpadFailed();
  }
  if (!RequestLine(kPop3MessageLine)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Finish();
  }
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

void CPop3Client::WriteRemembered() {
  std::string path = PmlFileName(services_.settings->ServiceDir(), LocalUser());
  PmlMap ids = newIds_;
  // An account ended early has not seen every message: keep what was
  // remembered of the others.
  if (abandoned_ || partialMailbox_) ids.insert(oldIds_.begin(), oldIds_.end());
  if (!WritePmlFile(path, ids)) SK_LOGTEXT_SVC(kLogError, 0, "Can't write %s", path.c_str());
}

bool CPop3Client::QueueScratchpad() {
  if (!scratchpad_.IsOpen()) return true;
  std::string path = scratchpad_.Path();
  if (inMessage_) {
    // A message cut off before its terminating line (error reply, dropped
    // connection, time-out) must not reach the importer with its header
    // still holding the placeholder.
    SK_LOGTEXT_SVC(kLogError, 0, "Message %d incomplete, left out of %s", currentMessage_, path.c_str());
    // Left on the server, but not collected by this run.
    NoteFailed();
    inMessage_ = false;
  }
  long complete = completeEnd_;
  completeEnd_ = 0;
  // Cut back to the last complete record, so neither the message cut off
  // nor a failed write after the last record leaves part of a record in
  // the file. A file that cannot be cut back is not queued at all.
  bool cut = scratchpad_.Offset() <= complete || scratchpad_.Truncate(complete);
  // On disk before it is queued: the server forgets the messages once it
  // has the QUIT.
  bool closed = scratchpad_.Close(/*sync=*/complete > 0) && cut;
  if (!closed) SK_LOGTEXT_SVC(kLogError, 0, "Error closing import file %s", path.c_str());
  if (complete > 0 && closed &&
      services_.importQueue->QueueForImport(services_.settings->ServiceName(), path, LocalUser(),
                                            kImportMailScratchpad))
    return true;
  // Nothing complete in it (an empty file is no use to the importer), or
  // the file could not be finished or queued: nothing has been committed
  // on the server, so the messages are still there for the next run.
  ::unlink(path.c_str());
  services_.importQueue->AbandonScratchpad(path);
  if (complete > 0) {
    NoteFailed();
    return false;
  }
  return true;
}

void CPop3Client::CloseScratchpad() {
  // Ended without QUIT: nothing was committed, and what is complete is
  // queued all the same (the next run fetches it again; a duplicate is
  // better than a loss).
  QueueScratchpad();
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
  CAsyncClientSocket::Close();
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

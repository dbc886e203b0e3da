#include "news/nntpclnt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/password.h"
#include "base/statuswnd.h"
#include "news/nntpglst.h"
#include "news/nntpgmsg.h"
#include "news/nntpgwait.h"
#include "news/nntppost.h"
#include "platform/fileutil.h"
#include "platform/wserrors.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

constexpr uint16_t kDefaultPort = 119;
// With Nntp TLS=IMPLICIT and no port of its own.
constexpr uint16_t kImplicitTlsPort = 563;
// The local host name goes into message identifiers.
constexpr size_t kHostNameLimit = 64;

}  // namespace

// ---------------------------------------------------------------------------
// The queue

CNntpClient::CNntpClient(const ClientServices& services, Results* results)
    : CLineDialogue(std::make_unique<nntp::ReplyLineReader>(), dialogue::Texts{"nntp server", "STARTTLS", "Nntp"},
                    nntp::kReplyBufferSize),
      services_(services),
      results_(results),
      newsPad_(services.tempFiles, services.importQueue),
      killfile_(services.log) {
  connectRetries_ = services_.settings->GetServiceInt("Nntp Connect Retries", 0);
  SetConnectRetries(connectRetries_);
  SetStateNamer(nntp::StepName);
  timeZone_ = services_.settings->GetServiceString("Timezone", "+0000");
}

CNntpClient::~CNntpClient() {
  // Going away with the window: nothing more is reported, retried or
  // queued; the running command hears nothing either.
  closing_ = true;
  active_ = false;
  current_ = nullptr;
  CAsyncClientSocket::Close();
  // The commands go before the socket base: none of them may be told
  // anything by a socket callback now.
  commands_.clear();
  extraRequests_.clear();
}

void CNntpClient::AddGroupListCommand(const std::string& tag, const std::string& listFile) {
  auto command = std::make_unique<CNntpGroupListCommand>(tag, listFile, services_.settings->MessageBase());
  command->AttachSession(this);
  commands_.push_back(std::move(command));
}

void CNntpClient::AddGetMessageCommand(const std::string& tag, const std::string& group,
                                       const std::string& article, const std::string& number,
                                       const std::string& comment) {
  auto request = std::make_unique<CNntpGetMessageCommand>(tag, group, article, number, comment);
  request->AttachSession(this);
  CNntpGetMessageCommand* raw = request.get();
  if (requests_.empty()) {
    requests_.push_back(raw);
    commands_.push_back(std::move(request));
    return;
  }
  // Right behind the first request of the same group, so a group's
  // requests stay together; a new group goes to the end.
  auto first = std::find_if(requests_.begin(), requests_.end(),
                            [&](const CNntpGetMessageCommand* r) { return r->Group() == group; });
  if (first == requests_.end())
    requests_.push_back(raw);
  else
    requests_.insert(first + 1, raw);
  extraRequests_.push_back(std::move(request));
}

void CNntpClient::AddPostCommand(const std::string& tag, const std::string& newsgroups,
                                 const std::string& subject, const std::string& file, bool isReply,
                                 bool isCancel) {
  auto command = std::make_unique<CNntpPostCommand>(tag, newsgroups, subject, file, isReply, isCancel);
  command->AttachSession(this);
  commands_.push_back(std::move(command));
}

void CNntpClient::AddGetWaitingCommand(const std::string& tag) {
  auto command = std::make_unique<CNntpGetWaitingCommand>(tag, *services_.settings);
  command->AttachSession(this);
  commands_.push_back(std::move(command));
}

void CNntpClient::RegisterGroupMode(const std::string& tag, const std::string& group, char mode) {
  groupModes_.push_back({tag, group, mode});
}

char CNntpClient::GroupMode(const std::string& group) const {
  for (const CGroupMode& m : groupModes_)
    if (m.group == group) return m.mode;
  return 'x';
}

// ---------------------------------------------------------------------------
// Status row and requests

void CNntpClient::ShowRow(const std::string& text) {
  if (window_) window_->SetRowText(StatusRow::Nntp, text.c_str());
}

void CNntpClient::Say(int level, int wsError, const std::string& text) {
  SK_LOGTEXT_SVC(level, wsError, "%s", text.c_str());
}

void CNntpClient::SetStatusText(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(statusBuffer_, sizeof statusBuffer_, format, ap);
  va_end(ap);
  ShowRow(statusBuffer_);
}

void CNntpClient::SetStatusMessage(unsigned messageId, ...) {
  va_list ap;
  va_start(ap, messageId);
  services_.log->FormatMessageTextV(statusBuffer_, messageId, ap);
  va_end(ap);
  ShowRow(statusBuffer_);
}

bool CNntpClient::SendCommandLine(const std::string& text) {
  // The socket keeps its own copy of the text until the line has gone.
  return SendLine(text.c_str(), dialogue::kForCommand);
}

bool CNntpClient::RequestReply(uint32_t step) { return ReadDataLine(dialogue::StateOf(step) | dialogue::kForCommand); }

bool CNntpClient::Ask(const char* text, uint32_t step, bool secret) {
  bool sent = secret ? SendSecretLine(text, dialogue::kForCommand) : SendLine(text, dialogue::kForCommand);
  return sent && AwaitReply(step);
}

bool CNntpClient::SendData(const char* buffer, int length, uint32_t step) {
  return SendBuffer(buffer, length, dialogue::kNotifyCommand | dialogue::StateOf(step));
}

void CNntpClient::SwitchLogging(const char* name) {
  SetLogging(services_.settings->SocketLogging().find(name) != std::string::npos);
}

bool CNntpClient::ParseGroupResponse(const char* line, int* code, nntp::GroupReply* result) {
  nntp::GroupReply reply;
  bool ok = nntp::ParseGroupReply(line, reply);
  if (code) *code = reply.code;
  if (result) *result = reply;
  if (!ok) return false;
  groupCount_ = reply.count;
  groupFirst_ = reply.first;
  groupLast_ = reply.last;
  std::snprintf(statusBuffer_, sizeof statusBuffer_, "%s", reply.group.c_str());
  selectedGroup_ = reply.group;
  return true;
}

void CNntpClient::NoteFailed() {
  if (failureNoted_) return;
  failureNoted_ = true;
  if (services_.outcome) services_.outcome->ActionFailed("NNTP");
}

// ---------------------------------------------------------------------------
// Start and connection

int CNntpClient::Start(CStatusWindow* window) {
  window_ = window;
  // Nothing queued: nothing to connect for, and the session stays idle.
  if (commands_.empty()) return 1;
  ISettings& settings = *services_.settings;
  SetTimeout(settings.SocketTimeout());
  std::string killfile = settings.GetServiceString("Nntp Killfile", "");
  // Load logs what keeps the killfile from being used as written; a run
  // that cannot filter as the user asked counts as failed.
  if (!killfile.empty() && !killfile_.Load(killfile)) NoteFailed();
  hostName_ = settings.LocalHostName().substr(0, kHostNameLimit - 1);
  organization_ = settings.GetServiceString("Organization", "");
  // Never plain text in place of what the setting asks for.
  if (!ConfigureTls(settings, settings.GetServiceInt("Nntp Socket", 0), kDefaultPort, kImplicitTlsPort)) {
    NoteFailed();
    return 0;
  }
  server_ = settings.GetServiceString("Nntp Server", "");
  if (server_.empty()) {
    SK_LOGTEXT_SVC(kLogError, 0, "No nntp server definied in ini file");
    ShowRow("!Err - no nntp server defined");
    NoteFailed();
    return 0;
  }
  if (!CreateSocket()) {
    SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgCantCreateSocket);
    SetStatusMessage(kStCantCreateSocket);
    NoteFailed();
    return 0;
  }
  active_ = true;
  quitting_ = false;
  SetStatusText("Connecting to %s", server_.c_str());
  if (!Connect(server_)) {
    RefusedAtOnce();
    return 0;
  }
  return 1;
}

void CNntpClient::RefusedAtOnce() {
  SK_LOGTEXT_SVC(kLogSocketError, platform::WSAGetLastError(), "Can't connect to nntp server.");
  SetStatusMessage(kStCantConnect);
  active_ = false;
  NoteFailed();
}

void CNntpClient::Reconnect() {
  active_ = true;
  quitting_ = false;
  SetStatusText("Connecting to %s, retry %d", server_.c_str(), RetriesUsed() + 1);
  reconnecting_ = true;
  bool started = RetryConnect();
  reconnecting_ = false;
  if (!started) RefusedAtOnce();
}

void CNntpClient::OnConnected() {
  SK_LOG_SVC(kLogInfo, 0, kMsgConnected);
  SetStatusMessage(kStConnected);
  if (!AwaitReply(nntp::kStepGreeting)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    CloseHandling(0);
  }
}

void CNntpClient::OnConnectRetry(int attempt) {
  if (reconnecting_) return;
  SK_LOGTEXT_SVC(kLogInfo, 0, "Connect retry %d", attempt);
  SetStatusText("Connecting to %s, retry %d", server_.c_str(), attempt);
}

void CNntpClient::OnConnectFailed(int error, bool tlsReported) {
  if (!tlsReported) {
    SK_LOG_SVC(kLogSocketError, error, kMsgConnectFailed);
    SetStatusMessage(kStCantConnect);
  }
  CloseHandling(error);
}

void CNntpClient::OnClose(int error) {
  if (!active_ || closing_) return;
  ReportHandshakeClose();
  CloseHandling(error);
}

void CNntpClient::Close() {
  if (!active_ || closing_) {
    CAsyncClientSocket::Close();
    return;
  }
  // An abort is no failure of the server's: nothing to report, no retry.
  aborted_ = true;
  quitting_ = true;
  CloseHandling(0);
}

void CNntpClient::CloseHandling(int error) {
  if (closing_) return;
  active_ = false;
  CloseNewsScratchpad();
  bool retry = !aborted_ && RetriesUsed() < connectRetries_;
  // Requests still queued fail here; with the session inactive their
  // callbacks do nothing.
  closing_ = true;
  CAsyncClientSocket::Close();
  closing_ = false;
  if (retry) {
    Reconnect();
    return;
  }
  if (current_) {
    CNntpCommand* command = current_;
    command->OnConnectionClosed();
  }
  // Commands that were never reached, or a greeting never accepted: the
  // reader's actions were not all carried out.
  if (!allDone_ && !aborted_) NoteFailed();
}

// ---------------------------------------------------------------------------
// Replies

void CNntpClient::OnReceiveError(uint32_t code, int error) {
  if (ReportTlsFailure()) {
    StopRetrying();
  } else if (!quitting_) {
    SK_LOG_SVC(kLogSocketError, error, kMsgReceiveError);
    SetStatusMessage(kStReadError);
  }
  CloseHandling(error);
}

void CNntpClient::OnRequestFailed(uint32_t code) {
  SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  Quit();
}

void CNntpClient::OnDataLine(uint32_t code, char* line, size_t length) {
  if (code & dialogue::kForCommand) {
    if (current_) current_->OnResponseLine(line, static_cast<int>(length), dialogue::StateOf(code));
    return;
  }
  if (dialogue::StateOf(code) == nntp::kStepReplyTail) OnReplyTail(line, static_cast<int>(length));
}

void CNntpClient::OnReply(uint32_t code, const dialogue::Reply& reply) {
  uint32_t step = dialogue::StateOf(code);
  if ((reply.length == 0 || reply.piece[reply.length - 1] != '\n') && step != nntp::kStepQuit) {
    OnCutSessionReply(step, reply.piece, static_cast<int>(reply.length));
    return;
  }
  OnSessionReply(step, reply);
}

void CNntpClient::OnCutSessionReply(uint32_t step, const char* piece, int length) {
  if (step == nntp::kStepGreeting || step == nntp::kStepStartTls) {
    // Nothing else is awaited yet: the rest of the line can be read and
    // passed over, and the reply counts once its line has ended. Only its
    // first piece is kept.
    heldReply_.assign(piece, static_cast<size_t>(length < 0 ? 0 : length));
    heldStep_ = step;
    tailBytes_ = 0;
    if (!ReadDataLine(nntp::kStepReplyTail)) {
      SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
      CloseHandling(0);
    }
    return;
  }
  // Replies to later requests are already awaited: the rest of this line
  // would be taken for them, so nothing more can be read in step.
  std::string text = nntp::ReplyText({piece, static_cast<size_t>(length < 0 ? 0 : length)});
  SK_LOGTEXT_SVC(kLogError, 0, "The nntp server's reply is longer than a line request, connection closed: %s...",
                 text.c_str());
  ShowRow("!Err - reply out of step");
  NoteFailed();
  Close();
}

void CNntpClient::OnReplyTail(const char* piece, int length) {
  tailBytes_ += length < 0 ? 0 : length;
  if (length > 0 && piece[length - 1] == '\n') {
    std::string line;
    line.swap(heldReply_);
    OnSessionReply(heldStep_, nntp::ReplyLineReader::Judge(line));
    return;
  }
  if (tailBytes_ > nntp::kReplyTailLimit) {
    SK_LOGTEXT_SVC(kLogError, 0, "The nntp server's reply line did not end within %d KB: connection closed",
                   nntp::kReplyTailLimit / 1024);
    ShowRow("!Err - reply line without end");
    NoteFailed();
    Close();
    return;
  }
  if (!ReadDataLine(nntp::kStepReplyTail)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    CloseHandling(0);
  }
}

void CNntpClient::OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) {
  if (!DialogueLive()) return;
  if (error != 0) {
    // A send that failed or timed out: no reply is awaited while an article
    // goes out, so nothing else would end the session.
    if (!quitting_) {
      SK_LOG_SVC(kLogSocketError, error, kMsgSendError);
      SetStatusMessage(kStSendError);
    }
    CloseHandling(error);
    return;
  }
  if ((code & dialogue::kNotifyCommand) && current_)
    current_->OnDataSent(static_cast<const char*>(buffer), bytesSent, dialogue::StateOf(code));
}

void CNntpClient::OnTick() {
  auto alive = AliveToken();
  CAsyncClientSocket::OnTick();
  if (*alive && DialogueLive() && current_) current_->OnTick();
}

void CNntpClient::OnSessionReply(uint32_t step, const dialogue::Reply& reply) {
  switch (step) {
    case nntp::kStepGreeting:
      OnGreeting(reply);
      break;
    case nntp::kStepQuit:
      CloseHandling(0);
      break;
    case nntp::kStepStartTls:
      OnStartTlsReply(reply);
      break;
    case nntp::kStepAuthUser:
    case nntp::kStepAuthPass:
      // Only a refusal counts; 381 and 281 go by silently, and so does any
      // other answer.
      if (reply.code / 100 == 5) {
        SK_LOGTEXT_SVC(kLogError, 0, step == nntp::kStepAuthUser ? "AUTHINFO USER failed, %s" : "AUTHINFO PASS failed, %s",
                     nntp::ReplyText(reply.line).c_str());
        NoteFailed();
        Quit();
      }
      break;
    case nntp::kStepModeReader:
    default:
      break;
  }
}

void CNntpClient::OnGreeting(const dialogue::Reply& reply) {
  if (reply.code != 200 && reply.code != 201) {
    // Attempts stay as they are: the close after QUIT may retry.
    std::string text = nntp::ReplyText(reply.line);
    SK_LOGTEXT_SVC(kLogError, 0, "%s", text.c_str());
    Quit(text.c_str());
    return;
  }
  // From here on a closed connection is never retried.
  StopRetrying();
  if (Tls().mode == TlsMode::kStartTls && !Secured()) {
    // Before anything else, the login above all (RFC 4642); nothing else
    // is awaited, so the reply is asked for once the line has gone.
    if (!SendCommand("STARTTLS", nntp::kStepStartTls)) {
      SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
      Quit();
    }
    return;
  }
  BeginSession();
}

void CNntpClient::OnStartTlsReply(const dialogue::Reply& reply) {
  if (reply.code != 382) {
    ReportUpgradeRefused(nntp::ReplyText(reply.line));
    NoteFailed();
    Quit();
    return;
  }
  switch (UpgradeToTls()) {
    case Upgrade::kStarted:
      // What follows runs the handshake before it leaves, and goes only
      // once the server's certificate has passed.
      BeginSession();
      return;
    case Upgrade::kTlsFailed:
      break;
    case Upgrade::kFailed:
      SK_LOG_SVC(kLogSocketError, platform::WSAGetLastError(), kMsgSendError);
      SetStatusMessage(kStSendError);
      NoteFailed();
      break;
  }
  CloseHandling(platform::WSAGetLastError());
}

void CNntpClient::BeginSession() {
  ISettings& settings = *services_.settings;
  BeginSendBatch();
  bool ok = true;
  if (settings.GetServiceBool("Nntp Authinfo", false)) {
    // Both lines go out at once; the replies are read in order.
    std::string user = "AUTHINFO USER " + settings.GetServiceString("Nntp Authinfo User", "");
    ok = Ask(user.c_str(), nntp::kStepAuthUser);
    if (ok) {
      std::string plain;
      DecodeStoredPassword(settings.GetServiceString("Nntp Authinfo Pass", ""), plain, settings.ScrambleKey());
      std::string pass = "AUTHINFO PASS " + plain;
      std::fill(plain.begin(), plain.end(), '\0');
      // Marked secret: the socket log shows the password as asterisks.
      ok = Ask(pass.c_str(), nntp::kStepAuthPass, true);
      std::fill(pass.begin(), pass.end(), '\0');
    }
  }
  if (ok && settings.GetServiceBool("Send ModeReader", false)) ok = Ask("MODE READER", nntp::kStepModeReader);
  EndSendBatch();
  if (!ok) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    Quit();
    return;
  }
  NextCommand();
}

// ---------------------------------------------------------------------------
// The command queue

void CNntpClient::NextCommand() {
  if (current_) {
    CNntpCommand* done = current_;
    done->Finish();
  }
  current_ = nullptr;
  // Once QUIT has gone (a refused login), a command sent behind it would
  // never be answered: the rest of the queue is abandoned.
  if (quitting_) return;
  while (++currentIndex_ < static_cast<int>(commands_.size())) {
    current_ = commands_[static_cast<size_t>(currentIndex_)].get();
    if (current_->Start()) return;
    current_ = nullptr;
  }
  allDone_ = true;
  Quit("All actions complete");
}

void CNntpClient::Quit(const char* text) {
  if (text) ShowRow(text);
  if (quitting_) return;  // one QUIT is enough
  quitting_ = true;
  if (!Ask("QUIT", nntp::kStepQuit)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    CloseHandling(0);
  }
}

void CNntpClient::Quit(unsigned messageId) {
  services_.log->FormatMessageText(statusBuffer_, messageId);
  Quit(statusBuffer_);
}

// ---------------------------------------------------------------------------
// The news scratchpad

bool CNntpClient::OpenNewsScratchpad() { return newsPad_.Open(results_->UserName()); }

void CNntpClient::CloseNewsScratchpad() {
  if (!newsPad_.IsOpen()) return;
  switch (newsPad_.Close(services_.settings->ServiceName(), results_->UserName())) {
    case CNewsScratchpad::Closed::kFailed:
      SK_LOGTEXT_SVC(kLogError, 0, "Error closing news scratchpad %s", newsPad_.Name().c_str());
      NoteFailed();
      break;
    case CNewsScratchpad::Closed::kNotQueued:
      NoteFailed();
      break;
    default:
      break;
  }
}

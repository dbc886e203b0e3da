#include "mail/smtpsrvr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "base/rxspool.h"
#include "net/dialoguereply.h"
#include "platform/eventloop.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/wserrors.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

constexpr uint32_t kProgressMs = 1000;
// The deadlines are looked at once a second: the socket time-out is set in
// whole seconds.
constexpr unsigned kDeadlineTimerId = 0x5258;
constexpr unsigned kDeadlineCheckMs = 1000;
// Message bytes are written in pieces of about this size.
constexpr size_t kWriteChunk = 65536;

int gOpenSessions = 0;
int gSessionLimit = 5;

CAsyncBaseSocket* MakeSession() { return new (std::nothrow) CSmtpServer; }

// Flushes and closes fd; 0 or the errno of the first failure.
int SyncAndClose(int fd) {
  int error = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

const CRuntimeClass CSmtpServer::classCSmtpServer = {"CSmtpServer", &MakeSession};

// The flush of a finished message, shared with the thread that runs it: the
// thread only posts its result; the session, on the loop thread, drops its
// interest by clearing `session` when it closes or goes first.
struct CSmtpServer::FlushTicket {
  CSmtpServer* session = nullptr;
};

CSmtpServer::CSmtpServer() {
  ++gOpenSessions;
  counted_ = true;
}

CSmtpServer::~CSmtpServer() {
  // Deleted with its connection still open (the end of the run): no reply
  // and no report, but a message cut off in the middle is not left behind.
  closed_ = true;
  if (deadlineArmed_) Loop().KillTimer(this, kDeadlineTimerId);
  DiscardMessage();
  NoteClosed();
  CAsyncServerSocket::Close();
}

int CSmtpServer::OpenSessions() { return gOpenSessions; }
int CSmtpServer::SessionLimit() { return gSessionLimit; }
void CSmtpServer::SetSessionLimit(int limit) { gSessionLimit = limit; }

void CSmtpServer::NoteClosed() {
  if (!counted_) return;
  counted_ = false;
  --gOpenSessions;
}

// ---------------------------------------------------------------------------
// Start

void CSmtpServer::Start(CSmtpSessionObserver* observer, const ClientServices& services, ISmtpRxHost* host) {
  services_ = services;
  host_ = host;
  observer_ = observer;
  ISettings& settings = *services_.settings;
  if (settings.SocketLogging().find("SMTPRX") != std::string::npos) SetLogging(true);
  int maxKb = settings.GetServiceInt("Smtp Rx Max Message Size", kDefaultMaxMessageKb);
  maxMessageBytes_ = maxKb > 0 ? static_cast<long long>(maxKb) * 1024 : 0;
  certificateFile_ = settings.GetServiceString("Smtp Rx Certificate", "");
  keyFile_ = settings.GetServiceString("Smtp Rx Key", "");
  dialogue_.SetTlsOffered(!certificateFile_.empty() && !keyFile_.empty());

  if (gOpenSessions > gSessionLimit) {
    SK_LOG_SVC(kLogInfo, 0, kMsgTooManySessions);
    Reply(smtprx::kTooManySessions, kCloseAfterSending);
    return;
  }
  if (!Reply(smtprx::kGreetingFirst)) return;
  SK_LOG_SVC(kLogInfo, 0, kMsgClientAccepted);
  std::string ready;
  try {
    ready = smtprx::ReadyLine(services_.settings->LocalHostName(), std::time(nullptr));
  } catch (const std::bad_alloc&) {
    Reply(smtprx::kOutOfResources, kCloseAfterSending);
    return;
  }
  if (!Reply(ready)) return;
  if (SocketTimeout() > 0) {
    deadlineArmed_ = true;
    Loop().SetTimer(this, kDeadlineTimerId, kDeadlineCheckMs, [this] { CheckDeadline(); });
  }
  RequestLine(kCommandLine);
}

// ---------------------------------------------------------------------------
// Requests and reports

bool CSmtpServer::Reply(const std::string& text, uint32_t code) {
  if (closed_) return false;
  // Counted before it is queued: it may go out, and be counted off, at once.
  const size_t bytes = std::strlen(text.c_str()) + 2;
  unsentReplies_ += bytes;
  if (SendLine(text.c_str(), code, "\r\n")) return !closed_;
  unsentReplies_ -= std::min(bytes, unsentReplies_);
  SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
  CloseSession(platform::WSAENOBUFS);
  return false;
}

void CSmtpServer::Status(const std::string& text) {
  if (observer_) observer_->OnSessionStatus(this, text);
}

void CSmtpServer::RequestLine(uint32_t code) {
  if (closed_ || ending_) return;
  if (code == kMessageLine) {
    if (waiting_ != Waiting::kData) {
      waiting_ = Waiting::kData;
      waitStart_ = platform::GetTickCount();
      waitBytes_ = BytesReceived();
    }
  } else {
    if (unsentReplies_ > kMaxUnsentReplies) {
      // The client is not reading what it asked for: read nothing more
      // until it has (OnLineSent starts again). Its own sends then stall.
      readPaused_ = true;
      waiting_ = Waiting::kNothing;
      return;
    }
    // The rest of a line being dropped keeps the deadline of its start.
    if (waiting_ != Waiting::kCommand || lines_.AtLineStart()) {
      waiting_ = Waiting::kCommand;
      waitStart_ = platform::GetTickCount();
      waitBytes_ = BytesReceived();
    }
  }
  const int size = code == kMessageLine ? kLineBuffer : kCommandBuffer;
  if (!ReceiveLine(commandLine_, size, code, "\r\n")) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    CloseSession(platform::WSAENOBUFS);
  }
}

void CSmtpServer::OnLineReceived(char* buffer, int length, uint32_t code, int error) {
  if (closed_) return;
  if (error == 0 && ending_) return;
  if (error != 0) {
    // A client that went silent ends here too: its line request fails with
    // 10060 after the socket time-out.
    TlsFailure why;
    if (TlsFailed(&why)) {
      SK_LOGTEXT_SVC(kLogError, 0, "TLS handshake with the client failed: %s", why.reason.c_str());
      Status("TLS failed: " + why.brief);
    } else {
      SK_LOG_SVC(kLogSocketError, error, kMsgReceiveError);
      Status("Error during receive");
    }
    CloseSession(error);
    return;
  }
  if (code == kMessageLine)
    MessageLine(buffer, length);
  else
    CommandPiece(buffer, length);
}

void CSmtpServer::OnLineSent(const char* text, int bytesSent, uint32_t code, int error) {
  unsentReplies_ -= std::min(std::strlen(text) + 2, unsentReplies_);
  if (closed_) return;
  if (error != 0) {
    SK_LOG_SVC(kLogSocketError, error, kMsgSendError);
    Status("Error during send");
    CloseSession(error);
    return;
  }
  if (dialogue::StateOf(code) == kCloseAfterSending) CloseSession(0);
  if (dialogue::StateOf(code) == kTlsAfterSending) BeginTls();
  if (readPaused_ && unsentReplies_ == 0 && !closed_ && !resumeQueued_) {
    // Reading starts again on the next turn of the loop, not from inside
    // the socket's send loop: a receive loop started in there that ends
    // with its time slice would wait for a read notification that the
    // bytes already read ahead never bring.
    resumeQueued_ = true;
    std::weak_ptr<bool> alive = AliveToken();
    Loop().Defer([this, alive] {
      auto token = alive.lock();
      if (!token || !*token) return;
      resumeQueued_ = false;
      if (!readPaused_ || closed_) return;
      readPaused_ = false;
      RequestLine(kCommandLine);
    });
  }
}

void CSmtpServer::BeginTls() {
  size_t discarded = 0;
  if (!pendingTls_ || !StartTls(std::move(pendingTls_), &discarded)) {
    SK_LOGTEXT_SVC(kLogError, 0, "Can't start TLS with the client");
    Status("TLS failed");
    CloseSession(platform::WSAEINVAL);
    return;
  }
  if (discarded > 0) {
    // Sent with STARTTLS before any handshake: whoever sent it, it is not
    // protected and is not taken as a command.
    SK_LOGTEXT_SVC(kLogError, 0, "Discarded %zu bytes the client sent before the TLS handshake", discarded);
  }
  dialogue_.Secured();
  RequestLine(kCommandLine);
}

void CSmtpServer::OnSecured(const std::string& description) {
  SK_LOGTEXT_SVC(kLogInfo, 0, "TLS with the client: %s", description.c_str());
  Status("TLS started");
}

void CSmtpServer::OnClose(int error) { CloseSession(error); }

void CSmtpServer::CheckDeadline() {
  if (closed_ || ending_ || waiting_ == Waiting::kNothing) return;
  const int seconds = SocketTimeout();
  if (seconds <= 0) return;
  const bool data = waiting_ == Waiting::kData;
  const uint64_t limitMs = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000u * (data ? kDataDeadlineFactor : 1),
                                              0x7FFFFFFFu);
  if (platform::GetTickCount() - waitStart_ < limitMs) return;
  // A client that has sent nothing since is silent, not slow: the socket
  // time-out ends that wait, and says so.
  if (BytesReceived() == waitBytes_) return;
  ending_ = true;
  waiting_ = Waiting::kNothing;
  SK_LOGTEXT_SVC(kLogError, 0, "Client too slow: %s not complete within %llu seconds, connection closed",
                 data ? "message data" : "command line", static_cast<unsigned long long>(limitMs / 1000));
  Status("Client too slow");
  // The close handling runs once this has gone out (or could not go).
  Reply(smtprx::kTimeLimit, kCloseAfterSending);
}

// ---------------------------------------------------------------------------
// Commands

void CSmtpServer::CommandPiece(const char* piece, int length) {
  std::string_view rest(piece, static_cast<size_t>(length));
  for (;;) {
    smtprx::CommandLines::Event event;
    rest.remove_prefix(lines_.Take(rest, &event));
    if (event == smtprx::CommandLines::Event::kLine) {
      // A piece ends with the CR LF of its line: the command is the last
      // thing in it.
      waiting_ = Waiting::kNothing;
      Command(lines_.Line());
      return;
    }
    if (event == smtprx::CommandLines::Event::kTooLong) {
      // Answered once; the rest of it is dropped as it comes.
      smtprx::Outcome out = dialogue_.LineTooLong(lines_.Line());
      Carry(out, false);
      if (closed_ || out.close) return;
    }
    if (rest.empty()) break;
  }
  RequestLine(kCommandLine);
}

void CSmtpServer::Command(std::string_view line) {
  auto ours = [this](const std::string& address) { return host_ && host_->IsAcceptedRecipient(address); };
  smtprx::Outcome out = dialogue_.Handle(line, ours);
  if (out.startData) {
    BeginMessage();
    return;
  }
  if (out.startTls) {
    // The server end is made before the 220, so that a certificate that
    // cannot be loaded is refused with 454 and the client goes on in plain
    // text by its own choice.
    TlsFailure why;
    pendingTls_ = CTlsTransport::Server(certificateFile_, keyFile_, &why);
    if (!pendingTls_) {
      SK_LOGTEXT_SVC(kLogError, 0, "Can't offer TLS: %s", why.reason.c_str());
      out.replies = {smtprx::kTlsUnavailable};
      out.startTls = false;
      out.status = "TLS not available";
    }
  }
  Carry(out, true);
}

void CSmtpServer::Carry(smtprx::Outcome& out, bool readNext) {
  // Client text goes in as an argument, never as the format.
  if (out.logId != 0) SK_LOG_SVC(kLogInfo, 0, out.logId, out.arg.c_str());
  if (!out.note.empty()) SK_LOGTEXT_SVC(kLogInfo, 0, "%s", out.note.c_str());
  if (out.statusFromLog) {
    char text[256];
    services_.log->FormatMessageText(text, out.logId, out.arg.c_str());
    Status(text);
  } else if (!out.status.empty()) {
    Status(out.status);
  }
  // HELP's ten lines leave in one write. A batched line counts as sent
  // once it is in the batch, so a reply with the close mark is never
  // batched: the close must wait until it has really gone.
  bool batch = out.replies.size() > 1 && !out.close;
  if (batch) BeginSendBatch();
  for (size_t i = 0; i < out.replies.size(); ++i) {
    bool last = i + 1 == out.replies.size();
    uint32_t code = kReply;
    if (last && out.close) code = kCloseAfterSending;
    if (last && out.startTls) code = kTlsAfterSending;
    if (!Reply(out.replies[i], code)) return;
  }
  if (batch) EndSendBatch();
  if (readNext && !out.close && !out.startTls) RequestLine(kCommandLine);
}

// ---------------------------------------------------------------------------
// Message reception

void CSmtpServer::BeginMessage() {
  std::string path;
  int fd = -1;
  std::string header;
  try {
    header = rxspool::FormatHeader(services_.settings->ServiceName(), dialogue_.Recipients());
  } catch (const std::bad_alloc&) {
  }
  if (!header.empty() && services_.tempFiles->CreateTempFile("smtp", path)) {
    fd = platform::CreateOwnerOnly(path, O_WRONLY | O_TRUNC);
    // The header says whom the message is for, should the run end before
    // the delivery list has filed it.
    if (fd >= 0 && !platform::WriteAll(fd, header.data(), header.size())) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    // Refused for now rather than taken and lost: the sender keeps the
    // message and tries again.
    SK_LOG_SVC(kLogError, 0, kMsgCantCreateTempFile, path.c_str());
    char text[256];
    services_.log->FormatMessageText(text, kMsgCantCreateTempFile, path.c_str());
    Status(text);
    if (Reply(smtprx::kLocalError)) RequestLine(kCommandLine);
    return;
  }
  messagePath_ = path;
  messageFd_ = fd;
  storeFailed_ = false;
  tooLarge_ = false;
  messageBytes_ = 0;
  headerBytes_ = static_cast<long>(header.size());
  lastStatusTick_ = platform::GetTickCount() - kProgressMs;
  decoder_.Reset();
  pending_.clear();
  pending_.reserve(kWriteChunk);
  SK_LOG_SVC(kLogInfo, 0, kMsgReceiving);
  Status("Receiving msg text, 0 bytes");
  if (Reply(smtprx::kStartInput)) RequestLine(kMessageLine);
}

void CSmtpServer::MessageLine(char* line, int length) {
  messageBytes_ += length;
  bool end = false;
  std::string_view text = decoder_.Decode(line, static_cast<size_t>(length), &end);
  uint32_t now = platform::GetTickCount();
  if (now - lastStatusTick_ > kProgressMs) {
    lastStatusTick_ = now;
    char status[64];
    std::snprintf(status, sizeof status, "Receiving msg text, %lld bytes", messageBytes_);
    Status(status);
  }
  if (end) {
    CompleteMessage();
    return;
  }
  if (!tooLarge_ && maxMessageBytes_ != 0 && messageBytes_ > maxMessageBytes_) {
    // A peer on the network must not be able to fill the disk: the rest of
    // the data is read and dropped, and the message refused at its end.
    tooLarge_ = true;
    SK_LOGTEXT_SVC(kLogInfo, 0, "Message larger than %lld KB refused", maxMessageBytes_ / 1024);
    Status("Message too large, refused");
    DiscardMessage();
  }
  if (!tooLarge_ && !storeFailed_ && !Store(text.data(), text.size())) {
    storeFailed_ = true;
    SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s", messagePath_.c_str());
    DiscardMessage();
  }
  RequestLine(kMessageLine);
}

bool CSmtpServer::Store(const char* data, size_t size) {
  pending_.insert(pending_.end(), data, data + size);
  if (pending_.size() < kWriteChunk) return true;
  return WriteBuffered();
}

bool CSmtpServer::WriteBuffered() {
  bool ok = platform::WriteAll(messageFd_, pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

void CSmtpServer::CompleteMessage() {
  // From here on the client waits for us.
  waiting_ = Waiting::kNothing;
  if (tooLarge_) {
    EndMessage(smtprx::kTooLarge);
    return;
  }
  if (storeFailed_) {
    EndMessage(smtprx::kLocalError);
    return;
  }
  // Complete: from here on a start-up after a crash files it.
  if (!WriteBuffered() || !rxspool::SetState(messageFd_, rxspool::kAccepted)) {
    SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s", messagePath_.c_str());
    DiscardMessage();
    EndMessage(smtprx::kLocalError);
    return;
  }
  // The 250 waits for the file to be on disk. The flush runs on a thread of
  // its own, so the other sessions go on meanwhile and the flushes of
  // several sessions share the file system's commits; this session reads
  // nothing more until its reply is out.
  int fd = messageFd_;
  messageFd_ = -1;
  auto ticket = std::make_shared<FlushTicket>();
  ticket->session = this;
  flush_ = ticket;
  platform::EventLoop* loop = &Loop();
  try {
    std::thread([fd, ticket, loop] {
      int error = SyncAndClose(fd);
      platform::EventLoop::PostIfAlive(loop, [ticket, error] {
        if (ticket->session) ticket->session->MessageFlushed(error);
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: flush here.
    flush_.reset();
    MessageFlushed(SyncAndClose(fd));
  }
}

void CSmtpServer::MessageFlushed(int error) {
  flush_.reset();
  if (closed_) return;
  if (error != 0) {
    errno = error;
    SK_LOGTEXT_SVC(kLogError, 0, "Error writing to %s: %m", messagePath_.c_str());
    DiscardMessage();
    EndMessage(smtprx::kLocalError);
    return;
  }
  if (!host_ || !host_->DeliverMessage(messagePath_, dialogue_.Recipients(), headerBytes_)) {
    SK_LOG_SVC(kLogError, 0, kMsgOutOfMemory);
    DiscardMessage();
    EndMessage(smtprx::kLocalError);
    return;
  }
  // The delivery list owns the file now.
  messagePath_.clear();
  if (!Reply(smtprx::kOk)) return;
  SK_LOG_SVC(kLogInfo, 0, kMsgMessageAccepted);
  dialogue_.EndTransaction();
  RequestLine(kCommandLine);
}

void CSmtpServer::EndMessage(const char* reply) {
  if (!Reply(reply)) return;
  dialogue_.EndTransaction();
  RequestLine(kCommandLine);
}

void CSmtpServer::DiscardMessage() {
  if (flush_) {
    flush_->session = nullptr;
    flush_.reset();
  }
  bool ok = true;
  if (messageFd_ >= 0) {
    ok = ::close(messageFd_) == 0;
    messageFd_ = -1;
  }
  if (!messagePath_.empty()) {
    if (::unlink(messagePath_.c_str()) != 0 && errno != ENOENT) ok = false;
    if (!ok) SK_LOG_SVC(kLogError, 0, kMsgCantCloseAndDelete, messagePath_.c_str());
    messagePath_.clear();
  }
  pending_.clear();
}

// ---------------------------------------------------------------------------
// Close handling

void CSmtpServer::CloseSession(int error) {
  if (closed_) return;
  closed_ = true;
  if (deadlineArmed_) {
    deadlineArmed_ = false;
    Loop().KillTimer(this, kDeadlineTimerId);
  }
  DiscardMessage();
  NoteClosed();
  CAsyncServerSocket::Close();
  if (observer_) observer_->OnSessionClosed(this, error);
}

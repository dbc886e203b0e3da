/*
 * Runs a line-based client conversation over one socket: text commands go out, lines come back,
 * and a reader decides when they make up a complete reply. A command's state travels in its
 * request code from the send through OnLineSent, which asks for the reply, to OnLineReceived,
 * which judges it and calls OnReply. Replies carry no identity of their own, so the queue of
 * commands sent ahead must be taken in order through Issue. The line buffer, reader, queue and
 * sign-in mechanism belong to the current connection's conversation; StartConnection clears the
 * last three before a new one begins.
 */
#include "net/dialogue.h"

#include <algorithm>
#include <cstdio>

#include "base/services.h"
#include "net/lineproto.h"
#include "net/socketlog.h"
#include "platform/eventloop.h"
#include "platform/wserrors.h"

using dialogue::Reply;
using dialogue::ReplyKind;
using dialogue::Secret;

namespace {

constexpr const char* kSource = "dialogue.cpp";

}  // namespace

// The line buffer is allocated once at lineSize and shared by every line request, so a piece
// handed out from it must be used or copied before the next line is asked for.
CLineDialogue::CLineDialogue(std::unique_ptr<dialogue::ReplyReader> reader, dialogue::Texts texts, int lineSize)
    : reader_(std::move(reader)), texts_(std::move(texts)), lineSize_(lineSize),
      line_(static_cast<size_t>(lineSize)) {}

CLineDialogue::~CLineDialogue() = default;

// ---------------------------------------------------------------------------
// The connection

bool CLineDialogue::ConfigureTls(const ISettings& settings, int configuredPort, int plainPort, int implicitPort) {
  // A bad setting returns before anything is stored, so the options and port set earlier stay as
  // they were.
  TlsSetting tls = ReadTlsSetting(settings, texts_.setting);
  if (!tls.valid) {
    Say(kLogError, 0, texts_.setting + " TLS=" + tls.badValue + " is not NONE, STARTTLS or IMPLICIT");
    ShowRow("!Err - bad " + texts_.setting + " TLS setting");
    return false;
  }
  SetTls(tls.options);
  port_ = static_cast<uint16_t>(TlsConnectPort(configuredPort, tls.options.mode, plainPort, implicitPort));
  return true;
}

bool CLineDialogue::Connect(const std::string& host) {
  host_ = host;
  // Only the count of used retries restarts here; the limit stays. With a limit of 2, a host that
  // keeps failing gets three attempts in all.
  retriesUsed_ = 0;
  StartConnection();
  return OpenConnection();
}

bool CLineDialogue::RetryConnect() {
  if (retriesUsed_ >= retries_) return false;
  // Counted before the attempt, so one that cannot even start still uses up a retry and a failing
  // host cannot loop forever.
  ++retriesUsed_;
  StartConnection();
  if (!OpenConnection()) return false;
  // Told after the attempt has started, so the protocol hears of a retry only when one is under
  // way.
  OnConnectRetry(retriesUsed_);
  return true;
}

bool CLineDialogue::OpenConnection() {
  if (!source_) return ConnectByName(host_.c_str(), port_);
  std::unique_ptr<CByteTransport> connection = source_();
  CByteTransport* made = connection.get();
  // Ties the deferred report to this connection. If a second connect takes serial 2 before the
  // loop runs, the report holding serial 1 finds a mismatch and does nothing. The alive token
  // covers the object being gone by then, and is therefore tested before any member is read.
  const uint64_t serial = ++sourceConnects_;
  std::weak_ptr<bool> alive = AliveToken();
  // Asked for before the connection's own notifications, which go out
  // once it is under the socket: the connect is reported first, as a
  // socket's is, even when the peer has already closed.
  Loop().Defer([this, alive, serial, made] {
    auto live = alive.lock();
    // Closed, or connected again, in the meantime: no outcome for it.
    if (!live || !*live || serial != sourceConnects_ || !made->IsOpen()) return;
    DispatchConnect(0);
  });
  // Nothing of an earlier connection goes on into this one.
  ResetBuffers();
  if (!connection || !SwitchTransport(std::move(connection))) {
    // Moves the serial on so that the report deferred above is void. Otherwise a connect that has
    // just returned false could still be announced as made, and with an empty source result the
    // report would go through a null pointer.
    ++sourceConnects_;
    platform::WSASetLastError(platform::WSAECONNREFUSED);
    return false;
  }
  ConnectStarted();
  return true;
}

void CLineDialogue::StartConnection() {
  reader_->Reset();
  ahead_.clear();
  aheadBytes_ = 0;
  mechanism_.reset();
  state_ = 0;
}

// Success starts the conversation state afresh, which also covers ConnectOnly, since that does not
// do it itself. A failure is tested for TLS first, because that ends the retries; any other error
// takes the next retry, and OnConnectFailed comes once none is left or one cannot start.
void CLineDialogue::OnConnect(int error) {
  if (!DialogueLive()) return;
  if (error == 0) {
    StartConnection();
    OnConnected();
    return;
  }
  // A certificate refused now is refused on every retry.
  if (ReportTlsFailure()) {
    StopRetrying();
    OnConnectFailed(error, true);
    return;
  }
  if (retriesUsed_ < retries_) {
    if (RetryConnect()) return;
    // The retry could not even start: its error is the one to tell.
    error = platform::WSAGetLastError();
  }
  OnConnectFailed(error, false);
}

// ---------------------------------------------------------------------------
// Commands and replies

bool CLineDialogue::SendText(const std::string& text, uint32_t code, Secret secret) {
  switch (secret.kind) {
    case Secret::Kind::None:
      return SendLine(text.c_str(), code, "\r\n");
    case Secret::Kind::Argument:
      return SendLine(text.c_str(), code, "\r\n", true);
    case Secret::Kind::From:
      break;
  }
  // With logging already off there is nothing to hold back, and the argument mask is passed along
  // as usual.
  if (!Logging() || !SocketLogOpen() || logHeld_) return SendLine(text.c_str(), code, "\r\n", true);
  // The socket masks from the first blank on; a secret that starts
  // elsewhere (a sign-in answer has no command word) is logged here
  // instead: the socket's log is held off for this line, and its masked
  // form written once it has gone.
  std::string wire = text + "\r\n";
  heldLog_ = socketlog::FormatTransfer(kSource, __LINE__, true, Handle(), wire,
                                       static_cast<ptrdiff_t>(secret.from), static_cast<ptrdiff_t>(text.size()));
  logHeld_ = true;
  SetLogging(false);
  // The extra bit tells OnLineSent that this line owes a log entry. If the send is refused, no
  // such callback is counted on, so the hold is undone right here.
  if (SendLine(text.c_str(), code | dialogue::kHeldLog, "\r\n", true)) return true;
  logHeld_ = false;
  heldLog_.clear();
  SetLogging(true);
  return false;
}

// Keeps just the state and the kForCommand bit of what the caller passes, so a code from an
// earlier request can be reused without carrying its other flags along.
bool CLineDialogue::SendCommand(const std::string& text, uint32_t state, Secret secret) {
  return SendText(text, dialogue::StateOf(state) | (state & dialogue::kForCommand) | dialogue::kAwaitReply, secret);
}

// The state is noted when a reply is asked for, not when its command is sent, so for commands sent
// ahead the log follows the one being answered.
bool CLineDialogue::RequestLine(uint32_t code) {
  NoteState(dialogue::StateOf(code));
  return ReceiveLine(line_.data(), lineSize_, code, "\r\n");
}

bool CLineDialogue::AwaitReply(uint32_t state) { return RequestLine(state & ~dialogue::kDataLine); }

bool CLineDialogue::ReadDataLine(uint32_t state) { return RequestLine(state | dialogue::kDataLine); }

void CLineDialogue::NoteState(uint32_t state) {
  // A reply of several lines asks again with the same state and so logs one transition, not one
  // per line.
  if (state == state_) return;
  uint32_t old = state_;
  // Updated even when nothing is logged, so the old state is right if logging starts later.
  state_ = state;
  if (!Logging() || !SocketLogOpen()) return;
  auto name = [this](uint32_t s) -> std::string {
    if (s == 0) return "connected";
    if (namer_) return namer_(s);
    return std::to_string(s);
  };
  WriteSocketLog(socketlog::FormatNote(kSource, __LINE__, "State", Handle(), name(old) + " -> " + name(state)));
}

// Data lines bypass the reader entirely. Other lines feed it: an unfinished reply asks for its
// next piece with the same code, and a finished one goes to the sign-in exchange or to OnReply.
void CLineDialogue::OnLineReceived(char* buffer, int length, uint32_t code, int error) {
  if (!DialogueLive()) return;
  if (error != 0) {
    OnReceiveError(code, error);
    return;
  }
  size_t n = static_cast<size_t>(length < 0 ? 0 : length);
  if (code & dialogue::kDataLine) {
    OnDataLine(code & ~dialogue::kDataLine, buffer, n);
    return;
  }
  // Fed before OnReplyPiece, so that the protocol can ask the reader about this very piece.
  dialogue::ReplyReader::Step step = reader_->Feed(std::string_view(buffer, n));
  OnReplyPiece(code, std::string_view(buffer, n));
  switch (step) {
    case dialogue::ReplyReader::Step::More:
      if (!RequestLine(code)) OnRequestFailed(code);
      return;
    case dialogue::ReplyReader::Step::TooLong:
      OnReplyTooLong(code);
      return;
    case dialogue::ReplyReader::Step::Done:
      break;
  }
  Reply reply = reader_->Result();
  // Points into the shared line buffer and covers the last piece read, so it holds only until the
  // next line arrives.
  reply.piece = buffer;
  reply.length = n;
  // The state is compared as well, so an intermediate reply to some other command is not taken for
  // a challenge.
  if (mechanism_ && dialogue::StateOf(code) == signInState_) {
    if (reply.kind == ReplyKind::Intermediate) {
      AnswerChallenge(code, reply);
      return;
    }
    // The final word on the sign-in.
    mechanism_.reset();
  }
  OnReply(code, reply);
}

void CLineDialogue::OnLineSent(const char* text, int bytesSent, uint32_t code, int error) {
  if (code & dialogue::kHeldLog) {
    // Logging comes back before the liveness and error checks, since either returns early and
    // would leave the socket log off. The held entry is written only for a line that went out.
    logHeld_ = false;
    SetLogging(true);
    if (error == 0 && SocketLogOpen()) WriteSocketLog(heldLog_);
    heldLog_.clear();
  }
  if (!DialogueLive()) return;
  if (error != 0) {
    OnSendError(code, error);
    return;
  }
  // Lines sent ahead lack this bit: their replies are asked for by Issue when their turn comes.
  if (!(code & dialogue::kAwaitReply)) return;
  uint32_t await = code & ~(dialogue::kAwaitReply | dialogue::kHeldLog);
  if (!RequestLine(await)) OnRequestFailed(await);
}

// ---------------------------------------------------------------------------
// Commands sent ahead

void CLineDialogue::SetWindow(size_t commands, size_t bytes) {
  windowCommands_ = commands < 1 ? 1 : commands;
  windowBytes_ = bytes;
}

bool CLineDialogue::CanSendAhead(size_t textLength) const {
  // The leading 1 is the command now being answered, which is no longer in the queue: a window of
  // 4 allows three ahead, and a window of 1 none. The 2 is the line end, so with 90 bytes queued
  // and a limit of 100, a text of 8 still fits and one of 9 does not.
  return 1 + ahead_.size() < windowCommands_ && aheadBytes_ + textLength + 2 <= windowBytes_;
}

bool CLineDialogue::SendAhead(const std::string& text, uint32_t state, int64_t tag) {
  if (!SendLine(text.c_str(), dialogue::StateOf(state) | dialogue::kSentAhead, "\r\n")) return false;
  // Queued only after the send was accepted, as an entry without a command on the wire would shift
  // every later reply by one.
  ahead_.push_back({dialogue::StateOf(state), tag, text.size() + 2});
  aheadBytes_ += text.size() + 2;
  return true;
}

// With nothing ahead the command is sent now. Otherwise it must match the oldest entry in both
// state and tag, and then only its reply is asked for, the line having gone earlier. On kOutOfStep
// the queue is left untouched.
CLineDialogue::Turn CLineDialogue::Issue(const std::string& text, uint32_t state, int64_t tag) {
  if (ahead_.empty()) return SendCommand(text, state) ? Turn::kSent : Turn::kFailed;
  const dialogue::AheadCommand& front = ahead_.front();
  // Were it another, the replies would no longer match their commands.
  if (front.state != dialogue::StateOf(state) || front.tag != tag) return Turn::kOutOfStep;
  DropOldestAhead();
  return AwaitReply(state) ? Turn::kTaken : Turn::kFailed;
}

void CLineDialogue::DropOldestAhead() {
  if (ahead_.empty()) return;
  // Keeps the byte total equal to the sum of the queued lines, which CanSendAhead relies on.
  aheadBytes_ -= ahead_.front().bytes;
  ahead_.pop_front();
}

// ---------------------------------------------------------------------------
// TLS

std::string CLineDialogue::Peer(bool sentenceStart) const {
  if (texts_.server.empty()) return TlsPeerName();
  return (sentenceStart ? "The " : "the ") + texts_.server;
}

CLineDialogue::Upgrade CLineDialogue::UpgradeToTls() {
  size_t discarded = 0;
  // The certificate must carry the name the texts say: a protocol that
  // connects by address (a mail exchanger) still checks the host's name.
  TlsFailure failure;
  std::unique_ptr<CTlsTransport> tls = CTlsTransport::Client(Tls(), TlsPeerName(), &failure);
  // Recorded on the socket so that ReportTlsFailure below finds a reason even though no transport
  // was ever made.
  if (!tls) NoteTlsFailure(failure);
  bool started = tls && StartTls(std::move(tls), &discarded);
  if (discarded > 0) {
    // Sent before the server could have seen our handshake, so not
    // protected by it: someone may have put it there.
    Say(kLogError, 0,
        std::to_string(discarded) + " bytes " + Peer(false) + " sent after its " + texts_.upgrade +
            " reply were discarded");
  }
  if (started) return Upgrade::kStarted;
  // Tells a TLS cause, reported by this call, from any other, which the caller still has to
  // report.
  return ReportTlsFailure() ? Upgrade::kTlsFailed : Upgrade::kFailed;
}

void CLineDialogue::ReportUpgradeRefused(std::string_view line) {
  Say(kLogError, 0,
      Peer(true) + " does not do " + texts_.upgrade + ", which " + texts_.setting + " TLS=STARTTLS requires: " +
          std::string(line));
  ShowRow("!Err - server refused " + texts_.upgrade);
}

bool CLineDialogue::ReportTlsFailure() {
  TlsFailure why;
  if (!TlsFailed(&why)) return false;
  std::string who = texts_.server.empty() ? TlsPeerName() : texts_.server + " " + TlsPeerName();
  Say(kLogError, 0, "TLS with " + who + " failed: " + why.reason);
  ShowRow("!Err - TLS: " + why.brief);
  OnTlsFailed();
  return true;
}

bool CLineDialogue::ReportHandshakeClose() {
  if (!TlsHandshaking()) return false;
  std::string who = texts_.server.empty() ? TlsPeerName() : texts_.server + " " + TlsPeerName();
  Say(kLogError, 0, "TLS with " + who + " failed: the connection was closed during the handshake");
  ShowRow("!Err - TLS: handshake failed");
  OnTlsFailed();
  return true;
}

void CLineDialogue::OnSecured(const std::string& description) {
  if (!DialogueLive()) return;
  Say(kLogInfo, 0, "TLS: " + description);
}

// ---------------------------------------------------------------------------
// Sign-in

bool CLineDialogue::BeginSignIn(const std::string& command, size_t visible, uint32_t state,
                                std::unique_ptr<dialogue::SaslMechanism> mechanism) {
  // Put in place before the command goes out and taken back if it cannot, so SigningIn does not
  // stay true for an exchange that never began.
  mechanism_ = std::move(mechanism);
  signInState_ = dialogue::StateOf(state);
  // If the visible part covers the whole command, there is nothing to mask: a 10-byte command with
  // visible 10 is sent as an ordinary one.
  if (SendCommand(command, state, visible < command.size() ? Secret::From(visible) : Secret::None())) return true;
  mechanism_.reset();
  return false;
}

void CLineDialogue::AnswerChallenge(uint32_t code, const Reply& reply) {
  // The challenge is the text after "+ " or "334 ".
  std::string_view challenge = reply.line;
  size_t blank = challenge.find(' ');
  // For "334 abc" this leaves "abc"; a line with no blank counts as an empty challenge, which the
  // mechanism still gets to answer.
  challenge = blank == std::string_view::npos ? std::string_view() : challenge.substr(blank + 1);
  while (!challenge.empty() && (challenge.back() == '\n' || challenge.back() == '\r')) challenge.remove_suffix(1);
  std::string response;
  // A mechanism that cannot answer cancels the exchange.
  if (!mechanism_->Answer(challenge, &response)) response.assign(1, '*');
  // Sent under the same state, so the next reply is matched to the sign-in again. That holds for a
  // cancelling "*" too: the mechanism stays until the server's final reply.
  bool sent = SendCommand(response, code, Secret::From(0));
  // Overwrites this copy of the secret whether or not the send was accepted.
  std::fill(response.begin(), response.end(), '\0');
  if (!sent) OnRequestFailed(code);
}

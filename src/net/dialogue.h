// The line-dialogue engine the client protocols (POP3, the SMTP sender,
// NNTP) stand on: command lines out, reply lines in, each reply handed to
// the protocol with the state of the command it answers.
//
// What the engine owns, so that no protocol writes it again:
//  - the request codes: a state in the low 16 bits and the bits above it
//    (dialoguereply.h);
//  - sending a command and awaiting its reply (the reply is asked for once
//    the command line has gone), with a secret part masked in the socket
//    log;
//  - judging a reply with a reader the protocol chooses: "+OK"/"-ERR"
//    lines (StatusReplyReader) or three-digit replies of one or more lines
//    (CodeReplyReader);
//  - commands sent ahead of their replies within a window bounded by
//    commands and by bytes, each reply matched to its command in order;
//  - the TLS setting and port, the upgrade after STLS/STARTTLS, and every
//    TLS text: bytes discarded, failures, a refused upgrade;
//  - connect retries;
//  - a sign-in exchange (SASL): continuation lines answered with secret
//    lines by a mechanism the protocol hands in;
//  - the socket log's "State(handle) old -> new" lines, by state name.
//
// What stays the protocol's: its table of state -> (reply accepted, on
// success, on failure), its actions and its own texts. The engine's own
// texts reach the event log and the status row through Say and ShowRow,
// which the protocol implements, so the log names the protocol's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/asystskt.h"
#include "net/dialoguereply.h"
#include "net/tlsoptions.h"

class ISettings;

namespace dialogue {

// What part of a command line the socket log shows as a mask.
struct Secret {
  enum class Kind { None, Argument, From };
  Kind kind = Kind::None;
  size_t from = 0;
  static Secret None() { return {}; }
  // Everything after the command word and its blank (PASS, AUTHINFO PASS).
  static Secret Argument() { return {Kind::Argument, 0}; }
  // Everything from byte `visible` on ("AUTH PLAIN " and the rest;
  // From(0): a sign-in answer that is secret as a whole). Its log entry is
  // written once the line has gone, so it must not be sent inside a send
  // batch of the protocol's own.
  static Secret From(size_t visible) { return {Kind::From, visible}; }
};

// A command sent ahead of its turn: its state and the protocol's tag for
// it (a message number, a recipient), and the bytes of its line.
struct AheadCommand {
  uint32_t state = 0;
  int64_t tag = 0;
  size_t bytes = 0;
};

// One mechanism of a sign-in exchange: the answer to each challenge the
// server sends as a continuation line (its text after "+ " or "334 ").
class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  // False: the exchange is cancelled ("*" is sent).
  virtual bool Answer(std::string_view challenge, std::string* response) = 0;
};

// The words the engine's texts name the protocol by.
struct Texts {
  // "pop3 server", "nntp server"; empty: the peer is named by its host.
  std::string server;
  // The upgrade command: "STLS", "STARTTLS".
  std::string upgrade = "STARTTLS";
  // The first word of the settings: "Pop3", "Smtp", "Nntp".
  std::string setting;
};

// The names of a protocol's states, for the socket log.
using StateNamer = const char* (*)(uint32_t state);

}  // namespace dialogue

class CLineDialogue : public CAsyncClientSocket {
 public:
  // lineSize: the size of every line request (256, or 1024 for NNTP).
  CLineDialogue(std::unique_ptr<dialogue::ReplyReader> reader, dialogue::Texts texts, int lineSize = 256);
  ~CLineDialogue() override;
  CLineDialogue(const CLineDialogue&) = delete;
  CLineDialogue& operator=(const CLineDialogue&) = delete;

  void SetStateNamer(dialogue::StateNamer namer) { namer_ = namer; }
  dialogue::ReplyReader& Reader() const { return *reader_; }

  // Where connections come from: the network unless a source is set. A
  // test sets one that hands out connections already made (an end of an
  // in-memory pair); every Connect and retry takes the next, and its
  // outcome comes on a later loop turn, as a connect's does.
  using ConnectionSource = std::function<std::unique_ptr<CByteTransport>()>;
  void SetConnectionSource(ConnectionSource source) { source_ = std::move(source); }

 protected:
  // --- The connection -----------------------------------------------------

  // Reads `<setting> TLS` (with TLS Verify, TLS CA File) and puts it on the
  // socket; the port is the configured one, else the plain or the
  // implicit-TLS port as the mode says. A mode outside the three words is
  // said in the log and the row, and false: never plain text on a guess.
  bool ConfigureTls(const ISettings& settings, int configuredPort, int plainPort, int implicitPort);
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  // Attempts after the first that a failed connect may take.
  void SetConnectRetries(int retries) { retries_ = retries; }
  int RetriesUsed() const { return retriesUsed_; }
  // From here on a lost connection is not retried (a greeting accepted, a
  // certificate refused).
  void StopRetrying() { retriesUsed_ = retries_; }
  // Connects to host at Port(); the attempts start over.
  bool Connect(const std::string& host);
  // Another attempt when one remains: true when it is under way.
  bool RetryConnect();
  // Connects to host at Port() with nothing else started over: for a
  // protocol that picks its hosts and counts its attempts itself.
  bool ConnectOnly(const std::string& host) {
    host_ = host;
    return OpenConnection();
  }
  // A new connection: nothing read, nothing ahead, no sign-in under way.
  // Done by Connect, RetryConnect and every connect that succeeds.
  void StartConnection();

  // --- Commands and replies -------------------------------------------------

  // Sends a command; its reply is asked for once the line has gone. False
  // when the request cannot be made.
  bool SendCommand(const std::string& text, uint32_t state, dialogue::Secret secret = dialogue::Secret::None());
  // Asks for a reply (the greeting; another line for the same reply).
  bool AwaitReply(uint32_t state);
  // Asks for one line that is data, not a reply: it comes to OnDataLine.
  bool ReadDataLine(uint32_t state);

  // Commands sent ahead: at most `commands` on the wire at once, the one
  // being answered included, taking at most `bytes` together (line ends
  // included). 1 command: nothing is sent ahead.
  void SetWindow(size_t commands, size_t bytes);
  bool CanSendAhead(size_t textLength) const;
  // Sends a command ahead of its turn; false when the request cannot be
  // made (check CanSendAhead first).
  bool SendAhead(const std::string& text, uint32_t state, int64_t tag = 0);
  enum class Turn {
    kSent,       // it was not ahead: sent now, its reply awaited
    kTaken,      // the oldest command ahead: its reply is awaited now
    kOutOfStep,  // commands are ahead but the oldest is another one
    kFailed,     // the request could not be made
  };
  // The command whose turn has come.
  Turn Issue(const std::string& text, uint32_t state, int64_t tag = 0);
  const std::deque<dialogue::AheadCommand>& Ahead() const { return ahead_; }
  // The oldest command ahead is given up: its reply will be read and
  // dropped by the protocol.
  void DropOldestAhead();

  // --- TLS ----------------------------------------------------------------

  enum class Upgrade {
    kStarted,    // TLS runs; the handshake goes with the next command
    kTlsFailed,  // a TLS failure, already reported
    kFailed,     // could not start for another reason (the socket error)
  };
  // After the server's yes to the upgrade command. Bytes it sent beyond
  // its reply are dropped and said in the log.
  Upgrade UpgradeToTls();
  // The server said no to the upgrade (line: its reply, as it is to be
  // logged).
  void ReportUpgradeRefused(std::string_view line);
  // TLS failed on this connection: the reason in the log, its short form
  // on the row, and OnTlsFailed. False when TLS had nothing to do with it.
  bool ReportTlsFailure();
  // The connection closed during the handshake: reported as a TLS failure.
  bool ReportHandshakeClose();
  // The host the TLS texts name: by default the one connected to.
  virtual std::string TlsPeerName() const { return ConnectedHost(); }

  // --- Sign-in --------------------------------------------------------------

  // Starts a sign-in exchange: command (the first `visible` bytes shown in
  // the socket log), then every continuation reply for state answered by
  // the mechanism with a secret line, until a final reply, which comes to
  // OnReply as usual.
  bool BeginSignIn(const std::string& command, size_t visible, uint32_t state,
                   std::unique_ptr<dialogue::SaslMechanism> mechanism);
  bool SigningIn() const { return mechanism_ != nullptr; }

  // --- What the protocol hears ---------------------------------------------

  // A reply, with the code of the request that awaited it.
  virtual void OnReply(uint32_t code, const dialogue::Reply& reply) = 0;
  // Every piece of a reply as it is read, before the reply is judged (an
  // EHLO reply's capability lines; the reader tells whether the piece began
  // a line).
  virtual void OnReplyPiece(uint32_t code, std::string_view piece) {}
  // A line asked for with ReadDataLine (may hold NUL bytes).
  virtual void OnDataLine(uint32_t code, char* line, size_t length) {}
  // A reply that passed its reader's bounds.
  virtual void OnReplyTooLong(uint32_t code) {}
  // A line request or a command line failed with error.
  virtual void OnReceiveError(uint32_t code, int error) = 0;
  virtual void OnSendError(uint32_t code, int error) = 0;
  // A request the engine makes by itself (the reply after a command, the
  // next piece of a reply) could not be made.
  virtual void OnRequestFailed(uint32_t code) = 0;
  // The connection is made (TLS, with IMPLICIT, under way).
  virtual void OnConnected() = 0;
  // Every attempt failed; tlsReported: the TLS reason is said already.
  virtual void OnConnectFailed(int error, bool tlsReported) = 0;
  // Another attempt is under way.
  virtual void OnConnectRetry(int attempt) {}
  // A TLS failure has been reported.
  virtual void OnTlsFailed() {}
  // False while the protocol wants to hear nothing (it is closing).
  virtual bool DialogueLive() const { return true; }
  // The engine's texts: to the event log from the protocol's source, and
  // to the protocol's status row.
  virtual void Say(int level, int wsError, const std::string& text) = 0;
  virtual void ShowRow(const std::string& text) = 0;

  // The socket's callbacks, turned into the above.
  void OnConnect(int error) override;
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override;
  void OnLineSent(const char* text, int bytesSent, uint32_t code, int error) override;
  void OnSecured(const std::string& description) override;

 private:
  // Connects to host_ at port_, or takes the source's next connection.
  bool OpenConnection();
  bool SendText(const std::string& text, uint32_t code, dialogue::Secret secret);
  bool RequestLine(uint32_t code);
  void NoteState(uint32_t state);
  std::string Peer(bool sentenceStart) const;
  void AnswerChallenge(uint32_t code, const dialogue::Reply& reply);

  std::unique_ptr<dialogue::ReplyReader> reader_;
  dialogue::Texts texts_;
  int lineSize_;
  std::vector<char> line_;
  dialogue::StateNamer namer_ = nullptr;
  uint32_t state_ = 0;
  uint16_t port_ = 0;
  std::string host_;
  int retries_ = 0;
  int retriesUsed_ = 0;
  size_t windowCommands_ = 1;
  size_t windowBytes_ = 0;
  std::deque<dialogue::AheadCommand> ahead_;
  size_t aheadBytes_ = 0;
  std::string heldLog_;
  bool logHeld_ = false;
  std::unique_ptr<dialogue::SaslMechanism> mechanism_;
  uint32_t signInState_ = 0;
  ConnectionSource source_;
  uint64_t sourceConnects_ = 0;
};

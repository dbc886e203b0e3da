// CSmtpServer: one receiving SMTP session, made by the listener
// (CSmtpAcceptSocket) for each connection it accepts. It greets the client,
// plays the command conversation (smtprxcmd.h), stores each message in a
// temporary file of its own with LF line ends, and hands the stored file and
// its recipients to the delivery list, which files it into the local users'
// scratchpads when the session ends.
//
// Nothing is acknowledged that is not on disk: the final 250 goes out only
// after the message file has been flushed (fsync) and the delivery list has
// taken it; a message that could not be stored gets a 451, so the sender
// keeps it and tries again later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/services.h"
#include "mail/smtprxcmd.h"
#include "net/asystskt.h"
#include "net/lineproto.h"
#include "net/tlstransport.h"

class CSmtpServer;

// What the sessions report to their listener, in this order.
class CSmtpSessionObserver {
 public:
  virtual ~CSmtpSessionObserver() = default;
  // The session has closed (error 0, or why it ended); it stays with the
  // listener until reaped.
  virtual void OnSessionClosed(CSmtpServer* session, int error) = 0;
  // A new status line for the receiver's row.
  virtual void OnSessionStatus(CSmtpServer* session, const std::string& text) = 0;
};

// What a session needs of the program beyond its socket and the services:
// the local users and domains, and the delivery list.
class ISmtpRxHost {
 public:
  virtual ~ISmtpRxHost() = default;
  // Is the address (without angle brackets) one the local users take?
  virtual bool IsAcceptedRecipient(const std::string& address) = 0;
  // Hands a stored message to the delivery list, which files it for each
  // recipient when the session ends and deletes it then; its text starts
  // at dataOffset (after the spool header). False when the list could not
  // take it (out of memory): the file stays the caller's.
  virtual bool DeliverMessage(const std::string& path, const std::vector<std::string>& recipients,
                              long dataOffset) = 0;
};

class CSmtpServer : public CAsyncServerSocket {
 public:
  // Request codes, in the layout every line dialogue shares
  // (net/dialoguereply.h): the state is the low 16 bits. A reply whose
  // state is 1 is the close-after-sending mark: the session closes once
  // that reply is out.
  static constexpr uint32_t kReply = 0;
  static constexpr uint32_t kCloseAfterSending = 1;
  static constexpr uint32_t kCommandLine = 2;
  static constexpr uint32_t kMessageLine = 3;
  // The reply to STARTTLS: the handshake starts once it is out.
  static constexpr uint32_t kTlsAfterSending = 4;
  // A message line request reads at most this much (a longer line comes in
  // pieces).
  static constexpr int kLineBuffer = 256;
  // A command line request: more than the longest command line allowed
  // (smtprx::kMaxCommandLine), so that a piece which ends without its CR LF
  // always belongs to a line that is too long anyway, and a whole command
  // never spans two pieces.
  static constexpr int kCommandBuffer = 1024;
  // While more than this many bytes of replies wait to go out, the session
  // reads no further command: a client that sends commands without ever
  // reading the replies is held by its own connection, not by our memory.
  // Reading starts again once they have all gone.
  static constexpr size_t kMaxUnsentReplies = 65536;
  // The whole of a message's data must arrive within this many times the
  // socket time-out (each command line within the time-out itself).
  static constexpr int kDataDeadlineFactor = 10;
  // Default of `Smtp Rx Max Message Size`, in KB.
  static constexpr int kDefaultMaxMessageKb = 51200;

  CSmtpServer();
  ~CSmtpServer() override;
  CSmtpServer(const CSmtpServer&) = delete;
  CSmtpServer& operator=(const CSmtpServer&) = delete;

  static const CRuntimeClass classCSmtpServer;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCSmtpServer; }

  // Begins the conversation on a connection just accepted. The services and
  // the host must outlive the session.
  void Start(CSmtpSessionObserver* observer, const ClientServices& services, ISmtpRxHost* host);

  // The close handling has run: the connection is over.
  bool Closed() const { return closed_; }
  // Reply bytes queued and not yet gone out; reading is paused meanwhile
  // when there are too many of them.
  size_t UnsentReplyBytes() const { return unsentReplies_; }
  bool ReadingPaused() const { return readPaused_; }

  // Process-wide: the sessions whose connection is open (a closed session
  // no longer counts, whether reaped yet or not), and the most allowed at a
  // time (`Smtp Rx Max Sessions`, set by the listener when it starts).
  static int OpenSessions();
  static int SessionLimit();
  static void SetSessionLimit(int limit);

 protected:
  void OnClose(int error) override;
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override;
  void OnLineSent(const char* text, int bytesSent, uint32_t code, int error) override;
  void OnSecured(const std::string& description) override;

 private:
  struct FlushTicket;

  bool Reply(const std::string& text, uint32_t code = kReply);
  void Status(const std::string& text);
  // Reads the next command line or message line (code says which).
  void RequestLine(uint32_t code);
  // A piece of a command line as the line request delivered it.
  void CommandPiece(const char* piece, int length);
  void Command(std::string_view line);
  // Carries out what the dialogue decided for a line: log, status,
  // replies, and the next line unless the conversation goes elsewhere.
  void Carry(smtprx::Outcome& out, bool readNext);
  // The deadline of the command line or message data being waited for.
  void CheckDeadline();
  void BeginMessage();
  void MessageLine(char* line, int length);
  bool Store(const char* data, size_t size);
  bool WriteBuffered();
  void CompleteMessage();
  void MessageFlushed(int error);
  // The message is over, stored or not: reply, clear the transaction and
  // read the next command.
  void EndMessage(const char* reply);
  // Closes and deletes the unfinished message file, if there is one.
  void DiscardMessage();
  // The close handling: the unfinished message goes, the socket closes, the
  // observer hears of it.
  void CloseSession(int error);
  void NoteClosed();
  // STARTTLS accepted: TLS goes on over the connection.
  void BeginTls();

  ClientServices services_;
  ISmtpRxHost* host_ = nullptr;
  CSmtpSessionObserver* observer_ = nullptr;
  smtprx::Dialogue dialogue_;
  smtprx::CommandLines lines_;
  char commandLine_[kCommandBuffer] = {};
  size_t unsentReplies_ = 0;
  bool readPaused_ = false;
  bool resumeQueued_ = false;
  // What the session waits for from the client, and since when: each has
  // an overall deadline, so that a client trickling a byte at a time (which
  // the socket's own time-out, restarted by every byte, lets through)
  // cannot keep the session, and with it the run, open.
  enum class Waiting { kNothing, kCommand, kData };
  Waiting waiting_ = Waiting::kNothing;
  uint32_t waitStart_ = 0;
  uint32_t waitBytes_ = 0;  // bytes received when the wait began
  bool deadlineArmed_ = false;
  // Past a deadline: the 421 is on its way, nothing more is read.
  bool ending_ = false;
  bool closed_ = false;
  bool counted_ = false;
  // `Smtp Rx Certificate` and `Smtp Rx Key`: STARTTLS is offered when both
  // are set. The server end made for an accepted STARTTLS waits here for
  // its reply to go out.
  std::string certificateFile_;
  std::string keyFile_;
  std::unique_ptr<CTlsTransport> pendingTls_;

  // The message being received.
  std::string messagePath_;
  int messageFd_ = -1;
  bool storeFailed_ = false;
  bool tooLarge_ = false;
  long long messageBytes_ = 0;
  long headerBytes_ = 0;  // the spool header at the start of the file
  long long maxMessageBytes_ = 0;  // 0: no limit
  uint32_t lastStatusTick_ = 0;
  lineproto::DataLineDecoder decoder_{lineproto::DotRule::Keep};
  // Message bytes gathered for the next write, so that lines of a few dozen
  // bytes do not each cost a system call.
  std::vector<char> pending_;
  // The flush of a finished message running off the loop thread.
  std::shared_ptr<FlushTicket> flush_;
};

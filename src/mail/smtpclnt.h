// CSmtpClient: sends the mail queued during the run, through the mail
// gateway or straight to the recipients' mail exchangers (found with the
// program's own MX lookup), falling back once to the other way when the
// first fails. Each message goes out as the header block of mailhdr.h
// followed by its file, byte for byte; a message that reached all its
// recipients is written to the success log. Copies addressed to the user
// himself are filed into his own mail through the delivery list instead of
// being sent, unless `Send To Self` says otherwise.
//
// Two ways of sending:
//  - host mode (the gateway, or a fallback to it): one connection for all
//    recipients of a message, and the following messages on the same
//    connection;
//  - MX mode: one connection per recipient, each after its own lookup
//    (answered from the record cache when it can be).
//
// A failure of one recipient or one message (a refused reply, a connection
// that cannot be made or breaks, a file that cannot be read) marks that
// message failed, and the sender goes on with the next recipient and the
// next message: one unreachable domain never keeps the rest unsent.
//
// Mail exchangers are never reached at addresses that cannot be another
// domain's mail host: 0.0.0.0/8 (which means this machine), loopback,
// link-local, multicast and broadcast. An answer naming one fails that
// exchanger with a log line; the others are tried as usual. `Smtp Allow
// Loopback Exchangers` (NO unless set) lets loopback exchangers through, for
// test set-ups whose mail hosts all live on 127.0.0.x.
//
// Protection and login (both off unless set):
//  - `Smtp TLS` NONE, STARTTLS or IMPLICIT: with IMPLICIT the connection is
//    TLS from its first byte; with STARTTLS the sender asks for it after
//    EHLO and greets again once it is there. Chosen, it is required, to the
//    gateway and to mail exchangers alike: a server that does not offer or
//    refuses it, or whose certificate does not check out, ends that
//    connection with an error, and nothing goes out in plain text.
//  - `Smtp Auth User` and `Smtp Auth Password`: the gateway is logged in to
//    with AUTH PLAIN (AUTH LOGIN when only that is offered), and only over
//    TLS unless `Smtp Auth Plaintext` allows it. A refused login ends the
//    run's sending: every further try would be refused the same way. Mail
//    exchangers are never given the user's credentials: they take mail for
//    their own domains without a login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/services.h"
#include "net/tlsoptions.h"
#include "mail/mailhdr.h"
#include "mail/smtpproto.h"
#include "net/asystskt.h"
#include "net/dnsmx.h"

class CStatusWindow;

// One outgoing message: the header values composed in front of the message
// file, and the identifier pair taken when it was queued.
class COutgoingMail {
 public:
  COutgoingMail(std::string tag, std::string firstRecipient, int flag, std::string subject,
                std::string messageFile, MessageIdPair id);

  // Appends one copy recipient.
  void AddRecipient(const std::string& address);
  // Appends the copy recipients of a comma-separated text, one per address,
  // blanks around each trimmed and empty pieces left out: a copy text
  // "b,c" is two recipients, not one address with a comma in it.
  void AddCC(const std::string& text);

  const std::string& Tag() const { return tag_; }
  const std::string& FirstRecipient() const { return firstRecipient_; }
  int Flag() const { return flag_; }
  const std::string& Subject() const { return subject_; }
  const std::string& MessageFile() const { return messageFile_; }
  const std::vector<std::string>& CopyRecipients() const { return copyRecipients_; }
  const MessageIdPair& Id() const { return id_; }
  uint32_t IdNumber() const { return id_.number; }
  uint32_t IdTick() const { return id_.tick; }
  bool Failed() const { return failed_; }
  void SetFailed() { failed_ = true; }
  // The file could not be read: no further recipient is tried.
  bool Unreadable() const { return unreadable_; }
  void SetUnreadable() { failed_ = unreadable_ = true; }

 private:
  std::string tag_;
  std::string firstRecipient_;
  int flag_;
  std::string subject_;
  std::string messageFile_;
  std::vector<std::string> copyRecipients_;
  bool failed_ = false;
  bool unreadable_ = false;
  MessageIdPair id_;
};

class CSmtpClient : public CAsyncClientSocket, public CDnsRequest {
 public:
  // What the sender hands back to the application beyond the services every
  // protocol class takes: the success log, the delivery list and the run's
  // user name. The application hands in its own; never null.
  class Results {
   public:
    virtual ~Results() = default;
    // The user name of the run (the self address is made from it).
    virtual std::string UserName() = 0;
    // Writes tag to the success log, and deletes file when `Delete Temp
    // Files` says so.
    virtual void WriteSuccess(const std::string& file, const std::string& tag) = 0;
    // Files the local copy at path into address's mail (a delivery item,
    // copied when the session closes). False when it could not be made.
    virtual bool AddDelivery(const std::string& path, const std::string& address) = 0;
  };

  CSmtpClient(const ClientServices& services, Results* results);
  ~CSmtpClient() override;
  CSmtpClient(const CSmtpClient&) = delete;
  CSmtpClient& operator=(const CSmtpClient&) = delete;

  // Creates a record, takes its identifier pair and appends it; nothing on
  // failure (after "Out of memory !!!").
  COutgoingMail* QueueMessage(const std::string& tag, const std::string& firstRecipient, int flag,
                              const std::string& subject, const std::string& messageFile);

  // Once per run: reads the settings and begins the first message. 1 when
  // there is nothing to send, else 0.
  int Start(CStatusWindow* window);
  // Nothing left to do: every message has been tried (or the sender was
  // stopped). A local copy, a lookup or a step between two connections
  // counts as work.
  bool IsIdle() const { return !busy_; }
  // The controller's stop: the connection ends and nothing more is tried.
  void Close() override;
  // Timer 3: one slice of a local copy in progress (at most 50 ms).
  void LocalCopySlice();
  // A local copy is under way: the copy timer is wanted.
  bool CopyInProgress() const { return copyInProgress_; }
  // The byte counters come from the stream socket.

  const std::vector<std::unique_ptr<COutgoingMail>>& Messages() const { return messages_; }

  // Request codes of the data phase.
  static constexpr uint32_t kCodeChunk = 2;
  static constexpr uint32_t kCodeCommand = 0x10000;  // command and header lines
  static constexpr uint32_t kCodeSecret = 0x10001;   // a line with a credential

 protected:
  void OnConnect(int error) override;
  void OnClose(int error) override;
  void OnLineReceived(char* buffer, int length, uint32_t code, int error) override;
  void OnLineSent(const char* text, int bytesSent, uint32_t code, int error) override;
  void OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) override;
  void OnLookupComplete(int error) override;
  void OnSecured(const std::string& description) override;

 private:
  bool TlsRequired() const { return tls_.options.mode != TlsMode::kNone; }
  bool StartTlsRequired() const { return tls_.options.mode == TlsMode::kStartTls; }
  // Logs in: a user is set and the connection is the gateway's.
  bool WantAuth() const { return hostMode_ && !authUser_.empty(); }
  enum class CopyMode { InTransaction = 0, BetweenConnections = 1 };

  COutgoingMail& Current() { return *messages_[messageIndex_]; }
  void ReadSettings();

  // Attempts: one connection (after its lookup) for one recipient in MX
  // mode, or for a whole message (and what follows it) in host mode.
  void BeginAttempt(const std::string& address);
  void ConnectHost();
  void ConnectCandidates();
  // lastError: why the one before failed (given when no more are tried).
  void TryNextCandidate(int lastError = 11004);
  void TryDirect();
  // The domain's own address, looked up for TryDirect: checked like an
  // exchanger's before it is connected to.
  void OnDirectResolved(int length, int error);
  // Opens the current message's file before its envelope goes out: a file
  // that cannot be read costs no dialogue. False (after the log line, the
  // row and the message marked unreadable) when it cannot be opened.
  bool OpenMessageForSending();
  // An exchanger whose address mail is never sent to: the log line and the
  // row.
  void RefuseExchanger(const std::string& host, uint32_t address, const char* why);
  // Connects to a host name or dotted address; a connect that fails at
  // once is a failed connection like one that fails later.
  void ConnectTo(const char* host);
  void ConnectOutcome(int error);
  // No connection came of the attempt: the fallback route, or failure.
  void ConnectFailed(int error);
  // The attempt failed at connection level: the message is failed, and the
  // sender goes on with the next recipient or message.
  void AttemptFailed();
  // The attempt is over (after its QUIT, or failed): close, then go on.
  void EndAttempt();
  // Ends the connection: socket closed, message file closed.
  void CloseHandling();
  // After a QUIT reply or a failed attempt: the next recipient or message,
  // on the next turn of the loop.
  void ScheduleNext();
  void Next();
  void FinishMessage();
  // Stops for good: every message not yet finished is marked failed.
  void GiveUpAll();

  // The dialogue.
  bool Request(uint32_t await);
  bool Send(const std::string& line, uint32_t await);
  void OnReply(uint32_t await);
  void OnRejected(uint32_t await);
  // The reply passed its bounds: the dialogue cannot go on.
  void OnReplyTooLong(uint32_t await);
  // After the EHLO reply: STARTTLS, AUTH or MAIL, as the connection needs.
  void AfterEhlo();
  void SendEhlo();
  // Puts TLS over the connection (IMPLICIT: at once; STARTTLS: after the
  // server's yes). False when it cannot be set up (already reported).
  bool BeginTls();
  // A receive or send failed: a TLS failure names its reason, anything
  // else is the usual socket error.
  void TransferFailed(int error, unsigned logMessage, unsigned rowMessage);
  void BeginAuth();
  // Sends a line holding a secret (a credential of AUTH): the socket log
  // shows the text from `visible` on as a fixed mask.
  bool SendSecret(const std::string& line, size_t visible, uint32_t await);
  // The connection cannot go on as the settings require: text to the log
  // and the row, the message failed, QUIT.
  void RefuseConnection(const std::string& logText, const std::string& row);
  void SendMailFrom();
  void SendRcpt();
  void RcptAccepted();
  void BeginData();
  void SendNextChunk();
  void EndData();
  void MessageAccepted();
  void Quit(const std::string& status);
  void QuitWithMessage(unsigned messageId);
  void OutOfMemory();

  // Local copies.
  bool StartLocalCopy(CopyMode mode);
  void FinishLocalCopy(bool ok);
  void AbandonLocalCopy();

  // Rows and log.
  void Show(const std::string& text);
  void ShowMessage(unsigned messageId);
  void ShowFormatted(unsigned messageId, const char* argument);

  ClientServices services_;
  Results* results_;
  CStatusWindow* window_ = nullptr;
  char statusText_[256] = {};
  char replyLine_[256] = {};
  char data_[2048] = {};

  std::vector<std::unique_ptr<COutgoingMail>> messages_;
  size_t messageIndex_ = 0;
  int copyIndex_ = -1;
  std::string recipient_;

  // Settings of the run.
  SmtpRoute route_ = SmtpRoute::GatewayFirst;
  std::string gateway_;
  bool haveNameServer_ = false;
  uint16_t port_ = 25;
  std::string emailAddress_;
  std::string timezone_;
  bool sendToSelf_ = false;
  bool smtpBuffer_ = true;
  std::string selfAddress_;
  std::string localHost_;
  TlsSetting tls_;
  std::string authUser_;
  std::string authPassword_;
  bool authPlaintext_ = false;
  bool allowLoopback_ = false;

  // The attempt in hand.
  bool started_ = false;
  bool busy_ = false;
  bool stopping_ = false;     // the controller closed us
  bool attemptLive_ = false;  // an attempt is under way
  bool connected_ = false;
  bool quitting_ = false;
  bool closing_ = false;      // inside our own close of the socket
  bool nextScheduled_ = false;
  bool hostMode_ = false;
  bool fallbackAllowed_ = false;
  std::string target_;  // the domain looked up, or the host connected to
  std::vector<CMxCandidate> candidates_;
  int candidatesTried_ = 0;  // of this recipient's candidates
  // Exchanges of the target whose addresses are being asked for.
  std::vector<std::string> exchangeLookups_;
  bool lookingUpExchange_ = false;
  // The lookup of the domain's own address (no MX records): its result
  // comes to directSink_.
  class DirectSink : public CLookupSink {
   public:
    explicit DirectSink(CSmtpClient* owner) : owner_(owner) {}
    void OnHostResolved(uint32_t, int length, int error) override { owner_->OnDirectResolved(length, error); }
    char entry[kMaxHostEntry] = {};

   private:
    CSmtpClient* owner_;
  };
  DirectSink directSink_{this};
  std::unique_ptr<CHostLookupWnd> directLookup_;
  SmtpReplyReader reader_;
  SmtpCapabilities caps_;
  // The name the server's certificate must carry: the gateway's, or the
  // mail exchanger's (connected to by its address).
  std::string tlsHost_;
  // TLS is on for this connection (its handshake may still be under way).
  bool tlsActive_ = false;
  // The gateway refused the login: every further try would be refused the
  // same way (and may lock the account), so the rest is not tried.
  bool loginRefused_ = false;
  // The socket log is held off while a secret line is on its way; the
  // line's masked form is written when it has gone.
  bool secretPending_ = false;
  std::string secretLogged_;

  // The data phase.
  int messageFd_ = -1;
  bool batch_ = false;
  long bytesOfMessage_ = 0;
  uint32_t lastProgress_ = 0;

  // The local copy.
  bool copyInProgress_ = false;
  CopyMode copyMode_ = CopyMode::InTransaction;
  std::string copyPath_;
  int copyFd_ = -1;
  int copySourceFd_ = -1;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

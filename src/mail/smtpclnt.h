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
//
// Commands sent ahead (`Smtp Pipelining`, YES unless set): the sender
// greets with EHLO (HELO when EHLO is refused), and when the server offers
// PIPELINING it sends the RCPTs and DATA behind MAIL, and the next
// message's MAIL, RCPTs and DATA behind the end of a message's data,
// without waiting for their replies. The replies are still read one by one
// as the one-at-a-time dialogue reads them, so every rule, log line and row
// is that dialogue's; how many commands are on the way at once is the
// window of the dialogue engine. A refusal ends the connection as it does
// one at a time: the reply is logged, the message in hand fails and QUIT
// follows. The replies to the commands already sent behind the refused one
// are read first and not logged (that dialogue never sent them): a refused
// DATA needs nothing more; a DATA answered 354 for a transaction that must
// get no data gets neither text nor a lone "." (which would deliver an
// empty message to the recipients taken): the connection is closed at
// once, and the server drops the transaction. With NO the session greets
// with HELO and sends one command at a time.
//
// The class's work is split by role over smtpclnt.cpp, smtproute.cpp,
// smtpdlg.cpp and smtpcopy.cpp (smtpsend.h says which holds what).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/services.h"
#include "net/tlsoptions.h"
#include "mail/mailhdr.h"
#include "mail/smtpmail.h"
#include "mail/smtpproto.h"
#include "mail/tokensignin.h"
#include "net/asystskt.h"
#include "net/dialogue.h"
#include "net/dnsmx.h"

class CStatusWindow;

class CSmtpClient : public CLineDialogue, public CDnsRequest {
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

  // The request code of a chunk of the message file: its completion
  // sends the next one.
  static constexpr uint32_t kCodeChunk = dialogue::kNotifyCommand | kSmtpDataReply;

 protected:
  void OnClose(int error) override;
  void OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) override;
  void OnLookupComplete(int error) override;
  void OnSecured(const std::string& description) override;

  // The dialogue engine's news.
  void OnReply(uint32_t code, const dialogue::Reply& reply) override;
  void OnReplyPiece(uint32_t code, std::string_view piece) override;
  // The reply passed its bounds: the dialogue cannot go on.
  void OnReplyTooLong(uint32_t code) override;
  void OnReceiveError(uint32_t code, int error) override;
  void OnSendError(uint32_t code, int error) override;
  void OnRequestFailed(uint32_t code) override;
  void OnConnected() override;
  void OnConnectFailed(int error, bool tlsReported) override;
  bool DialogueLive() const override { return attemptLive_ && !stopping_ && !closing_; }
  void Say(int level, int wsError, const std::string& text) override;
  void ShowRow(const std::string& text) override { Show(text); }
  // The name the server's certificate must carry, which the TLS texts name.
  std::string TlsPeerName() const override { return tlsHost_; }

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
  // One state of the dialogue: what the reply awaited there leads to. The
  // reply that accepts is SmtpAcceptedCode's.
  struct DialogueStep {
    uint32_t state;
    const char* name;  // for the socket log
    void (CSmtpClient::*accepted)();
    void (CSmtpClient::*refused)(const std::string& line);
  };
  static const DialogueStep* StepOf(uint32_t state);
  static const char* StateName(uint32_t state);
  bool Send(const std::string& line, uint32_t await) { return SendCommand(line, await); }
  // The actions of the table.
  void Greeted();
  void StartTlsAccepted();
  void SendAuthUser();
  void SendAuthPassword();
  void LoggedIn();
  void MailAccepted();
  void QuitAnswered();
  // EHLO refused: a session that needs no extension greets with HELO.
  void EhloRefused(const std::string& line);
  void Refused(const std::string& line);
  void LoginRefused(const std::string& line);
  void UpgradeRefused(const std::string& line);
  void RefusedAfterData(const std::string& line);
  // After the EHLO reply: STARTTLS, AUTH or MAIL, as the connection needs.
  void AfterEhlo();
  void SendEhlo();
  // Puts TLS over the connection from its first byte, checked against the
  // name mail was meant for (a mail exchanger is connected to by its
  // address). False when it cannot be set up (already reported).
  bool BeginImplicitTls();
  // A receive or send failed: a TLS failure names its reason, anything
  // else is the usual socket error.
  void TransferFailed(int error, unsigned logMessage, unsigned rowMessage);
  void BeginAuth();
  // Smtp Auth=XOAUTH2 or OAUTHBEARER: the AUTH exchange with the token of
  // Smtp Auth User.
  void BeginOAuth();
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

  // Commands sent ahead (RFC 2920 pipelining). The dialogue stays the
  // one-at-a-time dialogue: each command is issued when its turn comes,
  // and a command sent ahead is then only taken up (its reply awaited), so
  // every log line, row and step is that dialogue's. What is sent ahead is
  // what that dialogue would send next if every reply accepted: after MAIL,
  // the RCPTs and DATA of its transaction; after the end of a message's
  // data, the next message's MAIL, RCPTs and DATA.
  bool Issue(const std::string& text, uint32_t state, int64_t tag);
  // Sends ahead the envelope of message `index` after its MAIL (withMail:
  // the MAIL too), for `recipient` with copy index `copy` and the copy
  // recipients after it. Nothing when a copy would be filed locally.
  void SendEnvelopeAhead(size_t index, bool withMail, const std::string& recipient, int copy);
  // After a message's end of data: the next message's envelope, when it
  // goes on this connection and its file opens.
  void SendNextEnvelopeAhead();
  // A refusal while commands are ahead: their replies are read and not
  // logged (the one-at-a-time dialogue never sent them), then QUIT.
  void DrainAhead();
  void OnDrained(uint32_t state, const dialogue::Reply& reply);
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
  mailauth::AuthSetting auth_;  // Smtp Auth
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
  // What the server's EHLO reply offers.
  SmtpExtensions extensions_;
  // `Smtp Pipelining`: EHLO, and commands sent ahead when offered.
  bool pipeliningSetting_ = true;
  // This connection sends commands ahead.
  bool pipelining_ = false;
  // The next message's file, opened when its envelope was sent ahead.
  int nextFd_ = -1;
  size_t nextFdIndex_ = 0;
  // The name the server's certificate must carry: the gateway's, or the
  // mail exchanger's (connected to by its address).
  std::string tlsHost_;
  // TLS is on for this connection (its handshake may still be under way).
  bool tlsActive_ = false;
  // The gateway refused the login: every further try would be refused the
  // same way (and may lock the account), so the rest is not tried.
  bool loginRefused_ = false;
  // No token came for the login: every further try would meet the same.
  bool tokenFailed_ = false;
  // The OAuth2 sign-in of this connection; it says how a refusal read.
  std::unique_ptr<oauth::SaslSignIn> signIn_;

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

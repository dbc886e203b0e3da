// CPop3Client: collects the waiting mail of every configured POP3 account,
// one account after the other, into mail scratchpads of memo records, and
// queues each account's scratchpad for import with the account's local user.
// It either deletes what it fetched on the server or remembers, per local
// user, which messages it has seen (the .pml file), so nothing is fetched
// twice.
//
// It stands on the line-dialogue engine (net/dialogue.h), which sends its
// commands, judges the replies and does the TLS upgrade; the collector keeps
// its dialogue table (pop3proto) and its actions, in three files by role:
//   pop3clnt.cpp   the account, the connection and the replies;
//   pop3xact.cpp   the transaction: RETR, DELE and UIDL in their turn, sent
//                  ahead when the server pipelines, and the unwinding of
//                  commands ahead when an account is given up;
//   pop3store.cpp  the message into the scratchpad, the scratchpad to the
//                  importer, and the remembered-message file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/services.h"
#include "net/tlsoptions.h"
#include "mail/pop3pad.h"
#include "mail/pop3proto.h"
#include "mail/tokensignin.h"
#include "net/dialogue.h"
#include "net/lineproto.h"

class CStatusWindow;

class CPop3Client : public CLineDialogue {
 public:
  explicit CPop3Client(const ClientServices& services);
  ~CPop3Client() override;
  CPop3Client(const CPop3Client&) = delete;
  CPop3Client& operator=(const CPop3Client&) = delete;

  // With a window: the controller starts a run over all accounts (also the
  // second run of a session). Without one: move on to the next account.
  // True when no account is left or a connection attempt is under way;
  // false when the attempt failed at once.
  bool Start(CStatusWindow* wnd);

  // False once every account of the run is done: the controller's idle test.
  bool IsActive() const { return active_; }

  // The controller's stop: ends the account being served (what was stored
  // completely is still queued) and starts no further account.
  void Close() override;

  // The byte counters come from the stream socket.

 protected:
  void OnClose(int error) override;
  // The engine's callbacks.
  void OnReply(uint32_t code, const dialogue::Reply& reply) override;
  void OnDataLine(uint32_t code, char* line, size_t length) override;
  void OnReceiveError(uint32_t code, int error) override;
  void OnSendError(uint32_t code, int error) override;
  void OnRequestFailed(uint32_t code) override;
  void OnConnected() override;
  void OnConnectFailed(int error, bool tlsReported) override;
  void OnTlsFailed() override { NoteFailed(); }
  bool DialogueLive() const override { return active_ && !inFinish_; }
  void Say(int level, int wsError, const std::string& text) override;
  void ShowRow(const std::string& text) override { Show(text); }

 private:
  void Finish();
  void StartTlsNow();
  // USER and PASS, or with Pop3 Auth an OAuth2 method the AUTH exchange
  // with the token taken before the connection was made.
  void SignIn();
  // With an OAuth2 method: the token for the account (from its settings as
  // AccountSettings gives them), before anything is connected. False
  // (said, counted) when there is none.
  bool TakeAccountToken(const ISettings& account);
  void Show(const std::string& text);
  void ShowMessage(unsigned id);
  void ShowReply(const char* line);
  // The engine's requests, with "Out of memory !!!" and the end of the
  // connection when one cannot be made.
  void Command(const std::string& text, Pop3State state, dialogue::Secret secret = dialogue::Secret::None());
  void Await(Pop3State state);
  void ReadLine(Pop3State state);
  void OutOfMemory();
  void SendQuit();
  void SendStat();
  // Sends RETR, DELE or UIDL in its turn (or takes up the one already sent
  // ahead), then sends ahead what is known to follow.
  bool SendTransaction(const Pop3Planned& command);
  void FillWindow();
  void StartUnwind();
  void DrainNext();
  void DrainReply(bool ok);
  void DrainLine(char* line, size_t length);
  void Redelete();
  void CapaLine(char* line, size_t length);
  // Counts a line that is neither "+OK" nor "-ERR" where a reply is due;
  // false when there have been too many and the connection has ended.
  bool CountStrayLine(dialogue::ReplyKind kind);
  void GiveUp();          // out of memory or scratchpad trouble: QUIT
  void NextMessage();     // N
  void NextIdentifier();  // U
  void DeleteMessage();   // D
  void SendRetr();
  void OnStatOk(const char* line);  // S
  // The scratchpad for the account's messages; false (said, the account
  // given up) when it cannot be made.
  bool CreateScratchpad();
  void OnUidlOk(const char* line);  // K
  void BeginMessage();              // R
  void MessageLine(char* line, size_t len);  // L
  void Report();                    // Q
  void WriteRemembered();           // W
  void ScratchpadFailed();
  void MessageTooLarge();
  void CloseScratchpad();
  // Closes the scratchpad and queues what is complete in it. False when
  // complete messages could not be queued: nothing may be committed then.
  bool QueueScratchpad();
  // This account's work could not be done in full.
  void NoteFailed();
  const std::string& Account() const;
  const std::string& LocalUser() const;

  ClientServices services_;
  CStatusWindow* window_ = nullptr;
  char statusText_[256] = {};
  size_t accountIndex_ = 0;
  bool active_ = false;
  bool quitting_ = false;
  bool inFinish_ = false;
  bool stopping_ = false;   // the controller closed us: no further account
  bool abandoned_ = false;  // we ended the account early ourselves
  bool partialMailbox_ = false;  // more messages wait than one run takes
  int strayLines_ = 0;           // non-reply lines since the last reply
  int capaLines_ = 0;
  bool accountDone_ = false;    // the QUIT reply came: the account is collected
  bool failureNoted_ = false;   // this account's failure has been reported
  int messageCount_ = 0;
  int currentMessage_ = 0;
  int collected_ = 0;
  int memoNumber_ = 1;
  long headerPatchPos_ = 0;
  bool inMessage_ = false;  // a record has been started and not completed
  long recordStart_ = 0;
  long completeEnd_ = 0;  // end of the last complete record
  long messageBytes_ = 0;
  long receivedBytes_ = 0;
  uint32_t lastStatusTick_ = 0;
  CPop3Scratchpad scratchpad_;
  bool scratchpadFailed_ = false;
  bool deleteMail_ = true;
  long long maxMessageBytes_ = 0;  // Pop3 Max Message Size in bytes; 0: no limit
  bool tooLarge_ = false;          // the message in hand passed it
  int deleteOldMail_ = 0;
  PmlMap oldIds_;
  PmlMap newIds_;
  std::string currentKey_;
  lineproto::DataLineDecoder converter_{lineproto::DotRule::Keep};
  // Pipelining.
  bool pipeliningWanted_ = true;  // Pop3 Pipelining
  bool serverPipelines_ = false;  // CAPA listed PIPELINING
  bool pipelining_ = false;       // in use for this account
  Pop3Planned awaited_;           // the command whose reply comes next
  bool unwinding_ = false;        // given up: dropping the replies ahead
  bool needRset_ = false;         // a DELE of a message not stored was sent
  std::vector<int> deleted_;      // messages whose DELE was answered +OK
  size_t redeleteIndex_ = 0;
  // The OAuth2 sign-in.
  mailauth::AuthSetting auth_;
  std::string server_;  // what OAUTHBEARER names the server by
  std::string token_;   // taken for the account, until the sign-in has it
  std::unique_ptr<oauth::SaslSignIn> signIn_;
  lineproto::DataLineDecoder capaDecoder_{lineproto::DotRule::Keep};
  lineproto::DataLineDecoder drainDecoder_{lineproto::DotRule::Keep};
};

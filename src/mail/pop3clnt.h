// CPop3Client: collects the waiting mail of every configured POP3 account,
// one account after the other, into mail scratchpads of memo records, and
// queues each account's scratchpad for import with the account's local user.
// It either deletes what it fetched on the server or remembers, per local
// user, which messages it has seen (the .pml file), so nothing is fetched
// twice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "mail/pop3proto.h"
#include "net/asystskt.h"

class CStatusWindow;

class CPop3Client : public CAsyncClientSocket {
 public:
  CPop3Client();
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

  // Close() and the byte counters come from the stream socket.

 protected:
  void OnConnect(int error) override;
  void OnClose(int error) override;
  void OnLineReceived(char* buffer, uint32_t code, int error) override;
  void OnLineSent(const char* text, int bytesSent, uint32_t code, int error) override;

 private:
  friend class CPop3ClientTestAccess;

  void Finish();
  void ShowText(const std::string& text);
  void ShowMessage(unsigned id);
  void ShowReply(const char* line);
  bool SendCommand(const std::string& text, Pop3State next, bool secret = false);
  void RequestLine(Pop3State state);
  void SendQuit();
  void NextMessage();     // N
  void NextIdentifier();  // U
  void DeleteMessage();   // D
  void SendRetr();
  void BeginMessage();    // R
  void MessageLine(char* line);  // L
  void OnStatOk(const char* line);
  void OnUidlOk(const char* line);
  void Report();          // Q
  void WriteRemembered(); // W
  bool OpenScratchpad();
  void CloseScratchpad(bool queue);
  bool WriteScratchpad(const char* data, size_t len);
  void ScratchpadFailed(const char* what);
  std::string RememberedFile() const;

  CStatusWindow* window_ = nullptr;
  char statusText_[256] = {};
  char replyLine_[256] = {};
  size_t accountIndex_ = 0;
  bool active_ = false;
  bool quitting_ = false;
  bool inFinish_ = false;
  int messageCount_ = 0;
  int currentMessage_ = 0;
  int collected_ = 0;
  int memoNumber_ = 1;
  long headerPatchPos_ = 0;
  long recordStart_ = 0;
  long messageBytes_ = 0;
  long receivedBytes_ = 0;
  uint32_t lastStatusTick_ = 0;
  int scratchFd_ = -1;
  bool scratchFailed_ = false;
  std::string scratchPath_;
  bool deleteMail_ = true;
  int deleteOldDays_ = 0;
  PmlMap oldIds_;
  PmlMap newIds_;
  int port_ = 110;
  Pop3LineConverter converter_;
};

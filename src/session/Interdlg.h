// CInternetDlg: the status window and the controller of the online session.
// It owns the four protocol clients, reads the reply script into their
// queues, brings the network up, starts the clients, watches them on its
// timers, shows their rows and throughput, decides when the session is
// complete, closes it, lets the delivery list hand the collected mail to the
// importer, and then ends its modal run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/protocolresults.h"
#include "base/statuswnd.h"
#include "mail/pop3clnt.h"
#include "mail/smtpacpt.h"
#include "mail/smtpclnt.h"
#include "news/nntpclnt.h"
#include "session/dialup.h"
#include "session/replyscript.h"
#include "session/statuspanel.h"

namespace platform {
class EventLoop;
}

// Bytes per second moved since the last cycle, in the unsigned 32-bit
// arithmetic of the counters: a counter that wrapped still gives the bytes
// moved, and a product past 32 bits wraps the same way every time.
inline uint32_t TransferRate(uint32_t total, uint32_t previous, uint32_t elapsedMs) {
  return (total - previous) * 1000u / (elapsedMs ? elapsedMs : 1u);
}

class CInternetDlg : public CStatusWindow,
                    private replyscript::Sink,
                    private CDialUp::Host,
                    private ISmtpRxHost {
 public:
  // Timer ids and periods.
  static constexpr unsigned kCycleTimer = 1;
  static constexpr unsigned kCycleTimerMs = 200;
  static constexpr unsigned kHandOverTimer = 2;
  static constexpr unsigned kSenderTimer = 3;
  static constexpr unsigned kShortTimerMs = 10;

  // panel may be null: nothing is drawn.
  CInternetDlg(platform::EventLoop& loop, std::unique_ptr<CStatusPanel> panel);
  ~CInternetDlg() override;
  CInternetDlg(const CInternetDlg&) = delete;
  CInternetDlg& operator=(const CInternetDlg&) = delete;

  // Set-up, the modal run and destroy; returns the modal result (1 for a
  // session that ran to its end, 0 when set-up could not go on).
  int DoModal();

  // CStatusWindow. Texts are shown with their control characters in caret
  // form: a row may carry a server's own words.
  void SetRowText(StatusRow row, const std::string& text) override;
  void SetRowMessage(StatusRow row, unsigned messageId) override;
  void StartSenderTimer() override;
  void StopSenderTimer() override;

  void StartClients() override;
  void ReadReplyScript();
  // The cancel command: Abort button, Escape, termination signals.
  void OnCancel();
  // The system menu's About command.
  void OnAbout();

  // What the window shows, for tests and the final print.
  const std::string& RowText(StatusRow row) const { return model_.rows[static_cast<size_t>(row)]; }
  // Field 0 is the total; 1-4 follow the rows.
  const std::string& RateText(int field) const { return model_.rates[static_cast<size_t>(field)]; }
  const PanelModel& Model() const { return model_; }
  bool CheckTwicePending() const { return checkTwicePending_; }
  bool ClosingStarted() const override { return closingStarted_; }
  bool CloseRequested() const override { return closeRequested_; }
  // The run was aborted (Abort, a termination signal, the time limit).
  bool Aborted() const { return aborted_; }
  int Pop3Starts() const { return pop3Starts_; }

  CSmtpClient& SmtpClient() { return smtpTx_; }
  CNntpClient& NntpClient() { return nntp_; }
  CPop3Client& Pop3Client() { return pop3_; }
  CSmtpAcceptSocket& SmtpReceiver() { return smtpRx_; }
  const std::vector<AttachmentRequest>& Attachments() const { return attachments_; }

 private:
  bool OnInitDialog();
  void OnTimer(unsigned id);
  void OnDestroy();
  void RunCycle();
  void CheckSessionTimeLimit();
  void CompletionTest();
  void ClosingSequence();
  void Throughput();
  void Abort();
  void StartPop3();
  void SetRow(StatusRow row, const std::string& text);
  void Redraw();

  // ISmtpRxHost: the receiver asks the application through the controller.
  bool IsAcceptedRecipient(const std::string& address) override;
  bool DeliverMessage(const std::string& path, const std::vector<std::string>& recipients, long dataOffset) override;

  // CDialUp::Host.
  void ShowStatusMessage(unsigned messageId) override;
  void EndDialog(int result) override;
  void RequestClose() override;
  void DialUpFailed(const std::string& why) override;

  // replyscript::Sink: the script's commands onto the clients' queues.
  bool MailTo(const replyscript::Mail& mail) override;
  void MailCC(const std::string& cc) override;
  void RefreshNewsgroups(const std::string& tag, const std::string& listFile) override;
  void GetMessage(const replyscript::ArticleRequest& request) override;
  void PostArticle(const replyscript::Post& post) override;
  void GetWaitingMessages(const std::string& tag) override;
  void AttachFile(const AttachmentRequest& request) override;
  void GetGroupArticles(const std::string& tag, const std::string& group, char mode) override;
  void CancelArticle(const replyscript::Cancel& cancel) override;
  void UnknownCommand(const std::string& line) override;
  void ReadError() override;
  void OutOfMemory() override;
  void BadLine(const std::string& line, const char* why) override;
  bool FileReadable(const std::string& path) override;

  platform::EventLoop& loop_;
  std::unique_ptr<CStatusPanel> panel_;
  PanelModel model_;
  bool hasWindow_ = false;
  bool modalRunning_ = false;
  int modalResult_ = 0;

  CSmtpAcceptSocket smtpRx_;
  CPop3Client pop3_;
  // What the sender and the news session hand back to the application;
  // made before the clients that keep them.
  CAppSmtpResults smtpResults_;
  CAppNntpResults nntpResults_;
  CSmtpClient smtpTx_;
  CNntpClient nntp_;
  CDialUp dialUp_;

  // Controller state.
  int cycleCounter_ = 0;
  bool iconPhase_ = false;
  uint32_t idleSince_ = 0;
  uint32_t autoTerminateMs_ = 0;
  uint32_t pop3RetryMs_ = 0;
  bool pop3Enabled_ = false;
  bool checkTwicePending_ = false;
  bool closeRequested_ = false;
  bool closingStarted_ = false;
  bool sessionStarted_ = false;
  bool aborted_ = false;
  bool iconic_ = false;
  std::array<uint32_t, 4> previousTotals_{};
  std::array<uint32_t, 5> shownRates_{};
  uint32_t lastCycleTick_ = 0;
  // `Session Time Limit` in ms (0: none), counted from the window's set-up.
  uint32_t sessionLimitMs_ = 0;
  uint32_t sessionStartTick_ = 0;
  int pop3Starts_ = 0;
  // The sender stopped its copy timer (timer 3) itself.
  bool senderTimerStopped_ = false;

  // Script state: the record a MailCC line adds to, and whether a MailTo
  // has read the check-twice setting yet.
  COutgoingMail* currentMail_ = nullptr;
  bool firstMailToSeen_ = false;
  std::vector<AttachmentRequest> attachments_;
};

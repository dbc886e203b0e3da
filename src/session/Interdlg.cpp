#include "session/Interdlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "app/Internet.h"
#include "app/parselst.h"
#include "mail/encodedl.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "session/runoutcome.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

// What a failed script line counts against.
constexpr char kScriptProtocol[] = "Script";

// The reply script's name; the reader writes it in upper case, but a
// file system that keeps case may hold it in any spelling.
constexpr char kScriptName[] = "REPLY.EBS";

// The controller's cycle runs on every fifth timer event.
constexpr int kEventsPerCycle = 5;

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A time setting in ms, 0 for none (0 or less). Ticks are compared by
// subtraction, which holds for spans below 2^32 ms: longer settings are cut
// to about 49 days.
uint32_t SecondsToMs(int seconds) {
  constexpr int kMaxSeconds = 4294967;
  if (seconds <= 0) return 0;
  return static_cast<uint32_t>(seconds < kMaxSeconds ? seconds : kMaxSeconds) * 1000u;
}

}  // namespace

CInternetDlg::CInternetDlg(platform::EventLoop& loop, std::unique_ptr<CStatusPanel> panel)
    : loop_(loop),
      panel_(panel ? std::move(panel) : MakeStatusPanel(PanelKind::None)),
      smtpRx_(App().Services(), *this),
      pop3_(App().Services()),
      smtpResults_(App()),
      nntpResults_(App()),
      smtpTx_(App().Services(), &smtpResults_),
      nntp_(App().Services(), &nntpResults_),
      dialUp_(*this) {
  model_.title = kWindowTitle;
  model_.rows = {"Initialising...", "Idle", "Idle", "Idle", "Idle"};
  model_.rates = {"0cps", "0cps", "0cps", "0cps", "0cps"};
}

CInternetDlg::~CInternetDlg() { loop_.KillTimers(this); }

// ---------------------------------------------------------------------------
// Rows

void CInternetDlg::SetRow(StatusRow row, const std::string& text) {
  if (!hasWindow_) return;
  // Rows carry servers' replies: a line feed or an escape sequence in one
  // must not move the panel's cursor or reach the terminal.
  model_.rows[static_cast<size_t>(row)] = VisibleText(text);
}

void CInternetDlg::SetRowText(StatusRow row, const std::string& text) { SetRow(row, text); }

void CInternetDlg::SetRowMessage(StatusRow row, unsigned messageId) { SetRow(row, App().MessageText(messageId)); }

void CInternetDlg::ShowStatusMessage(unsigned messageId) { SetRowMessage(StatusRow::Status, messageId); }

void CInternetDlg::Redraw() {
  if (hasWindow_) panel_->Draw(model_);
}

// ---------------------------------------------------------------------------
// Modal run

int CInternetDlg::DoModal() {
  // Termination signals are Abort, so the session closes the normal way and
  // nothing collected is lost. Set before the panel takes the terminal.
  loop_.OnTerminationSignal([this](int) { OnCancel(); });
  hasWindow_ = true;
  panel_->Open(loop_, [this] { OnCancel(); });
  modalResult_ = 0;
  if (OnInitDialog()) {
    Redraw();
    modalRunning_ = true;
    modalResult_ = loop_.RunModal();
    modalRunning_ = false;
  }
  OnDestroy();
  // Later signals, while start-up finishes, change nothing.
  loop_.OnTerminationSignal([](int) {});
  return modalResult_;
}

void CInternetDlg::EndDialog(int result) {
  modalResult_ = result;
  if (modalRunning_) loop_.EndModal(result);
}

bool CInternetDlg::OnInitDialog() {
  CInternetApp& app = App();
  model_.title = VisibleText(std::string(kWindowTitle) + app.ServiceName());
  sessionStartTick_ = platform::GetTickCount();
  sessionLimitMs_ = SecondsToMs(app.GetServiceInt("Session Time Limit", 0));

  // Placement: a terminal has no window position, so Pos X and Pos Y are
  // neither used nor changed; the minimised form is the compact panel.
  iconic_ = !app.Sched() && app.GetServiceBool("Is Iconic", false);

  std::string socketLog = app.GetServiceString("Socket Log File", "");
  if (!socketLog.empty() && !OpenSocketLog(socketLog.c_str()))
    SK_LOG(kLogError, 0, kMsgCantOpenSocketLog, socketLog.c_str());

  iconPhase_ = false;
  autoTerminateMs_ = static_cast<uint32_t>(app.GetServiceInt("Auto Terminate Time", 10)) * 1000u;

  if (app.GetServiceBool("Smtp Rx Enabled", true)) {
    SK_LOG(kLogInfo, 0, kMsgStartingSmtpRx);
    smtpRx_.Start(this);
  } else {
    SetRowMessage(StatusRow::SmtpRx, kStDisabled);
    SK_LOG(kLogInfo, 0, kMsgSmtpRxDisabled);
  }

  SetRowMessage(StatusRow::Status, kStProcessingScript);
  ReadReplyScript();

  dialUp_.SetRedialsLeft(app.GetServiceInt("Ras Retry Count", 0));
  if (!dialUp_.StartDialUp()) return false;
  lastCycleTick_ = platform::GetTickCount();
  loop_.SetTimer(this, kCycleTimer, kCycleTimerMs, [this] { OnTimer(kCycleTimer); });
  return true;
}

void CInternetDlg::OnDestroy() {
  loop_.KillTimer(this, kCycleTimer);
  loop_.KillTimer(this, kHandOverTimer);
  loop_.KillTimer(this, kSenderTimer);
  CloseSocketLog();
  if (!App().Sched()) App().WriteServiceString("Is Iconic", iconic_ ? "YES" : "NO");
  panel_->Close(model_);
  hasWindow_ = false;
}

void CInternetDlg::OnCancel() {
  SK_LOG(kLogInfo, 0, kMsgAbortedByUser);
  Abort();
}

void CInternetDlg::Abort() {
  closeRequested_ = true;
  if (aborted_) return;
  aborted_ = true;
  NoteRunAborted();
}

void CInternetDlg::RequestClose() { closeRequested_ = true; }

void CInternetDlg::DialUpFailed(const std::string& why) {
  // Nothing the reader asked for could be done, or not all of it: a
  // scheduler must not read this run as a success.
  App().ActionFailed("RAS");
  model_.failure = why;
  SetRow(StatusRow::Status, why);
}

bool CInternetDlg::IsAcceptedRecipient(const std::string& address) { return App().IsAcceptedRecipient(address); }

bool CInternetDlg::DeliverMessage(const std::string& path, const std::vector<std::string>& recipients,
                                 long dataOffset) {
  try {
    App().ParseList().Add(std::make_unique<CMemoItem>(path, recipients, dataOffset));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CInternetDlg::OnAbout() { panel_->ShowAbout(); }

void CInternetDlg::StartSenderTimer() {
  senderTimerStopped_ = false;
  loop_.SetTimer(this, kSenderTimer, kShortTimerMs, [this] { OnTimer(kSenderTimer); });
}

void CInternetDlg::StopSenderTimer() {
  senderTimerStopped_ = true;
  loop_.KillTimer(this, kSenderTimer);
}

// ---------------------------------------------------------------------------
// Clients

void CInternetDlg::StartPop3() {
  ++pop3Starts_;
  pop3_.Start(this);
}

void CInternetDlg::StartClients() {
  CInternetApp& app = App();
  dialUp_.SetRedialsLeft(0);
  idleSince_ = platform::GetTickCount();

  pop3Enabled_ = app.GetServiceBool("Pop3 Enabled", true);
  if (pop3Enabled_) {
    SK_LOG(kLogInfo, 0, kMsgStartingPop3);
    pop3RetryMs_ = static_cast<uint32_t>(app.GetServiceInt("Pop3 Retry Time", 5)) * 1000u;
    StartPop3();
  } else {
    SetRowMessage(StatusRow::Pop3, kStDisabled);
    SK_LOG(kLogInfo, 0, kMsgPop3Disabled);
  }

  if (app.GetServiceBool("Nntp Enabled", true)) {
    SK_LOG(kLogInfo, 0, kMsgStartingNntp);
    nntp_.Start(this);
  } else {
    SetRowMessage(StatusRow::Nntp, kStDisabled);
    SK_LOG(kLogInfo, 0, kMsgNntpDisabled);
  }

  SK_LOG(kLogInfo, 0, kMsgStartingSmtpTx);
  smtpTx_.Start(this);

  SetRowMessage(StatusRow::Status, kStActive);
  // The dial's own bookkeeping is done by the dial-up side, which called us.
  sessionStarted_ = true;
}

// ---------------------------------------------------------------------------
// Timers

void CInternetDlg::OnTimer(unsigned id) {
  if (sessionStarted_) {
    dialUp_.SessionStartedAction();
    sessionStarted_ = false;
  }
  TickAllSockets();
  dialUp_.Watch();
  // Every event of every timer moves the counter; the cycle comes on the
  // cycle timer's event that brings it round to 0.
  cycleCounter_ = (cycleCounter_ + 1) % kEventsPerCycle;
  if (id == kCycleTimer && cycleCounter_ == 0) RunCycle();
  if (id == kHandOverTimer) {
    loop_.KillTimer(this, kHandOverTimer);
    bool done = App().ParseList().Slice();
    SetRowText(StatusRow::Status, App().ParseList().StatusText());
    if (done && !dialUp_.HoldsConnection())
      EndDialog(1);
    else
      loop_.SetTimer(this, kHandOverTimer, kShortTimerMs, [this] { OnTimer(kHandOverTimer); });
  }
  if (id == kSenderTimer) {
    loop_.KillTimer(this, kSenderTimer);
    senderTimerStopped_ = false;
    smtpTx_.LocalCopySlice();
    // A sender that stopped its timer in the slice (its copy is done) does
    // not get it back.
    if (!senderTimerStopped_)
      loop_.SetTimer(this, kSenderTimer, kShortTimerMs, [this] { OnTimer(kSenderTimer); });
  }
  Redraw();
}

void CInternetDlg::RunCycle() {
  model_.phase = iconPhase_;
  iconPhase_ = !iconPhase_;
  // Before the wait for a dial: a limit reached while dialling closes the
  // session once the dial has ended, as an abort does.
  CheckSessionTimeLimit();
  if (dialUp_.Dialling()) return;
  smtpRx_.ReapSessions();
  CompletionTest();
  Throughput();
}

void CInternetDlg::CheckSessionTimeLimit() {
  if (sessionLimitMs_ == 0 || closeRequested_ || closingStarted_) return;
  if (platform::GetTickCount() - sessionStartTick_ < sessionLimitMs_) return;
  // A server that trickles a byte now and then keeps its connection
  // alive for ever; an unattended run must end all the same, and the
  // normal way, so that what was collected is kept.
  SK_LOGTEXT(kLogError, 0, "Session time limit of %u seconds reached, closing", sessionLimitMs_ / 1000u);
  Abort();
}

void CInternetDlg::CompletionTest() {
  uint32_t now = platform::GetTickCount();
  bool allIdle = !smtpRx_.HasOpenSession() && !pop3_.IsActive() && smtpTx_.IsIdle() && nntp_.IsIdle() &&
                 !closingStarted_;
  if (allIdle || closeRequested_) {
    if (checkTwicePending_ && !closeRequested_ && pop3Enabled_) {
      // Mail went out: look for answers once more before closing.
      SetRowMessage(StatusRow::Status, kStIdle);
      if (now - idleSince_ > pop3RetryMs_) {
        StartPop3();
        checkTwicePending_ = false;
        idleSince_ = now;
      }
    } else if (!closingStarted_ && (now - idleSince_ > autoTerminateMs_ || closeRequested_)) {
      ClosingSequence();
    } else if (!closingStarted_) {
      SetRowText(StatusRow::Status, App().MessageText(kStIdleSeconds, static_cast<long>((now - idleSince_) / 1000u)));
    }
  } else if (!closingStarted_) {
    idleSince_ = now;
    SetRowMessage(StatusRow::Status, kStActive);
  }
}

void CInternetDlg::ClosingSequence() {
  SetRowMessage(StatusRow::Status, kStClosing);
  pop3_.Close();
  smtpTx_.Close();
  nntp_.Close();
  smtpRx_.Stop();
  dialUp_.HangUpDecision();
  App().ParseList().Start();
  closingStarted_ = true;
  loop_.SetTimer(this, kHandOverTimer, kShortTimerMs, [this] { OnTimer(kHandOverTimer); });
}

void CInternetDlg::Throughput() {
  uint32_t now = platform::GetTickCount();
  // Cycles are at least 200 ms apart; a zero would only come from a clock
  // that did not move, and TransferRate will not divide by it.
  uint32_t elapsed = now - lastCycleTick_;
  const std::array<uint32_t, 4> totals = {
      pop3_.BytesReceived() + pop3_.BytesSent(),
      smtpTx_.BytesReceived() + smtpTx_.BytesSent(),
      smtpRx_.BytesReceived() + smtpRx_.BytesSent(),
      nntp_.BytesReceived() + nntp_.BytesSent(),
  };
  uint32_t sum = 0;
  for (size_t i = 0; i < totals.size(); ++i) {
    uint32_t rate = TransferRate(totals[i], previousTotals_[i], elapsed);
    sum += rate;
    if (rate != shownRates_[i + 1]) {
      model_.rates[i + 1] = App().MessageText(kStRate, static_cast<long>(rate));
      shownRates_[i + 1] = rate;
    }
    previousTotals_[i] = totals[i];
  }
  if (sum != shownRates_[0]) {
    model_.rates[0] = App().MessageText(kStRate, static_cast<long>(sum));
    shownRates_[0] = sum;
  }
  lastCycleTick_ = now;
}

// ---------------------------------------------------------------------------
// Reply script

void CInternetDlg::ReadReplyScript() {
  std::string path = platform::FindFileNoCase(App().ServiceDir(), kScriptName);
  currentMail_ = nullptr;
  if (replyscript::LoadReplyScript(path, *this) == replyscript::LoadResult::kNotRegular)
    SK_LOGTEXT(kLogError, 0, "Error reading reply.ebs: %s is not a regular file, not read", path.c_str());
}

bool CInternetDlg::MailTo(const replyscript::Mail& mail) {
  currentMail_ = smtpTx_.QueueMessage(mail.tag, mail.firstRecipient, mail.flag, mail.subject, mail.messageFile);
  if (currentMail_ && mail.hasCc) currentMail_->AddCC(mail.cc);
  if (!firstMailToSeen_) {
    // Only a script that sends mail asks for the second look at the
    // mailbox after it has gone out.
    firstMailToSeen_ = true;
    checkTwicePending_ = App().GetServiceBool("Pop3 Check Twice", true);
  }
  return currentMail_ != nullptr;
}

void CInternetDlg::MailCC(const std::string& cc) {
  if (currentMail_) currentMail_->AddCC(cc);
}

void CInternetDlg::RefreshNewsgroups(const std::string& tag, const std::string& listFile) {
  nntp_.AddGroupListCommand(tag, listFile);
}

void CInternetDlg::GetMessage(const replyscript::ArticleRequest& r) {
  nntp_.AddGetMessageCommand(r.tag, r.group, r.article, r.number, r.comment);
}

void CInternetDlg::PostArticle(const replyscript::Post& post) {
  nntp_.AddPostCommand(post.tag, post.newsgroups, post.subject, post.articleFile, post.isReply, false);
}

void CInternetDlg::GetWaitingMessages(const std::string& tag) { nntp_.AddGetWaitingCommand(tag); }

void CInternetDlg::AttachFile(const AttachmentRequest& request) {
  attachments_.push_back(request);
  // The encoder splits, encodes and queues the sections on the SMTP sender
  // itself; the script goes on when its box closes.
  CEncodeDlg encoder(loop_, App().Services(), smtpTx_);
  encoder.SetAction(request.tag, request.sourcePath, request.recipients, request.sender, request.encoding);
  encoder.SetProgressHook([this](const CEncodeDlg::Progress& p) {
    model_.progress = {true, VisibleText(p.title), VisibleText(p.sourcePath), p.bytesRead, p.length};
    Redraw();
  });
  encoder.DoModal();
  model_.progress = {};
  Redraw();
}

void CInternetDlg::GetGroupArticles(const std::string& tag, const std::string& group, char mode) {
  nntp_.RegisterGroupMode(tag, group, mode);
}

void CInternetDlg::CancelArticle(const replyscript::Cancel& c) {
  std::string name;
  // A name no existing file has: a queued file is never overwritten.
  int fd = App().CreateTempFile("can", name) ? platform::CreateOwnerOnly(name, O_WRONLY | O_TRUNC) : -1;
  bool ok = fd >= 0 && WriteAll(fd, replyscript::CancelArticleText(c.sender, c.replyTo, c.articleId));
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) SK_LOG(kLogError, 0, kMsgCantCreateTempFile, name.c_str());
  // Queued all the same: the post fails later, when its file cannot be read.
  nntp_.AddPostCommand(c.tag, c.newsgroups, "Cancel request", name, false, true);
}

// Every script line that is not carried out is an action the reader asked
// for and did not get: the run says so in its exit status.
void CInternetDlg::UnknownCommand(const std::string& line) {
  SK_LOG(kLogError, 0, kMsgUnknownScriptCommand, replyscript::LoggableLine(line).c_str());
  App().ActionFailed(kScriptProtocol);
}

void CInternetDlg::BadLine(const std::string& line, const char* why) {
  SK_LOGTEXT(kLogError, 0, "Script line not carried out, %s: %s", why, replyscript::LoggableLine(line).c_str());
  App().ActionFailed(kScriptProtocol);
}

bool CInternetDlg::FileReadable(const std::string& path) {
  // Opened as the clients will open it, without waiting on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void CInternetDlg::ReadError() {
  SK_LOG(kLogError, 0, kMsgErrorReadingScript);
  App().ActionFailed(kScriptProtocol);
}

void CInternetDlg::OutOfMemory() {
  SK_LOG(kLogError, 0, kMsgOutOfMemory);
  App().ActionFailed(kScriptProtocol);
}

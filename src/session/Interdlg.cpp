#include "session/Interdlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "app/Internet.h"
#include "app/parselst.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "session/replyscript.h"

namespace {

// The reply script's name; the reader writes it in upper case, but a
// file system that keeps case may hold it in any spelling.
constexpr char kScriptName[] = "REPLY.EBS";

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

}  // namespace

CInternetDlg::CInternetDlg(platform::EventLoop& loop, std::unique_ptr<CStatusPanel> panel)
    : loop_(loop), panel_(panel ? std::move(panel) : MakeStatusPanel(PanelKind::None)), pop3_(App().Services()) {
  model_.title = kWindowTitle;
  model_.rows = {"Initialising...", "Idle", "Idle", "Idle", "Idle"};
  model_.rates = {"0cps", "0cps", "0cps", "0cps", "0cps"};
}

CInternetDlg::~CInternetDlg() { loop_.KillTimers(this); }

// ---------------------------------------------------------------------------
// Rows

void CInternetDlg::SetRowText(StatusRow row, const std::string& text) {
  if (!hasWindow_) return;
  model_.rows[static_cast<size_t>(row)] = text;
}

void CInternetDlg::SetRowMessage(StatusRow row, unsigned messageId) {
  if (!hasWindow_) return;
  model_.rows[static_cast<size_t>(row)] = App().MessageText(messageId);
}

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
  model_.title = std::string(kWindowTitle) + app.ServiceName();

  // Placement: a terminal has no window position, so Pos X and Pos Y are
  // neither used nor changed; the minimised form is the compact panel.
  iconic_ = !app.Sched() && app.GetServiceBool("Is Iconic", false);

  std::string socketLog = app.GetServiceString("Socket Log File", "");
  if (!socketLog.empty() && !OpenSocketLog(socketLog.c_str())) SK_LOG(kLogError, 0, 12165, socketLog.c_str());

  iconPhase_ = false;
  autoTerminateMs_ = static_cast<uint32_t>(app.GetServiceInt("Auto Terminate Time", 10)) * 1000u;

  if (app.GetServiceBool("Smtp Rx Enabled", true)) {
    SK_LOG(kLogInfo, 0, 12247);
    smtpRx_.Start(this);
  } else {
    SetRowMessage(StatusRow::SmtpRx, 12404);
    SK_LOG(kLogInfo, 0, 12246);
  }

  SetRowMessage(StatusRow::Status, 12439);
  ReadReplyScript();

  redialsLeft_ = app.GetServiceInt("Ras Retry Count", 0);
  if (!StartDialUp()) return false;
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
  SK_LOG(kLogInfo, 0, 12250);
  closeRequested_ = true;
}

void CInternetDlg::OnAbout() { panel_->ShowAbout(); }

void CInternetDlg::StartSenderTimer() {
  loop_.SetTimer(this, kSenderTimer, kShortTimerMs, [this] { OnTimer(kSenderTimer); });
}

void CInternetDlg::StopSenderTimer() { loop_.KillTimer(this, kSenderTimer); }

// ---------------------------------------------------------------------------
// Clients

void CInternetDlg::StartPop3() {
  ++pop3Starts_;
  pop3_.Start(this);
}

void CInternetDlg::StartClients() {
  CInternetApp& app = App();
  redialsLeft_ = 0;
  idleSince_ = platform::GetTickCount();

  pop3Enabled_ = app.GetServiceBool("Pop3 Enabled", true);
  if (pop3Enabled_) {
    SK_LOG(kLogInfo, 0, 12216);
    pop3RetryMs_ = static_cast<uint32_t>(app.GetServiceInt("Pop3 Retry Time", 5)) * 1000u;
    StartPop3();
  } else {
    SetRowMessage(StatusRow::Pop3, 12404);
    SK_LOG(kLogInfo, 0, 12213);
  }

  if (app.GetServiceBool("Nntp Enabled", true)) {
    SK_LOG(kLogInfo, 0, 12211);
    nntp_.Start(this);
  } else {
    SetRowMessage(StatusRow::Nntp, 12404);
    SK_LOG(kLogInfo, 0, 12207);
  }

  SK_LOG(kLogInfo, 0, 12249);
  smtpTx_.Start(this);

  SetRowMessage(StatusRow::Status, 12400);
  // The dial's bookkeeping happens in OnDialEvent, which called us.
  sessionStarted_ = true;
}

// ---------------------------------------------------------------------------
// Timers

void CInternetDlg::OnTimer(unsigned id) {
  if (sessionStarted_) {
    SessionStartedAction();
    sessionStarted_ = false;
  }
  TickAllSockets();
  DialWatch();
  cycleCounter_ = (cycleCounter_ + 1) % 5;
  if (id == kCycleTimer && cycleCounter_ == 0) RunCycle();
  if (id == kHandOverTimer) {
    loop_.KillTimer(this, kHandOverTimer);
    bool done = App().ParseList().Slice();
    SetRowText(StatusRow::Status, App().ParseList().StatusText());
    if (done && rasConnection_ == 0)
      EndDialog(1);
    else
      loop_.SetTimer(this, kHandOverTimer, kShortTimerMs, [this] { OnTimer(kHandOverTimer); });
  }
  if (id == kSenderTimer) {
    loop_.KillTimer(this, kSenderTimer);
    smtpTx_.LocalCopySlice();
    loop_.SetTimer(this, kSenderTimer, kShortTimerMs, [this] { OnTimer(kSenderTimer); });
  }
  Redraw();
}

void CInternetDlg::RunCycle() {
  model_.phase = iconPhase_;
  iconPhase_ = !iconPhase_;
  if (dialling_) return;
  smtpRx_.ReapSessions();
  CompletionTest();
  Throughput();
}

void CInternetDlg::CompletionTest() {
  uint32_t now = platform::GetTickCount();
  bool allIdle = !smtpRx_.HasOpenSession() && !pop3_.IsActive() && smtpTx_.IsIdle() && nntp_.IsIdle() &&
                 !closingStarted_;
  if (allIdle || closeRequested_) {
    if (checkTwicePending_ && !closeRequested_ && pop3Enabled_) {
      SetRowMessage(StatusRow::Status, 12414);
      if (now - idleSince_ > pop3RetryMs_) {
        StartPop3();
        checkTwicePending_ = false;
        idleSince_ = now;
      }
    } else if (!closingStarted_ && (now - idleSince_ > autoTerminateMs_ || closeRequested_)) {
      ClosingSequence();
    } else if (!closingStarted_) {
      SetRowText(StatusRow::Status, App().MessageText(12415, static_cast<long>((now - idleSince_) / 1000u)));
    }
  } else if (!closingStarted_) {
    idleSince_ = now;
    SetRowMessage(StatusRow::Status, 12400);
  }
}

void CInternetDlg::ClosingSequence() {
  SetRowMessage(StatusRow::Status, 12401);
  pop3_.Close();
  smtpTx_.Close();
  nntp_.Close();
  smtpRx_.Stop();
  HangUpDecision();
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
      model_.rates[i + 1] = App().MessageText(12403, static_cast<long>(rate));
      shownRates_[i + 1] = rate;
    }
    previousTotals_[i] = totals[i];
  }
  if (sum != shownRates_[0]) {
    model_.rates[0] = App().MessageText(12403, static_cast<long>(sum));
    shownRates_[0] = sum;
  }
  lastCycleTick_ = now;
}

// ---------------------------------------------------------------------------
// Dial-up. Without `Ras Dial` the session starts at once. Dialling needs a
// dial-up provider, which this build does not have yet: it is treated as a
// dial-up library that is missing, so the connection list cannot be read.

bool CInternetDlg::StartDialUp() {
  if (!App().GetServiceBool("Ras Dial", false)) {
    OnDialEvent(kRasConnected, 0);
    return true;
  }
  SK_LOG(kLogError, 0, 12151, 0L);
  EndDialog(0);
  return false;
}

void CInternetDlg::OnDialEvent(int state, int error) {
  if (error != 0) {
    // The error's text and the redial come with the dialling itself.
    if (dialling_ && redialsLeft_ == 0) dialling_ = false;
    lastFailureTick_ = platform::GetTickCount();
    if (!hungUp_) HangUp();
    return;
  }
  if (state == kRasConnected) {
    if (!dialling_ && lineInUse_) return;
    SetRowMessage(StatusRow::Status, 12442);
    StartClients();
    dialling_ = false;
    if (rasConnection_ != 0) lineInUse_ = true;
    sessionStarted_ = true;
  } else if (state == kRasDisconnected) {
    rasConnection_ = 0;
  }
}

void CInternetDlg::DialWatch() {
  if (rasConnection_ == 0 && lineInUse_ && !redialPending_) {
    closeRequested_ = true;
    dialling_ = false;
  }
}

void CInternetDlg::SessionStartedAction() {
  // Minimising the platform's dial-up monitor has no counterpart here.
}

void CInternetDlg::HangUp() {
  // Without a dial-up provider there is no line to drop; the handle is
  // gone with it.
  hungUp_ = true;
  rasConnection_ = 0;
}

void CInternetDlg::HangUpDecision() {
  if (rasConnection_ == 0) return;
  // A line this program dialled is dropped unless told to keep it; one that
  // was already up is dropped only when asked to.
  bool hangUp = existingConnection_ ? App().Disconnect() && !App().NoDisconnect() : !App().NoDisconnect();
  if (hangUp)
    HangUp();
  else
    rasConnection_ = 0;  // forgotten, so the run can end while the line stays up
}

// ---------------------------------------------------------------------------
// Reply script

void CInternetDlg::ReadReplyScript() {
  using replyscript::Command;
  std::string path = platform::FindFileNoCase(App().ServiceDir(), kScriptName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  replyscript::LineReader reader(fd);
  std::string line;
  bool error = false;
  bool ok = reader.ReadLine(line, error);
  if (error) SK_LOG(kLogError, 0, 12155);
  if (!ok || line != "Sub Script()" || error) {
    ::close(fd);
    return;
  }
  currentMail_ = nullptr;
  while (!reader.AtEnd()) {
    bool got = reader.ReadLine(line, error);
    if (error) SK_LOG(kLogError, 0, 12155);
    if (got && !line.empty()) {
      size_t pos = 0;
      Command command = replyscript::MatchCommand(line, pos);
      if (command == Command::EndSub) break;
      try {
        switch (command) {
          case Command::MailTo:
            ScriptMailTo(line, pos);
            break;
          case Command::MailCC: {
            std::string cc = replyscript::ReadStringField(line, pos);
            if (currentMail_) currentMail_->AddCC(cc);
            break;
          }
          case Command::RefreshNewsgroups: {
            std::string tag = replyscript::ReadStringField(line, pos);
            std::string file = replyscript::ReadStringField(line, pos);
            nntp_.AddGroupListCommand(tag, file);
            break;
          }
          case Command::GetMessage: {
            std::string tag = replyscript::ReadStringField(line, pos);
            std::string group = replyscript::ReadStringField(line, pos);
            std::string article = replyscript::ReadStringField(line, pos);
            std::string number = replyscript::ReadStringField(line, pos);
            std::string comment = replyscript::ReadStringField(line, pos);
            nntp_.AddGetMessageCommand(tag, group, article, number, comment);
            break;
          }
          case Command::Say: {
            std::string tag = replyscript::ReadStringField(line, pos);
            std::string groups = replyscript::ReadStringField(line, pos);
            replyscript::ReadStringField(line, pos);
            replyscript::ReadIntField(line, pos);
            std::string subject = replyscript::ReadStringField(line, pos);
            std::string file = replyscript::ReadStringField(line, pos);
            nntp_.AddPostCommand(tag, groups, subject, file, false, false);
            break;
          }
          case Command::Comment: {
            std::string tag = replyscript::ReadStringField(line, pos);
            std::string groups = replyscript::ReadStringField(line, pos);
            replyscript::ReadStringField(line, pos);
            replyscript::ReadStringField(line, pos);
            replyscript::ReadIntField(line, pos);
            std::string subject = replyscript::ReadStringField(line, pos);
            std::string file = replyscript::ReadStringField(line, pos);
            nntp_.AddPostCommand(tag, groups, subject, file, true, false);
            break;
          }
          case Command::GetWaitingMessages:
            nntp_.AddGetWaitingCommand(replyscript::ReadStringField(line, pos));
            break;
          case Command::SendMail:
            break;
          case Command::AttachFile:
            ScriptAttachFile(line, pos);
            break;
          case Command::GetGroupArticles: {
            std::string tag = replyscript::ReadStringField(line, pos);
            std::string group = replyscript::ReadStringField(line, pos);
            std::string mode = replyscript::ReadStringField(line, pos);
            nntp_.RegisterGroupMode(tag, group, mode.empty() ? '\0' : mode[0]);
            break;
          }
          case Command::CancelArticle:
            ScriptCancelArticle(line, pos);
            break;
          case Command::EndSub:
            break;
          case Command::None:
            SK_LOG(kLogError, 0, 12106, line.c_str());
            break;
        }
      } catch (const std::bad_alloc&) {
        SK_LOG(kLogError, 0, 12130);
      }
    }
    // A read error ends the reading: the same position would fail again.
    if (error) break;
  }
  ::close(fd);
}

void CInternetDlg::ScriptMailTo(const std::string& line, size_t pos) {
  std::string tag = replyscript::ReadStringField(line, pos);
  std::string recipients = replyscript::ReadStringField(line, pos);
  int flag = replyscript::ReadIntField(line, pos);
  std::string subject = replyscript::ReadStringField(line, pos);
  std::string file = replyscript::ReadStringField(line, pos);
  if (recipients.empty() || file.empty()) {
    currentMail_ = nullptr;
    return;
  }
  std::string first;
  std::string cc;
  bool hasCc = false;
  replyscript::SplitMailRecipients(recipients, first, cc, hasCc);
  COutgoingMail* mail = smtpTx_.QueueMessage(tag, first, flag, subject, file);
  if (mail && hasCc) mail->AddCC(cc);
  if (!firstMailToSeen_) {
    firstMailToSeen_ = true;
    checkTwicePending_ = App().GetServiceBool("Pop3 Check Twice", true);
  }
  currentMail_ = mail;
}

void CInternetDlg::ScriptAttachFile(const std::string& line, size_t pos) {
  AttachmentRequest request;
  request.tag = replyscript::ReadStringField(line, pos);
  request.sourcePath = replyscript::ReadStringField(line, pos);
  request.recipients = replyscript::SplitAttachRecipients(replyscript::ReadStringField(line, pos));
  request.sender = replyscript::ReadStringField(line, pos);
  request.encoding = replyscript::ReadStringField(line, pos);
  RunEncoder(request);
}

void CInternetDlg::RunEncoder(const AttachmentRequest& request) {
  // The attachment encoder (which splits, encodes and queues the sections
  // on the SMTP sender) is not built yet; the request is kept so that
  // nothing of the script is silently lost in between.
  attachments_.push_back(request);
}

void CInternetDlg::ScriptCancelArticle(const std::string& line, size_t pos) {
  std::string tag = replyscript::ReadStringField(line, pos);
  std::string groups = replyscript::ReadStringField(line, pos);
  std::string sender = replyscript::ReadStringField(line, pos);
  std::string replyTo = replyscript::ReadStringField(line, pos);
  std::string articleId = replyscript::ReadStringField(line, pos);
  std::string name;
  App().MakeTempFileName("can", name);
  int fd = platform::CreateOwnerOnly(name, O_WRONLY | O_TRUNC);
  bool ok = fd >= 0 && WriteAll(fd, replyscript::CancelArticleText(sender, replyTo, articleId));
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) SK_LOG(kLogError, 0, 12166, name.c_str());
  nntp_.AddPostCommand(tag, groups, "Cancel request", name, false, true);
}

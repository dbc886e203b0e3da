// The sender's local copies: mail the user sends to himself is filed into
// his own mail through the delivery list instead of being sent, in slices
// of the controller's copy timer.
#include "mail/smtpclnt.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/statuswnd.h"
#include "mail/smtpsend.h"
#include "platform/fileutil.h"
#include "platform/tick.h"

using namespace smtpsend;

bool CSmtpClient::StartLocalCopy(CopyMode mode) {
  if (!window_) return false;
  COutgoingMail& m = Current();
  copyMode_ = mode;
  window_->StartSenderTimer();
  SMTP_LOG(kLogInfo, 0, kMsgCopying, m.MessageFile().c_str(), emailAddress_.c_str());
  std::string path;
  int fd = -1;
  if (services_.tempFiles->CreateTempFile("smtp", path)) {
    fd = platform::CreateOwnerOnly(path, O_WRONLY | O_TRUNC);
    if (fd < 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    SMTP_LOGTEXT(kLogError, 0, "Can't create %s", path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  int source = OpenMessageFile(m.MessageFile());
  if (source < 0) {
    SMTP_LOG(kLogError, 0, kMsgCantOpenMessage, m.MessageFile().c_str());
    ::close(fd);
    ::unlink(path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  MailHeaderValues values{MailDateText(std::time(nullptr), timezone_), m.Id(), localHost_, m.FirstRecipient(),
                          m.CopyRecipients(), m.Subject()};
  std::string block = MailHeaderBlock(values, "\n");
  if (!platform::WriteAll(fd, block.data(), block.size())) {
    SMTP_LOGTEXT(kLogError, 0, "Error writing to %s", path.c_str());
    ::close(fd);
    ::close(source);
    ::unlink(path.c_str());
    window_->StopSenderTimer();
    return false;
  }
  copyFd_ = fd;
  copySourceFd_ = source;
  copyPath_ = path;
  copyInProgress_ = true;
  return true;
}

void CSmtpClient::LocalCopySlice() {
  constexpr uint32_t kCopySliceMs = 50;
  constexpr size_t kCopyPiece = 256;
  if (!copyInProgress_) return;
  uint32_t start = platform::GetTickCount();
  char piece[kCopyPiece];
  do {
    ssize_t n = platform::ReadFull(copySourceFd_, piece, sizeof piece);
    if (n < 0) {
      SMTP_LOGTEXT(kLogError, 0, "Error reading from %s", Current().MessageFile().c_str());
      FinishLocalCopy(false);
      return;
    }
    if (n == 0) {
      FinishLocalCopy(true);
      return;
    }
    size_t keep = DropCarriageReturns(piece, static_cast<size_t>(n));
    if (!platform::WriteAll(copyFd_, piece, keep)) {
      SMTP_LOGTEXT(kLogError, 0, "Error writing to %s", copyPath_.c_str());
      FinishLocalCopy(false);
      return;
    }
  } while (platform::GetTickCount() - start < kCopySliceMs);
}

void CSmtpClient::FinishLocalCopy(bool ok) {
  CloseFd(copySourceFd_);
  if (::close(copyFd_) != 0 && ok) {
    SMTP_LOGTEXT(kLogError, 0, "Error writing to %s", copyPath_.c_str());
    ok = false;
  }
  copyFd_ = -1;
  copyInProgress_ = false;
  if (window_) window_->StopSenderTimer();
  if (ok) {
    if (!results_->AddDelivery(copyPath_, selfAddress_)) SMTP_LOG(kLogError, 0, kMsgOutOfMemory);
  } else {
    // The user's own copy did not get through: the message has not reached
    // all its recipients.
    ::unlink(copyPath_.c_str());
    Current().SetFailed();
  }
  if (stopping_) return;
  // Where the copy began: between two connections, or inside a transaction
  // that is still there.
  if (copyMode_ == CopyMode::BetweenConnections || !attemptLive_) {
    Next();
    return;
  }
  RcptAccepted();
}

void CSmtpClient::AbandonLocalCopy() {
  CloseFd(copySourceFd_);
  CloseFd(copyFd_);
  ::unlink(copyPath_.c_str());
  copyInProgress_ = false;
  if (window_) window_->StopSenderTimer();
}

#include "news/nntpglst.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/timetext.h"

namespace {

constexpr uint32_t kProgressMs = 1000;

}  // namespace

// ---------------------------------------------------------------------------
// LIST lines

void nntp::ListLineReader::Reset() { state_ = State::kLineStart; }

void nntp::ListLineReader::Take(std::string_view piece, std::string& out, bool* end) {
  *end = false;
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    switch (state_) {
      case State::kDot:
        if (c == '\r') {
          state_ = State::kDotCr;
          continue;
        }
        // A line that only begins with ".": text after all.
        out += '.';
        state_ = State::kMidLine;
        break;
      case State::kDotCr:
        if (c == '\n') {
          state_ = State::kLineStart;
          *end = true;
          return;
        }
        out += ".\r";
        state_ = State::kMidLine;
        break;
      case State::kLineStart:
        if (c == '.') {
          state_ = State::kDot;
          continue;
        }
        break;
      case State::kAfterCr:
        if (c == '\n') {
          out += c;
          state_ = State::kLineStart;
          continue;
        }
        state_ = State::kMidLine;
        break;
      case State::kMidLine:
        break;
    }
    out += c;
    state_ = c == '\r' ? State::kAfterCr : State::kMidLine;
  }
}

// ---------------------------------------------------------------------------
// The command

CNntpGroupListCommand::CNntpGroupListCommand(std::string tag, std::string targetPath,
                                             const std::string& messageBase)
    : CNntpCommand(std::move(tag)), targetPath_(std::move(targetPath)), tempPath_(messageBase + "allgroup.tmp") {}

CNntpGroupListCommand::~CNntpGroupListCommand() {
  // A transfer that never ended leaves its temporary file behind and the
  // target as it was.
  if (file_) std::fclose(file_);
}

int CNntpGroupListCommand::Start() {
  CNntpClient& session = Session();
  session.SwitchLogging(LoggingName());
  if (file_) std::fclose(file_);
  // Made anew (an old one is truncated), owner-only, never through a link.
  file_ = platform::FopenOwnerOnly(tempPath_, "w");
  if (!file_) {
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't open %s", tempPath_.c_str());
    session.NoteFailed();
    return 0;
  }
  writeFailed_ = false;
  reader_.Reset();
  session.SendCommandLine("LIST");
  session.RequestReply(nntp::kStepListFirst);
  return 1;
}

void CNntpGroupListCommand::OnResponseLine(char* line, int length, uint32_t step) {
  CNntpClient& session = Session();
  if (step == nntp::kStepListLine) {
    ListLine(line, length);
    return;
  }
  if (step != nntp::kStepListFirst) return;
  if (line[0] != '2') {
    // No list follows an error reply: waiting for list lines would hold the
    // session until the time-out ends every command after this one.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get newsgroup list, %s",
                  nntp::ReplyText({line, static_cast<size_t>(length)}).c_str());
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(tempPath_.c_str());
    session.NoteFailed();
    session.NextCommand();
    return;
  }
  session.SetStatusText("Updating newsgroup list, 0 bytes");
  progressTime_ = platform::GetTickCount() - kProgressMs;
  bytes_ = 0;
  session.RequestReply(nntp::kStepListLine);
}

void CNntpGroupListCommand::ListLine(char* line, int length) {
  CNntpClient& session = Session();
  uint32_t now = platform::GetTickCount();
  if (now - progressTime_ > kProgressMs) {
    progressTime_ = now;
    session.SetStatusText("Updating newsgroup list, %ld bytes", bytes_);
  }
  bool end = false;
  pending_.clear();
  reader_.Take(std::string_view(line, static_cast<size_t>(length)), pending_, &end);
  if (!pending_.empty() && !writeFailed_ && std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size()) {
    // The rest is still read, so that the next reply is not taken from the
    // middle of the list; the target stays as it was.
    writeFailed_ = true;
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error writing to %s", tempPath_.c_str());
  }
  bytes_ += static_cast<long>(pending_.size());
  if (end) {
    Complete();
    return;
  }
  session.RequestReply(nntp::kStepListLine);
}

void CNntpGroupListCommand::Complete() {
  CNntpClient& session = Session();
  bool ok = std::fclose(file_) == 0 && !writeFailed_;
  file_ = nullptr;
  if (!ok) {
    if (!writeFailed_) SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error writing to %s", tempPath_.c_str());
    ::unlink(tempPath_.c_str());
    session.NoteFailed();
    session.NextCommand();
    return;
  }
  // rename replaces the target in one step: a reader never finds it missing
  // or half written.
  bool renamed = std::rename(tempPath_.c_str(), targetPath_.c_str()) == 0;
  if (!renamed) {
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't rename %s to %s", tempPath_.c_str(), targetPath_.c_str());
    session.NoteFailed();
  }
  session.SetStatusText("Updated newsgroup list");
  if (renamed) {
    SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Updated newsgroups list");
    session.RunResults().WriteSuccess(nullptr, Tag());
    session.Settings().WriteServiceString("Newsgroups File", targetPath_);
    session.Settings().WriteServiceString("Newsgroups updated",
                                          platform::FormatLocalTime("%y%m%d %H%M%S", std::time(nullptr)));
  }
  session.NextCommand();
}

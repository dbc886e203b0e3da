#include "news/nntppost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/msgid.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/timetext.h"

namespace {

constexpr uint32_t kProgressMs = 1000;

}  // namespace

// ---------------------------------------------------------------------------
// The composed header

std::vector<std::string> nntp::PostHeaderLines(const PostHeaderValues& v) {
  std::vector<std::string> lines;
  lines.reserve(9);
  lines.push_back("Date: " + v.date);
  lines.push_back("Newsgroups: " + v.newsgroups);
  lines.emplace_back("Mime-Version: 1.0");
  lines.emplace_back("Content-Type: text/plain; charset=iso-8859-1");
  lines.emplace_back("Content-Transfer-Encoding: 8bit");
  lines.emplace_back(kNewsreaderLine);
  if (!v.organization.empty()) lines.push_back("Organization: " + v.organization);
  lines.push_back(MessageIdLine(MessageIdPair{v.idNumber, v.idTick}, v.host));
  lines.push_back("Subject: " + v.subject);
  return lines;
}

// ---------------------------------------------------------------------------
// The command

CNntpPostCommand::CNntpPostCommand(std::string tag, std::string newsgroups, std::string subject,
                                   std::string file, bool isReply, bool isCancel)
    : CNntpCommand(std::move(tag)),
      newsgroups_(std::move(newsgroups)),
      subject_(std::move(subject)),
      filePath_(std::move(file)),
      isReply_(isReply),
      isCancel_(isCancel) {}

CNntpPostCommand::~CNntpPostCommand() { CloseFile(); }

void CNntpPostCommand::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int CNntpPostCommand::Start() {
  CNntpClient& session = Session();
  session.SwitchLogging(LoggingName());
  // A regular file only, never reached through a link: a FIFO in its place
  // must not hold the session.
  fd_ = platform::OpenRegularFile(filePath_, O_NOFOLLOW);
  if (fd_ < 0) {
    // The action stays undone for a later run.
    session.NoteFailed();
    return 0;
  }
  session.SendCommandLine("POST");
  if (isReply_)
    session.SetStatusText("Posting reply %d", session.NextReplyNumber());
  else if (isCancel_)
    session.SetStatusText("Posting cancel request %d", session.NextCancelNumber());
  else
    session.SetStatusText("Posting article");
  session.RequestReply(nntp::kStepPostReply);
  return 1;
}

void CNntpPostCommand::OnResponseLine(char* line, int length, uint32_t step) {
  CNntpClient& session = Session();
  if (step == nntp::kStepPostReply) {
    if (nntp::ReplyClass({line, static_cast<size_t>(length)}) == 3) {
      SendArticle();
      return;
    }
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't post, %s", newsgroups_.c_str());
    CloseFile();
    session.NoteFailed();
    session.NextCommand();
    return;
  }
  if (step != nntp::kStepPostResult) return;
  CloseFile();
  std::string reply = nntp::ReplyText({line, static_cast<size_t>(length)});
  if (nntp::ReplyClass({line, static_cast<size_t>(length)}) == 2) {
    session.RunResults().WriteSuccess(&filePath_, Tag());
    session.SetStatusText("Posted OK");
    SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Post reply %s", reply.c_str());
  } else {
    // The file stays for a later run.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Posting failed, %s", reply.c_str());
    session.NoteFailed();
  }
  session.NextCommand();
}

void CNntpPostCommand::SendArticle() {
  CNntpClient& session = Session();
  nntp::PostHeaderValues values;
  values.date = MailDateText(std::time(nullptr), session.TimeZone());
  values.newsgroups = newsgroups_;
  values.organization = session.Organization();
  MessageIdPair id = TakeMessageIdPair(session.Settings(), platform::GetTickCount());
  values.idNumber = id.number;
  values.idTick = id.tick;
  values.host = session.HostName();
  values.subject = subject_;
  // The header, the file's pieces and the end go out in one batch.
  session.BeginSendBatch();
  for (const std::string& header : nntp::PostHeaderLines(values)) session.SendCommandLine(header);
  bytesSent_ = 0;
  progressTime_ = platform::GetTickCount() - kProgressMs;
  SendNextPiece();
}

void CNntpPostCommand::OnDataSent(const char* buffer, int bytes, uint32_t step) {
  if (step != nntp::kStepPostData) return;
  bytesSent_ += bytes;
  uint32_t now = platform::GetTickCount();
  if (now - progressTime_ > kProgressMs) {
    progressTime_ = now;
    Session().SetStatusText("Sending article, %ld bytes", bytesSent_);
  }
  SendNextPiece();
}

void CNntpPostCommand::SendNextPiece() {
  CNntpClient& session = Session();
  // The next piece is read only once the one before has been handed on, so
  // memory does not grow with the article.
  ssize_t n = fd_ >= 0 ? platform::ReadFull(fd_, session.DataBuffer(), nntp::kDataBufferSize) : 0;
  if (n < 0) {
    // Ending the article now would publish it cut short, and the success
    // that follows would delete the only copy: the connection is dropped
    // instead, so the server discards what it has, and the file stays for
    // a later run.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error reading %s", filePath_.c_str());
    CloseFile();
    session.SetStatusText("!Err - can't read article");
    session.NoteFailed();
    session.Close();
    return;
  }
  if (n > 0) {
    session.SendData(session.DataBuffer(), static_cast<int>(n), nntp::kStepPostData);
    return;
  }
  // The file ends without a line end: the terminator begins with one.
  session.SendLine("\r\n.", dialogue::kForCommand);
  session.EndSendBatch();
  session.RequestReply(nntp::kStepPostResult);
}

#include "news/nntpgwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "news/nntpglst.h"
#include "platform/tick.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

// The forum file and the batch reach the disk itself at the end of every
// group and at least this often in between.
constexpr uint32_t kSyncIntervalMs = 2000;
// Body bytes held before they are written.
constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kForumReadLimit = 255;
constexpr size_t kNumberDigits = 10;
constexpr char kNewsgroups[] = "Newsgroups: ";
// `Nntp Max Article Size`, as article retrieval has it.
constexpr int kDefaultArticleKb = 16384;
// Error replies that may stand before a GROUP reply: one per earlier
// cancel request at most, so a server that sends more is not answering.
constexpr int kStrayLimit = 64;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool SameGroupName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A server's line for the log: without its line end, NUL bytes shown.
std::string LoggedReply(std::string_view line) {
  std::string text = nntp::ReplyText(line);
  for (char& c : text)
    if (c == '\0') c = '?';
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The command

CNntpGetWaitingCommand::CNntpGetWaitingCommand(std::string tag, const ISettings& settings)
    : CNntpCommand(std::move(tag)),
      forumFile_(settings.GetServiceString("Forum File", "")),
      newMessageLimit_(settings.GetServiceInt("New Message Limit", 50)),
      filterCrossPosts_(settings.GetServiceBool("Filter Cross Posts", true)),
      articleLimit_(nntp::KilobyteSetting(settings, "Nntp Max Article Size", kDefaultArticleKb)) {}

CNntpGetWaitingCommand::~CNntpGetWaitingCommand() { CloseForum(); }

void CNntpGetWaitingCommand::CloseForum() {
  if (forum_ < 0) return;
  if (dirty_) ::fdatasync(forum_);
  ::close(forum_);
  forum_ = -1;
  dirty_ = false;
}

int CNntpGetWaitingCommand::Start() {
  CNntpClient& session = Session();
  session.SwitchLogging(LoggingName());
  if (forumFile_.empty()) {
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "No forum file defined in ini file");
    return 0;
  }
  // The reader writes the forum file; it is only ever updated here.
  forum_ = ::open(forumFile_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (forum_ < 0) {
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't open %s", forumFile_.c_str());
    return 0;
  }
  readPosition_ = 0;
  syncTime_ = platform::GetTickCount();
  int started = NextGroup();
  if (!started) CloseForum();
  return started;
}

int CNntpGetWaitingCommand::NextGroup() {
  CNntpClient& session = Session();
  for (;;) {
    headerCount_ = 0;
    wholeCount_ = 0;
    replies_.clear();
    window_.clear();
    char buffer[kForumReadLimit + 1];
    ssize_t got = ::pread(forum_, buffer, kForumReadLimit, readPosition_);
    if (got < 0) {
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error reading from %s", forumFile_.c_str());
      session.NoteFailed();
      return 0;
    }
    if (got == 0) return 0;
    buffer[got] = '\0';
    std::string_view text(buffer, static_cast<size_t>(got));
    nntp::ForumLine line = nntp::ParseForumLine(text);
    if (line.kind == nntp::ForumLine::kNoGroup) {
      readPosition_ += got;
      continue;
    }
    if (line.kind == nntp::ForumLine::kMalformed) {
      // The line itself, without what the previous line's end left before it.
      size_t from = 0;
      while (from < line.lineEnd && !IsLetter(buffer[from])) ++from;
      std::string shown(text.substr(from, line.lineEnd - from));
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error processing line %s from %s", shown.c_str(),
                    forumFile_.c_str());
      // Its group is not collected and its number not touched; the other
      // groups are no less wanted.
      session.NoteFailed();
      readPosition_ = LineEndFrom(readPosition_ + static_cast<off_t>(line.lineEnd));
      if (readPosition_ < 0) return 0;
      continue;
    }
    numberPosition_ = readPosition_ + static_cast<off_t>(line.numberOffset);
    storedNumber_ = line.number;
    // The next line is read from the end of this one's text, whatever
    // becomes of this group.
    readPosition_ = LineEndFrom(readPosition_ + static_cast<off_t>(line.textEnd));
    if (readPosition_ < 0) return 0;
    group_ = line.group;
    mode_ = session.GroupMode(group_);
    if (mode_ != 'h' && mode_ != 'f') continue;
    strays_ = 0;
    SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Selecting %s", group_.c_str());
    session.SetStatusText("Selecting %s", group_.c_str());
    if (!session.SendCommandLine("GROUP " + group_) || !session.RequestReply(nntp::kStepGroupReply)) {
      SK_LOG_TO(session.Log(), kLogError, 0, kMsgOutOfMemory);
      return 0;
    }
    return 1;
  }
}

off_t CNntpGetWaitingCommand::LineEndFrom(off_t pos) {
  char chunk[4096];
  for (;;) {
    ssize_t got = ::pread(forum_, chunk, sizeof chunk, pos);
    if (got < 0) {
      SK_LOGTEXT_TO(Session().Log(), kLogError, 0, "Error reading from %s", forumFile_.c_str());
      Session().NoteFailed();
      return -1;
    }
    if (got == 0) return pos;
    for (ssize_t i = 0; i < got; ++i)
      if (chunk[i] == '\r' || chunk[i] == '\n') return pos + i;
    pos += got;
  }
}

void CNntpGetWaitingCommand::OnResponseLine(char* line, int length, uint32_t step) {
  switch (step) {
    case nntp::kStepGroupReply:
      OnGroupReply(line, length);
      break;
    case nntp::kStepHeadReply:
      OnHeadReply(line, length);
      break;
    case nntp::kStepHeaderLine:
      OnHeaderLine(line, length);
      break;
    case nntp::kStepBodyReply:
      OnBodyReply(line, length);
      break;
    case nntp::kStepBodyLine:
      OnBodyLine(line, length);
      break;
    default:
      break;
  }
}

void CNntpGetWaitingCommand::OnGroupReply(const char* line, int length) {
  CNntpClient& session = Session();
  std::string_view reply(line, static_cast<size_t>(length));
  if (!nntp::IsStatusLine(reply)) {
    OutOfStep("GROUP " + group_, reply);
    return;
  }
  int code = 0;
  nntp::GroupReply parsed;
  if (session.ParseGroupResponse(line, &code, &parsed)) {
    // A 211 for another group answers something else: a list that came
    // with an earlier reply, or a reply the server sent twice.
    if (!SameGroupName(parsed.group, group_)) {
      OutOfStep("GROUP " + group_, reply);
      return;
    }
    session.SetStatusText("%s selected", group_.c_str());
    if (!session.OpenNewsScratchpad()) {
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't open %s", session.NewsScratchpadName().c_str());
      session.NoteFailed();
      session.NextCommand();
      return;
    }
    broken_ = false;
    settledNumber_ = storedNumber_;
    killfileActive_ = session.Killfile().SelectGroup(group_);
    if (!StartHeaders()) GroupFinished();
    return;
  }
  std::string text = LoggedReply(reply);
  if (code == 211) {
    // Numbers that cannot be asked for, or not written back in ten places:
    // nothing of the group is taken and its number stays as it is.
    if (parsed.fault == nntp::GroupReply::kPastTenDigits)
      SK_LOGTEXT_TO(session.Log(), kLogError, 0,
                    "Can't get waiting messages from %s, article numbers past 9999999999 are not collected: %s",
                    group_.c_str(), text.c_str());
    else
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get waiting messages from %s, unusable GROUP reply: %s",
                    group_.c_str(), text.c_str());
    session.SetStatusText("%s, %s", group_.c_str(), text.c_str());
    session.NoteFailed();
    if (!NextGroup()) session.NextCommand();
    return;
  }
  if (code >= 500) {
    if (++strays_ > kStrayLimit) {
      OutOfStep("GROUP " + group_, reply);
      return;
    }
    // Left over from an earlier command (a cancel request that failed):
    // the GROUP reply is the next line.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Cancel request failed, %s", text.c_str());
    session.RequestReply(nntp::kStepGroupReply);
    return;
  }
  if (code < 400) {
    // GROUP has no other answer: this line answers something else.
    OutOfStep("GROUP " + group_, reply);
    return;
  }
  session.SetStatusText("%s, %s", group_.c_str(), text.c_str());
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get waiting messages from %s, %s", group_.c_str(), text.c_str());
  if (!NextGroup()) session.NextCommand();
}

void CNntpGetWaitingCommand::OutOfStep(const std::string& command, std::string_view reply) {
  CNntpClient& session = Session();
  std::string text = LoggedReply(reply);
  if (!reply.empty() && reply.back() != '\n') text += "...";
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "The reply to %s does not answer it, connection closed: %s",
                command.c_str(), text.c_str());
  session.SetStatusText("!Err - %s: reply out of step", group_.c_str());
  session.NoteFailed();
  // What has settled stays: the scratchpad is handed over and the forum
  // file keeps the numbers written so far.
  session.Close();
}

bool CNntpGetWaitingCommand::CheckArticleReply(const char* command, int positive, const char* line, int length) {
  std::string_view reply(line, static_cast<size_t>(length));
  const lineproto::Reply judged = lineproto::ClassifyReply(reply);
  long number = 0;
  bool ok = nntp::IsStatusLine(reply) &&
            (judged.Class() == 4 || judged.Class() == 5 ||
             (judged.code == positive && nntp::ReplyArticleNumber(reply, number) &&
              number == replies_.front()->number));
  if (!ok) OutOfStep(std::string(command) + " " + std::to_string(replies_.front()->number), reply);
  return ok;
}

bool CNntpGetWaitingCommand::CountArticleBytes(Request& request, int length) {
  request.received += length < 0 ? 0 : length;
  if (!request.dropped && request.received > articleLimit_) DropArticle(request);
  return request.dropped;
}

void CNntpGetWaitingCommand::DropArticle(Request& request) {
  CNntpClient& session = Session();
  SK_LOGTEXT_TO(session.Log(), kLogError, 0,
                "Article %ld from %s is larger than %lld KB (Nntp Max Article Size), left out", request.number,
                group_.c_str(), static_cast<long long>(articleLimit_ / 1024));
  session.SetStatusText("%s, article %ld too large", group_.c_str(), request.number);
  request.dropped = true;
  request.holdsEntry = false;
  std::string().swap(request.header);
  std::string().swap(partialLine_);
  // Its entry may be on its way into the batch: the batch ends again with
  // the last whole article.
  if (request.bodyAsked) {
    std::string().swap(body_);
    if (!broken_ && !session.DiscardNewsScratchpadTail()) WriteFailed();
  }
  session.NoteFailed();
}

uint64_t CNntpGetWaitingCommand::HeldHeaderBytes() const {
  uint64_t held = 0;
  for (const auto& request : window_) held += request->header.size();
  return held;
}

void CNntpGetWaitingCommand::DropHeldArticle(Request& request) {
  CNntpClient& session = Session();
  SK_LOGTEXT_TO(session.Log(), kLogError, 0,
                "Article %ld from %s left out: with the headers waiting before it, more than %lld KB",
                request.number, group_.c_str(), static_cast<long long>(2 * articleLimit_ / 1024));
  session.SetStatusText("%s, article %ld left out", group_.c_str(), request.number);
  request.dropped = true;
  std::string().swap(request.header);
  std::string().swap(partialLine_);
  session.NoteFailed();
}

void CNntpGetWaitingCommand::ReadOnPastTheLimit(Request& request, bool end, uint32_t step) {
  if (end) {
    request.done = true;
    ArticleDone();
  } else if (request.received > 2 * articleLimit_) {
    EndEndlessArticle(request);
  } else {
    Session().RequestReply(step);
  }
}

void CNntpGetWaitingCommand::EndEndlessArticle(Request& request) {
  CNntpClient& session = Session();
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Article %ld did not end within %lld KB: connection closed",
                request.number, static_cast<long long>(2 * articleLimit_ / 1024));
  session.SetStatusText("!Err - article too large");
  // Left out like any article over the limit: once the articles before it
  // have settled, the forum file goes past it, so the next run does not
  // stumble over it again.
  request.done = true;
  replies_.pop_front();
  Settle();
  session.Close();
}

int CNntpGetWaitingCommand::StartHeaders() {
  CNntpClient& session = Session();
  long first = session.GroupFirst();
  long last = session.GroupLast();
  nextToAsk_ = nntp::FirstToAsk(storedNumber_, first, last, newMessageLimit_);
  if (nextToAsk_ > last) return 0;
  if (!TopUp() || !RequestFront()) {
    // Nothing may count as collected now.
    broken_ = true;
    return 0;
  }
  return 1;
}

bool CNntpGetWaitingCommand::TopUp() {
  CNntpClient& session = Session();
  bool ok = true;
  session.BeginSendBatch();
  while (ok && replies_.size() < nntp::kHeadsAhead && nextToAsk_ <= session.GroupLast()) {
    auto request = std::make_unique<Request>();
    request->number = nextToAsk_;
    ok = session.SendCommandLine("HEAD " + std::to_string(nextToAsk_));
    if (!ok) break;
    replies_.push_back(request.get());
    window_.push_back(std::move(request));
    ++nextToAsk_;
  }
  session.EndSendBatch();
  if (!ok) SK_LOG_TO(session.Log(), kLogError, 0, kMsgOutOfMemory);
  return ok;
}

bool CNntpGetWaitingCommand::RequestFront() {
  return Session().RequestReply(replies_.front()->bodyAsked ? nntp::kStepBodyReply : nntp::kStepHeadReply);
}

void CNntpGetWaitingCommand::ShowCounts() {
  Session().SetStatusText("%s, hdrs %d full %d", group_.c_str(), headerCount_, wholeCount_);
}

void CNntpGetWaitingCommand::OnHeadReply(const char* line, int length) {
  CNntpClient& session = Session();
  if (!CheckArticleReply("HEAD", 221, line, length)) return;
  Request& request = *replies_.front();
  request.received = length;
  if (nntp::ReplyClass({line, static_cast<size_t>(length)}) != 2) {
    // No such article: it counts as dealt with.
    replies_.front()->done = true;
    ArticleDone();
    return;
  }
  duplicate_ = false;
  std::string_view id;
  if (filterCrossPosts_ && nntp::ReplyMessageId(std::string_view(line, static_cast<size_t>(length)), id)) {
    std::string key(id);
    if (seenIds_.count(key)) {
      SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Filtered article <%s>", key.c_str());
      duplicate_ = true;
    } else {
      seenIds_.insert(std::move(key));
    }
  }
  if (killfileActive_) session.Killfile().BeginArticle(group_);
  ++headerCount_;
  ShowCounts();
  decoder_.Reset();
  partialLine_.clear();
  session.RequestReply(nntp::kStepHeaderLine);
}

void CNntpGetWaitingCommand::OnHeaderLine(char* line, int length) {
  Request& request = *replies_.front();
  bool end = false;
  std::string_view bytes = decoder_.Decode(line, static_cast<size_t>(length), &end);
  if (CountArticleBytes(request, length)) {
    ReadOnPastTheLimit(request, end, nntp::kStepHeaderLine);
    return;
  }
  // A header line longer than a reply buffer comes in pieces: it is judged
  // and rewritten whole. Only the new bytes are searched for its end, so
  // a long line costs its length once, not once per piece.
  size_t searchFrom = partialLine_.size();
  partialLine_.append(bytes);
  size_t from = 0;
  for (size_t lf; (lf = partialLine_.find('\n', searchFrom)) != std::string::npos; from = searchFrom = lf + 1)
    HeaderLine(std::string_view(partialLine_).substr(from, lf + 1 - from));
  partialLine_.erase(0, from);
  if (HeldHeaderBytes() + partialLine_.size() > static_cast<uint64_t>(2 * articleLimit_)) {
    DropHeldArticle(request);
    if (end) {
      request.done = true;
      ArticleDone();
    } else {
      Session().RequestReply(nntp::kStepHeaderLine);
    }
    return;
  }
  if (!end) {
    Session().RequestReply(nntp::kStepHeaderLine);
    return;
  }
  if (!partialLine_.empty()) {
    partialLine_ += '\n';
    HeaderLine(partialLine_);
    partialLine_.clear();
  }
  HeadersDone();
}

void CNntpGetWaitingCommand::HeaderLine(std::string_view line) {
  Request& request = *replies_.front();
  std::string_view text = line.substr(0, line.size() - 1);
  if (killfileActive_) Session().Killfile().CheckHeader(group_, text);
  if (text.substr(0, sizeof kNewsgroups - 1) == kNewsgroups) {
    request.header += kNewsgroups;
    request.header += nntp::RewriteNewsgroups(group_, text.substr(sizeof kNewsgroups - 1));
    request.header += '\n';
  } else {
    request.header += line;
  }
}

void CNntpGetWaitingCommand::HeadersDone() {
  Request& request = *replies_.front();
  int verdict = killfile::kNoDecision;
  if (killfileActive_ && !duplicate_) verdict = Session().Killfile().Decide(group_);
  if (verdict < killfile::kKeep || verdict > killfile::kNoDecision) verdict = killfile::kNoDecision;
  if (duplicate_ || verdict == killfile::kKill) {
    request.header.clear();
  } else if (verdict == killfile::kKeep || (verdict == killfile::kNoDecision && mode_ == 'f')) {
    request.header += '\n';
    AskBody();
    return;
  } else {
    // Headers only: written once every article before it has settled.
    request.holdsEntry = true;
  }
  request.done = true;
  ArticleDone();
}

void CNntpGetWaitingCommand::AskBody() {
  CNntpClient& session = Session();
  Request* request = replies_.front();
  replies_.pop_front();
  request->bodyAsked = true;
  replies_.push_back(request);
  if (!session.SendCommandLine("BODY " + std::to_string(request->number))) {
    SK_LOG_TO(session.Log(), kLogError, 0, kMsgOutOfMemory);
    // Never asked: it goes by without a body.
    replies_.pop_back();
    request->done = true;
    replies_.push_front(request);
    ArticleDone();
    return;
  }
  RequestFront();
}

void CNntpGetWaitingCommand::OnBodyReply(const char* line, int length) {
  CNntpClient& session = Session();
  if (!CheckArticleReply("BODY", 222, line, length)) return;
  Request& request = *replies_.front();
  request.received += length;
  if (nntp::ReplyClass({line, static_cast<size_t>(length)}) != 2) {
    request.done = true;
    ArticleDone();
    return;
  }
  // Replies come in number order for the articles that have bodies, so
  // every article before this one has settled: its entry goes straight
  // into the batch.
  if (!broken_) {
    entryStart_ = session.NewsScratchpadPosition();
    if (entryStart_ < 0) {
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get file position");
      WriteFailed();
    } else if (Write(nntp::RnewsWholeCountLine(0))) {
      Write(request.header);
    }
  }
  entryLength_ = static_cast<long>(request.header.size());
  // On disk now: the memory goes back.
  std::string().swap(request.header);
  body_.clear();
  ++wholeCount_;
  ShowCounts();
  decoder_.Reset();
  session.RequestReply(nntp::kStepBodyLine);
}

void CNntpGetWaitingCommand::OnBodyLine(char* line, int length) {
  CNntpClient& session = Session();
  Request& request = *replies_.front();
  bool end = false;
  std::string_view bytes = decoder_.Decode(line, static_cast<size_t>(length), &end);
  if (CountArticleBytes(request, length)) {
    ReadOnPastTheLimit(request, end, nntp::kStepBodyLine);
    return;
  }
  if (!end) {
    body_.append(bytes);
    entryLength_ += static_cast<long>(bytes.size());
    if (body_.size() >= kBodyChunk) FlushBody();
    session.RequestReply(nntp::kStepBodyLine);
    return;
  }
  if (FlushBody()) {
    if (session.PatchNewsScratchpadCount(entryStart_, entryLength_)) {
      session.CommitNewsScratchpad();
    } else {
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't update message size");
      WriteFailed();
    }
  }
  replies_.front()->done = true;
  ArticleDone();
}

bool CNntpGetWaitingCommand::FlushBody() {
  bool ok = Write(body_);
  body_.clear();
  return ok;
}

bool CNntpGetWaitingCommand::Write(const char* data, size_t length) {
  if (broken_) return false;
  if (length == 0) return true;
  if (Session().WriteNewsScratchpad(data, length)) return true;
  WriteFailed();
  return false;
}

void CNntpGetWaitingCommand::WriteFailed() {
  CNntpClient& session = Session();
  if (broken_) return;
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error writing to %s", session.NewsScratchpadName().c_str());
  session.NoteFailed();
  broken_ = true;
}

void CNntpGetWaitingCommand::ArticleDone() {
  replies_.pop_front();
  Settle();
  // Once the batch is broken nothing more is asked; what is in flight is
  // still read, so the next command gets its own replies.
  if (!broken_ && !TopUp()) broken_ = true;
  if (!replies_.empty()) {
    RequestFront();
    return;
  }
  GroupFinished();
}

void CNntpGetWaitingCommand::Settle() {
  CNntpClient& session = Session();
  while (!window_.empty() && window_.front()->done) {
    Request& request = *window_.front();
    if (!broken_ && request.holdsEntry) {
      if (Write(nntp::RnewsHeaderCountLine(static_cast<long>(request.header.size()))) && Write(request.header))
        session.CommitNewsScratchpad();
    }
    if (!broken_ && !WriteBackNumber(request.number)) broken_ = true;
    window_.pop_front();
  }
  SyncWhenDue();
}

bool CNntpGetWaitingCommand::WriteBackNumber(long number) {
  char digits[32];
  int n = std::snprintf(digits, sizeof digits, "%010ld", number);
  if (n != static_cast<int>(kNumberDigits) ||
      ::pwrite(forum_, digits, kNumberDigits, numberPosition_) != static_cast<ssize_t>(kNumberDigits)) {
    SK_LOGTEXT_TO(Session().Log(), kLogError, 0, "Error updating %s", forumFile_.c_str());
    Session().NoteFailed();
    return false;
  }
  settledNumber_ = number;
  dirty_ = true;
  return true;
}

void CNntpGetWaitingCommand::Sync() {
  if (!dirty_) return;
  Session().SyncNewsScratchpad();
  ::fdatasync(forum_);
  dirty_ = false;
  syncTime_ = platform::GetTickCount();
}

void CNntpGetWaitingCommand::SyncWhenDue() {
  if (dirty_ && platform::GetTickCount() - syncTime_ >= kSyncIntervalMs) Sync();
}

void CNntpGetWaitingCommand::OnTick() {
  if (forum_ >= 0) SyncWhenDue();
}

void CNntpGetWaitingCommand::GroupFinished() {
  CNntpClient& session = Session();
  // Every article asked for has settled, so this is the group's last
  // number; when nothing was new it also lowers a number beyond it.
  bool ok = !broken_ && WriteBackNumber(session.GroupLast());
  Sync();
  session.CloseNewsScratchpad();
  window_.clear();
  if (!ok) {
    session.NextCommand();
    return;
  }
  if (!NextGroup()) session.NextCommand();
}

void CNntpGetWaitingCommand::OnConnectionClosed() {
  // The session has handed over what was committed; the forum file holds
  // the number of the last article settled in it.
  replies_.clear();
  window_.clear();
  CloseForum();
}

void CNntpGetWaitingCommand::Finish() {
  CloseForum();
  CNntpClient& session = Session();
  session.RunResults().WriteSuccess(nullptr, Tag());
  for (const CGroupMode& mode : session.GroupModes()) session.RunResults().WriteSuccess(nullptr, mode.tag);
}

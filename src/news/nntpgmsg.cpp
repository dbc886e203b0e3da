#include "news/nntpgmsg.h"

#include <unistd.h>

#include <cstring>

#include "news/nntpglst.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/timetext.h"
#include "resources/msgids.h"

namespace {

constexpr uint32_t kProgressMs = 1000;
constexpr uint32_t kImportArticleScratchpad = 0x20408;
// Up to this many requests go out before the first reply is read.
constexpr size_t kRequestsAhead = 20;
constexpr size_t kNameLimit = 255;
// `Nntp Max Article Size`, as waiting-article collection has it.
constexpr int kDefaultArticleKb = 16384;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A run of digits from p, as a number that stops growing past any
// meaningful date field.
int ReadDigits(std::string_view s, size_t& p) {
  long value = 0;
  while (p < s.size() && IsDigit(s[p])) {
    if (value < 100000000) value = value * 10 + (s[p] - '0');
    ++p;
  }
  return static_cast<int>(value);
}

// One "%d" of a scan: blanks, a sign, at least one digit.
bool ScanInt(std::string_view s, size_t& p, int& value) {
  while (p < s.size() && IsSpace(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) {
    negative = s[p] == '-';
    ++p;
  }
  if (p >= s.size() || !IsDigit(s[p])) return false;
  value = ReadDigits(s, p);
  if (negative) value = -value;
  return true;
}

bool Literal(std::string_view s, size_t& p, char c) {
  if (p < s.size() && s[p] == c) {
    ++p;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sender and date rules

std::string nntp::ArticleSender(std::string_view value) {
  // A header value ends with its line.
  value = value.substr(0, value.find_first_of("\r\n"));
  std::string name;
  const size_t angle = value.find('<');
  if (angle != std::string_view::npos) {
    // "A N Other <a@b>": the name before the address.
    size_t end = angle;
    if (end > 0 && value[end - 1] == ' ') --end;
    for (size_t i = 0; i < end && name.size() < kNameLimit; ++i) name += value[i] == ' ' ? '_' : value[i];
  } else if (size_t blank = value.find(' '); blank != std::string_view::npos) {
    // "a@b (A N Other)": the name after the address, its parenthesis
    // skipped.
    for (size_t i = blank + 2; i < value.size() && name.size() < kNameLimit; ++i) {
      char c = value[i];
      if (c == ')' || c == '"') break;
      if (c == '(') continue;
      name += c == ' ' ? '_' : c;
    }
  }
  if (!name.empty()) return name;
  // No name: the address.
  size_t i = angle != std::string_view::npos ? angle + 1 : 0;
  for (; i < value.size() && name.size() < kNameLimit; ++i) {
    char c = value[i];
    if (c == ' ' || c == ',' || (angle != std::string_view::npos && c == '>')) break;
    name += c;
  }
  return name;
}

time_t nntp::ArticleDate(std::string_view s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t p = 0;
  while (p < s.size() && !IsDigit(s[p])) ++p;
  if (p >= s.size()) return 0;
  int day = ReadDigits(s, p);
  if (day == 0) return 0;
  while (p < s.size() && !IsLetter(s[p])) ++p;
  if (p + 3 > s.size()) return 0;
  int month = -1;
  for (int m = 0; m < 12 && month < 0; ++m) {
    if (Lower(s[p]) == kMonths[m][0] && Lower(s[p + 1]) == kMonths[m][1] && Lower(s[p + 2]) == kMonths[m][2])
      month = m;
  }
  if (month < 0) return 0;
  while (p < s.size() && !IsDigit(s[p])) ++p;
  int year = 0, hour = 0, minute = 0, second = 0;
  // "%d %d:%d:%d": all four fields are needed.
  if (!ScanInt(s, p, year) || !ScanInt(s, p, hour) || !Literal(s, p, ':') || !ScanInt(s, p, minute) ||
      !Literal(s, p, ':') || !ScanInt(s, p, second))
    return 0;
  if (year < 70) year += 2000;
  if (year < 1900) year += 1900;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

std::string nntp::ConferenceGroupName(std::string_view group) {
  std::string name(group);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name[dot] = '/';
  return name;
}

std::string nntp::SummaryDateText(time_t date) { return platform::FormatLocalTime("%b %d %H:%M %y", date); }

// ---------------------------------------------------------------------------
// The request list

CNntpGetMessageCommand::CNntpGetMessageCommand(std::string tag, std::string group, std::string article,
                                               std::string number, std::string comment)
    : CNntpCommand(std::move(tag)),
      group_(std::move(group)),
      article_(std::move(article)),
      number_(std::move(number)),
      comment_(std::move(comment)),
      progressTime_(platform::GetTickCount() - kProgressMs) {}

CNntpGetMessageCommand::~CNntpGetMessageCommand() {
  if (scratchpad_) std::fclose(scratchpad_);
}

int CNntpGetMessageCommand::Start() {
  CNntpClient& session = Session();
  const auto& list = session.ArticleRequests();
  if (list.empty()) return 0;
  std::string name;
  bool made = session.TempFiles().CreateTempFile("news", name);
  if (made) scratchpad_ = platform::FopenOwnerOnly(name, "w+");
  if (!scratchpad_) {
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't open %s", name.c_str());
    if (made) ::unlink(name.c_str());
    session.NoteFailed();
    return 0;
  }
  scratchpadName_ = name;
  errorFlag_ = false;
  inReplyTail_ = lfPending_ = false;
  articleLimit_ = nntp::KilobyteSetting(session.Settings(), "Nntp Max Article Size", kDefaultArticleKb);
  completeEnd_ = 0;
  storedTags_.clear();
  readPosition_ = 0;
  session.SwitchLogging(LoggingName());
  session.BeginSendBatch();
  bool ok = SendRequest(*list[0]);
  sendPosition_ = 1;
  if (ok) ok = QueueReplyReads(*list[0]);
  for (size_t sent = 0; ok && sent < kRequestsAhead && sendPosition_ < list.size(); ++sent)
    ok = SendRequest(*list[sendPosition_++]);
  session.EndSendBatch();
  if (!ok) {
    SK_LOG_TO(session.Log(), kLogError, 0, msgid::kMsgOutOfMemory);
    session.Quit();
  }
  return 1;
}

bool CNntpGetMessageCommand::SendRequest(CNntpGetMessageCommand& r) {
  CNntpClient& session = Session();
  // GROUP only when the group changes: a group's requests are adjacent.
  if (r.group_ != session.SelectedGroup()) {
    SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Selecting %s", r.group_.c_str());
    session.SetSelectedGroup(r.group_);
    if (!session.SendCommandLine("GROUP " + r.group_)) return false;
    r.groupSent_ = true;
  }
  r.bytes_ = 0;
  r.received_ = 0;
  r.overLimit_ = false;
  return session.SendCommandLine("ARTICLE " + r.article_);
}

bool CNntpGetMessageCommand::QueueReplyReads(CNntpGetMessageCommand& r) {
  CNntpClient& session = Session();
  decoder_.Reset();
  atLineStart_ = true;
  // One reply line is asked for at a time: the ARTICLE reply after the
  // GROUP reply has been handled, so a stray line taken for a GROUP reply
  // can be followed by the real one.
  if (r.groupSent_) {
    session.SetStatusText("Selecting %s", r.group_.c_str());
    return session.RequestReply(nntp::kStepGroupReply);
  }
  return session.RequestReply(nntp::kStepArticleReply);
}

void CNntpGetMessageCommand::NextRequest() {
  CNntpClient& session = Session();
  const auto& list = session.ArticleRequests();
  if (readPosition_ + 1 < list.size()) {
    ++readPosition_;
    bool ok = QueueReplyReads(*list[readPosition_]);
    if (ok && sendPosition_ < list.size()) {
      session.BeginSendBatch();
      ok = SendRequest(*list[sendPosition_++]);
      session.EndSendBatch();
    }
    if (!ok) {
      SK_LOG_TO(session.Log(), kLogError, 0, msgid::kMsgOutOfMemory);
      session.Quit();
    }
    return;
  }
  HandOver();
  session.NextCommand();
}

// ---------------------------------------------------------------------------
// Replies

void CNntpGetMessageCommand::OnResponseLine(char* line, int length, uint32_t step) {
  const auto& list = Session().ArticleRequests();
  if (readPosition_ >= list.size()) return;
  CNntpGetMessageCommand& r = *list[readPosition_];
  if (lfPending_ && length > 0 && line[0] == '\n') {
    // The LF of a reply line whose CR ended the piece before.
    ++line;
    --length;
  }
  lfPending_ = false;
  if (inReplyTail_) {
    // The rest of a reply line longer than a line request: part of no
    // reply and no article. The read it stood in for is asked again.
    inReplyTail_ = length > 0 && line[length - 1] != '\n' && line[length - 1] != '\r';
    lfPending_ = length > 0 && line[length - 1] == '\r';
    Session().RequestReply(step);
    return;
  }
  // A reply line cut by the line request: its rest must not be taken for
  // the next reply, nor for article text or its end.
  const bool replyStep = step == nntp::kStepGroupReply || step == nntp::kStepArticleReply;
  const bool cut = replyStep && length > 0 && line[length - 1] != '\n' && line[length - 1] != '\r';
  const bool cutAtCr = replyStep && length > 0 && line[length - 1] == '\r';
  switch (step) {
    case nntp::kStepGroupReply:
      OnGroupReply(r, line);
      break;
    case nntp::kStepArticleReply:
      OnArticleReply(r, line, length);
      break;
    case nntp::kStepArticleLine:
      ArticleLine(r, line, length);
      break;
    default:
      break;
  }
  // Only while this list is still reading: its next read gets the rest.
  if (scratchpad_) {
    inReplyTail_ = inReplyTail_ || cut;
    lfPending_ = lfPending_ || cutAtCr;
  }
}

void CNntpGetMessageCommand::OnGroupReply(CNntpGetMessageCommand& r, const char* line) {
  CNntpClient& session = Session();
  int code = 0;
  if (session.ParseGroupResponse(line, &code)) {
    session.SetStatusText("%s selected", session.SelectedGroup().c_str());
  } else if (code >= 500) {
    // A stray reply to something sent earlier: the GROUP reply is still
    // to come.
    std::string text = nntp::ReplyText(line);
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Cancel request failed, %s", text.c_str());
    session.RequestReply(nntp::kStepGroupReply);
    return;
  } else {
    // The article may still come, when it is asked for by identifier. A
    // number would be taken in the group the server still has selected:
    // that article is read and dropped.
    session.SetStatusText("%s not available", r.group_.c_str());
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get %s from %s, group not available", r.article_.c_str(),
                  r.group_.c_str());
    r.discard_ = r.article_.empty() || r.article_[0] != '<';
  }
  session.RequestReply(nntp::kStepArticleReply);
}

void CNntpGetMessageCommand::OnArticleReply(CNntpGetMessageCommand& r, const char* line, int length) {
  CNntpClient& session = Session();
  const bool positive = nntp::ReplyClass({line, static_cast<size_t>(length)}) == 2;
  if (positive && r.discard_) {
    session.RequestReply(nntp::kStepArticleLine);
    return;
  }
  if (r.discard_) {
    session.RunResults().WriteSuccess(nullptr, r.Tag());
    NextRequest();
    return;
  }
  if (positive) {
    session.SetStatusText("Retr %s", r.article_.c_str());
    SK_LOGTEXT_TO(session.Log(), kLogInfo, 0, "Retrieving %s", r.article_.c_str());
    session.RequestReply(nntp::kStepArticleLine);
    return;
  }
  std::string text = nntp::ReplyText({line, static_cast<size_t>(length)});
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Article unavailable, %s", text.c_str());
  session.SetStatusText("%s not available", r.article_.c_str());
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get %s from %s, article not available", r.article_.c_str(),
                r.group_.c_str());
  // Recorded as done, so that the reader does not ask again; the other
  // requests go on.
  session.RunResults().WriteSuccess(nullptr, r.Tag());
  NextRequest();
}

void CNntpGetMessageCommand::ArticleLine(CNntpGetMessageCommand& r, char* line, int length) {
  CNntpClient& session = Session();
  const bool start = atLineStart_;
  bool end = false;
  // Line ends become LF; a CR that ends one piece and the LF that begins
  // the next are one line end. Doubled leading dots stay as the server
  // sent them.
  std::string_view text = decoder_.Decode(line, static_cast<size_t>(length < 0 ? 0 : length), &end);
  if (!text.empty()) atLineStart_ = text.back() == '\n';
  r.bytes_ += static_cast<long>(text.size());
  r.received_ += length < 0 ? 0 : length;
  uint32_t now = platform::GetTickCount();
  if (now - r.progressTime_ > kProgressMs) {
    r.progressTime_ = now;
    session.SetStatusText("Receiving message, %ld bytes", r.bytes_);
  }
  if (!r.discard_ && !r.overLimit_ && r.received_ > articleLimit_) DropArticle(r);
  if (r.discard_ || r.overLimit_) {
    if (end) {
      // One from another group is done as an article that is not
      // available; one too large is not done, and is asked for again.
      if (!r.overLimit_) session.RunResults().WriteSuccess(nullptr, r.Tag());
      NextRequest();
      return;
    }
    if (r.received_ > 2 * articleLimit_) {
      // Read on to the end as long as that could be a large article; past
      // that the server is not ending it, and only the connection's end
      // ends it. The articles already whole are handed over.
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Article %s did not end within %lld KB: connection closed",
                    r.article_.c_str(), static_cast<long long>(2 * articleLimit_ / 1024));
      session.SetStatusText("!Err - article too large");
      session.NoteFailed();
      session.Close();
      return;
    }
    session.RequestReply(nntp::kStepArticleLine);
    return;
  }
  if (!r.headerWritten_) {
    if (start && r.sender_.empty() && text.starts_with("From: ")) r.sender_ = nntp::ArticleSender(text.substr(6));
    if (start && r.date_ == 0 && text.starts_with("Date: ")) r.date_ = nntp::ArticleDate(text.substr(6));
    bool headerEnds = end || (start && text == "\n");
    if (!headerEnds) {
      r.headerText_.append(text);
      session.RequestReply(nntp::kStepArticleLine);
      return;
    }
    if (end) r.headerText_.append(text);
    if (!errorFlag_) WriteBlockHead(r);
    r.headerWritten_ = true;
    // The empty line that ends the header is written with the body.
    if (end) text = {};
  }
  if (!text.empty() && !errorFlag_ && !Write(text.data(), text.size())) WriteFailed();
  if (end) {
    FinishArticle(r);
    NextRequest();
    return;
  }
  session.RequestReply(nntp::kStepArticleLine);
}

bool CNntpGetMessageCommand::Write(const char* data, size_t length) {
  return std::fwrite(data, 1, length, scratchpad_) == length;
}

void CNntpGetMessageCommand::WriteFailed() {
  SK_LOGTEXT_TO(Session().Log(), kLogError, 0, "Error writing to %s", scratchpadName_.c_str());
  errorFlag_ = true;
}

void CNntpGetMessageCommand::WriteBlockHead(CNntpGetMessageCommand& r) {
  r.dateText_ = nntp::SummaryDateText(r.date_);
  std::string head = "==========\n" + nntp::ConferenceGroupName(r.group_) + " #" + r.number_ + ", from " + r.sender_ + ", ";
  // The count is not known yet: ten zeros hold its place.
  std::string placeholder = "0000000000 chars, " + r.dateText_ + "\n";
  bool ok = Write(head.data(), head.size());
  r.lengthPosition_ = std::ftell(scratchpad_);
  ok = ok && r.lengthPosition_ >= 0 && Write(placeholder.data(), placeholder.size());
  r.placeholderLength_ = placeholder.size();
  std::string rest;
  if (r.comment_ != "0") rest += "Comment to " + r.comment_ + "\n";
  rest += "----------\n";
  ok = ok && Write(rest.data(), rest.size());
  r.textPosition_ = std::ftell(scratchpad_);
  ok = ok && r.textPosition_ >= 0 && Write(r.headerText_.data(), r.headerText_.size());
  if (!ok) {
    SK_LOGTEXT_TO(Session().Log(), kLogError, 0, "File error processing article header");
    errorFlag_ = true;
  }
}

void CNntpGetMessageCommand::FinishArticle(CNntpGetMessageCommand& r) {
  if (errorFlag_) return;
  long end = std::ftell(scratchpad_);
  char count[64];
  std::snprintf(count, sizeof count, "%ld chars, ", end - r.textPosition_);
  std::string patch = count + r.dateText_;
  // Exactly the placeholder's length is overwritten.
  if (patch.size() + 1 > r.placeholderLength_) patch.resize(r.placeholderLength_ - 1);
  patch.resize(r.placeholderLength_ - 1, ' ');
  patch += '\n';
  bool ok = end >= 0 && std::fseek(scratchpad_, r.lengthPosition_, SEEK_SET) == 0 &&
            Write(patch.data(), patch.size()) && std::fseek(scratchpad_, 0, SEEK_END) == 0;
  if (!ok) {
    WriteFailed();
    return;
  }
  completeEnd_ = end;
  storedTags_.push_back(r.Tag());
}

void CNntpGetMessageCommand::DropArticle(CNntpGetMessageCommand& r) {
  CNntpClient& session = Session();
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Article %s from %s is larger than %lld KB (Nntp Max Article Size), left out",
                r.article_.c_str(), r.group_.c_str(), static_cast<long long>(articleLimit_ / 1024));
  session.SetStatusText("%s too large", r.article_.c_str());
  r.overLimit_ = true;
  r.headerText_.clear();
  r.headerText_.shrink_to_fit();
  if (r.headerWritten_ && !errorFlag_) {
    // The scratchpad ends again with the last whole article.
    bool ok = std::fflush(scratchpad_) == 0 && ::ftruncate(fileno(scratchpad_), completeEnd_) == 0 &&
              std::fseek(scratchpad_, completeEnd_, SEEK_SET) == 0;
    if (!ok) WriteFailed();
  }
  session.NoteFailed();
}

void CNntpGetMessageCommand::OnConnectionClosed() {
  // Articles already written whole are kept and handed over; the one cut
  // off is dropped.
  HandOver();
}

void CNntpGetMessageCommand::HandOver() {
  if (!scratchpad_) return;
  CNntpClient& session = Session();
  bool ok = std::fflush(scratchpad_) == 0 && ::ftruncate(fileno(scratchpad_), completeEnd_) == 0;
  if (std::fclose(scratchpad_) != 0) ok = false;
  scratchpad_ = nullptr;
  if (!ok) SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error writing to %s", scratchpadName_.c_str());
  bool queued = ok && completeEnd_ > 0 &&
                session.ImportQueue().QueueForImport(session.Settings().ServiceName(), scratchpadName_,
                                                     session.RunResults().UserName(), kImportArticleScratchpad);
  if (queued) {
    // Done only now: an article the importer never gets must be asked
    // for again.
    for (const std::string& tag : storedTags_) session.RunResults().WriteSuccess(nullptr, tag);
  } else {
    ::unlink(scratchpadName_.c_str());
  }
  if ((!queued && completeEnd_ > 0) || errorFlag_) session.NoteFailed();
  storedTags_.clear();
}

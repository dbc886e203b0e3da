#include "news/nntpglst.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/fileutil.h"
#include "platform/tick.h"
#include "platform/timetext.h"

namespace {

constexpr uint32_t kProgressMs = 1000;
// `Nntp Max List Size`: a whole list of a large server is a few MB.
constexpr int kDefaultListKb = 65536;
// Article numbers are at most ten digits wherever this program keeps them.
constexpr size_t kNumberDigits = 10;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// An unsigned decimal of at most ten significant digits.
bool ReadNumber(std::string_view field, uint64_t& value) {
  if (field.empty()) return false;
  value = 0;
  size_t significant = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    if (value == 0 && c == '0') continue;
    if (++significant > kNumberDigits) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

int64_t nntp::KilobyteSetting(const ISettings& settings, const char* key, int defaultKb) {
  int kb = settings.GetServiceInt(key, defaultKb);
  if (kb <= 0) kb = defaultKb;
  return static_cast<int64_t>(kb) * 1024;
}

// ---------------------------------------------------------------------------
// Newsgroup entries

nntp::ListLineFault nntp::CheckListLine(std::string_view line) {
  if (line.size() > kListLineLimit) return ListLineFault::kTooLong;
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return ListLineFault::kControl;
  }
  // A blank first would make the reader take an empty name.
  if (line.empty() || IsBlank(line[0])) return ListLineFault::kFields;
  std::string_view fields[4];
  size_t count = 0;
  size_t p = 0;
  while (count < 4) {
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p >= line.size()) break;
    size_t from = p;
    while (p < line.size() && !IsBlank(line[p])) ++p;
    fields[count++] = line.substr(from, p - from);
  }
  if (count < 4) return ListLineFault::kFields;
  uint64_t last = 0, first = 0;
  if (!ReadNumber(fields[1], last) || !ReadNumber(fields[2], first)) return ListLineFault::kNumber;
  if (last + 1 < first) return ListLineFault::kRange;
  return ListLineFault::kNone;
}

const char* nntp::ListLineFaultText(ListLineFault fault) {
  switch (fault) {
    case ListLineFault::kNone: return "an entry";
    case ListLineFault::kTooLong: return "too long";
    case ListLineFault::kControl: return "control character";
    case ListLineFault::kFields: return "missing fields";
    case ListLineFault::kNumber: return "bad article number";
    case ListLineFault::kRange: return "reversed range";
  }
  return "?";
}

void nntp::ListEntryFilter::Reset() {
  line_.clear();
  overLong_ = afterCr_ = skip_ = false;
  leftOutCount_ = 0;
  leftOut_.clear();
}

void nntp::ListEntryFilter::SkipLine(bool afterCr) {
  line_.clear();
  overLong_ = false;
  afterCr_ = afterCr;
  skip_ = true;
}

void nntp::ListEntryFilter::Take(std::string_view text, std::string& out) {
  auto append = [this](char c) {
    if (skip_) return;
    if (line_.size() < kListLineLimit)
      line_ += c;
    else
      overLong_ = true;
  };
  for (char c : text) {
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') {
        EndLine(out);
        continue;
      }
      // A bare CR stays in its line, which is then no entry.
      append('\r');
    }
    if (c == '\r') {
      afterCr_ = true;
      continue;
    }
    append(c);
  }
}

void nntp::ListEntryFilter::EndLine(std::string& out) {
  if (skip_) {
    skip_ = false;
  } else {
    ListLineFault fault = overLong_ ? ListLineFault::kTooLong : CheckListLine(line_);
    if (fault == ListLineFault::kNone) {
      out += line_;
      out += "\r\n";
    } else {
      Note(fault);
    }
  }
  line_.clear();
  overLong_ = false;
}

void nntp::ListEntryFilter::Note(ListLineFault fault) {
  ++leftOutCount_;
  if (leftOut_.size() >= kLeftOutKept) return;
  // A NUL would end the logged text early: shown the way the log shows
  // other control characters.
  std::string shown;
  for (size_t i = 0; i < line_.size() && i < kLeftOutShown; ++i) {
    if (line_[i] == '\0')
      shown += "^@";
    else
      shown += line_[i];
  }
  leftOut_.push_back({fault, std::move(shown)});
}

// ---------------------------------------------------------------------------
// The command

CNntpGroupListCommand::CNntpGroupListCommand(std::string tag, std::string targetPath,
                                             const std::string& messageBase)
    : CNntpCommand(std::move(tag)), targetPath_(std::move(targetPath)), tempPath_(messageBase + "allgroup.tmp") {}

CNntpGroupListCommand::~CNntpGroupListCommand() {
  // A transfer that never ended leaves the target as it was, and no
  // temporary file.
  RemoveTempFile();
}

void CNntpGroupListCommand::RemoveTempFile() {
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
  ::unlink(tempPath_.c_str());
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
  dropped_ = false;
  received_ = 0;
  limit_ = nntp::KilobyteSetting(session.Settings(), "Nntp Max List Size", kDefaultListKb);
  decoder_.Reset();
  filter_.Reset();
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
  if (nntp::ReplyClass({line, static_cast<size_t>(length)}) != 2) {
    // No list follows an error reply: waiting for list lines would hold the
    // session until the time-out ends every command after this one.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't get newsgroup list, %s",
                  nntp::ReplyText({line, static_cast<size_t>(length)}).c_str());
    RemoveTempFile();
    session.NoteFailed();
    session.NextCommand();
    return;
  }
  // A reply line the request cut goes on in the next piece: that rest is
  // not list text, and a "." in it must not end the list.
  if (length > 0 && line[length - 1] != '\n') {
    bool afterCr = line[length - 1] == '\r';
    decoder_.ResetInLine(afterCr);
    filter_.SkipLine(afterCr);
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
  received_ += length;
  bool end = false;
  std::string_view bytes = decoder_.Decode(line, static_cast<size_t>(length), &end);
  bytes_ += static_cast<long>(bytes.size());
  if (!dropped_ && received_ > limit_) DropList();
  if (!dropped_) {
    entries_.clear();
    filter_.Take(bytes, entries_);
    if (!entries_.empty() && !writeFailed_ &&
        std::fwrite(entries_.data(), 1, entries_.size(), file_) != entries_.size()) {
      // The rest is still read, so that the next reply is not taken from
      // the middle of the list; the target stays as it was.
      writeFailed_ = true;
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Error writing to %s", tempPath_.c_str());
    }
  }
  if (end) {
    if (dropped_)
      session.NextCommand();
    else
      Complete();
    return;
  }
  if (received_ > 2 * limit_) {
    // Read on to the end as long as that could be a large list; past that
    // the server is not ending it, and only the connection's end ends it.
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "The newsgroup list did not end within %lld KB: connection closed",
                  static_cast<long long>(2 * limit_ / 1024));
    session.NoteFailed();
    session.Close();
    return;
  }
  session.RequestReply(nntp::kStepListLine);
}

void CNntpGroupListCommand::DropList() {
  CNntpClient& session = Session();
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "The newsgroup list is larger than %lld KB (Nntp Max List Size), left out",
                static_cast<long long>(limit_ / 1024));
  session.SetStatusText("!Err - newsgroup list too large");
  RemoveTempFile();
  filter_.Reset();
  dropped_ = true;
  session.NoteFailed();
}

void CNntpGroupListCommand::OnConnectionClosed() { RemoveTempFile(); }

void CNntpGroupListCommand::LogLeftOutLines() {
  CNntpClient& session = Session();
  if (filter_.LeftOutCount() == 0) return;
  for (const auto& left : filter_.FirstLeftOut())
    SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Newsgroup list line left out, %s: %s",
                  nntp::ListLineFaultText(left.fault), left.line.c_str());
  SK_LOGTEXT_TO(session.Log(), kLogError, 0, "%ld lines of the newsgroup list were not newsgroups and were left out",
                filter_.LeftOutCount());
  // The reader still gets every good entry; the run says the server's list
  // was not whole.
  session.NoteFailed();
}

void CNntpGroupListCommand::Complete() {
  CNntpClient& session = Session();
  LogLeftOutLines();
  // On the disk before it replaces the old list: a crash just after the
  // rename must not leave an empty list in place of a good one.
  bool ok = !writeFailed_ && std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
  if (std::fclose(file_) != 0) ok = false;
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
    // The reader finds the new list only through these two settings.
    bool written = session.Settings().WriteServiceString("Newsgroups File", targetPath_);
    written = session.Settings().WriteServiceString("Newsgroups updated",
                                                    platform::FormatLocalTime("%y%m%d %H%M%S", std::time(nullptr))) &&
              written;
    if (!written) {
      SK_LOGTEXT_TO(session.Log(), kLogError, 0, "Can't write Newsgroups File and Newsgroups updated for %s",
                    targetPath_.c_str());
      session.NoteFailed();
    }
  }
  session.NextCommand();
}

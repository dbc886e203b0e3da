// Scratchpads pending import. A collector commits nothing on its server
// (no DELE, nothing remembered as seen) before what it collected is on disk
// and on the importer's to-do list. Between the two a run can be killed; so
// while a scratchpad is being filled, a small mark beside it names its user
// and kind, and the next start-up of the service queues whatever complete
// records such a scratchpad holds. Queueing removes the mark.
//
// A mark holds three fields, each ended by a NUL byte (no name can hold
// one): the import type in decimal, the service name and the local user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/Internet.h"
#include "base/memorecord.h"
#include "app/parselst.h"
#include "base/rxspool.h"
#include "platform/fileutil.h"
#include "sidecar/internal.h"

namespace {

constexpr char kMarkSuffix[] = ".pending";
// The news collector's batches: count lines and article text.
constexpr uint32_t kRnewsBatchType = 64;
// A mark is a few names long; anything larger is not one.
constexpr size_t kMaxMark = 4096;

struct Mark {
  uint32_t type = 0;
  std::string service;
  std::string user;
};

std::string FormatMark(uint32_t type, const std::string& service, const std::string& user) {
  std::string body = std::to_string(type);
  body += '\0';
  body += service;
  body += '\0';
  body += user;
  body += '\0';
  return body;
}

bool ParseMark(std::string_view body, Mark* mark) {
  std::string_view fields[3];
  for (std::string_view& f : fields) {
    size_t nul = body.find('\0');
    if (nul == std::string_view::npos) return false;
    f = body.substr(0, nul);
    body.remove_prefix(nul + 1);
  }
  if (!body.empty() || fields[0].empty() || fields[0].size() > 10) return false;
  unsigned long type = 0;
  for (char c : fields[0]) {
    if (c < '0' || c > '9') return false;
    type = type * 10 + static_cast<unsigned long>(c - '0');
  }
  if (type > 0xffffffffUL) return false;
  mark->type = static_cast<uint32_t>(type);
  mark->service.assign(fields[1]);
  mark->user.assign(fields[2]);
  return true;
}

// Makes a new or removed directory entry in dir survive a crash of the
// machine, not only of the program.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace rnews {

// The end of the last complete entry of an rnews batch: each entry is a
// count line, "#! rnews N" CR LF (N possibly followed by blanks), and
// exactly N bytes. An entry whose count still reads as the collector's
// placeholder ("0" and blanks: the article was not finished), one shorter
// than its count, or bytes that are no count line end the complete part.
// -1 when the file cannot be read. Only the count lines are read.
long LastCompleteEntryEnd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const off_t size = st.st_size;
  constexpr char kPrefix[] = "#! rnews ";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  off_t pos = 0;
  while (pos < size) {
    char line[40];
    ssize_t got = platform::ReadFull(fd, line, sizeof line, pos);
    if (got < 0) return -1;
    std::string_view head(line, static_cast<size_t>(got));
    if (head.substr(0, kPrefixLength) != kPrefix) break;
    size_t i = kPrefixLength;
    unsigned long long count = 0;
    size_t digits = 0;
    while (i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 12) {
      count = count * 10 + static_cast<unsigned>(head[i] - '0');
      ++i;
      ++digits;
    }
    size_t blanks = 0;
    while (i < head.size() && head[i] == ' ') ++i, ++blanks;
    if (digits == 0 || head.substr(i, 2) != "\r\n") break;
    // "0" padded with blanks is the placeholder of an unfinished article;
    // a finished entry's count is never 0 with padding.
    if (count == 0 && blanks > 0) break;
    off_t end = pos + static_cast<off_t>(i + 2) + static_cast<off_t>(count);
    if (end > size) break;
    pos = end;
  }
  return static_cast<long>(pos);
}

}  // namespace rnews

bool CInternetApp::BeginScratchpad(const std::string& file, const std::string& user, uint32_t type) {
  const std::string mark = PendingMarkPath(file);
  const std::string body = FormatMark(type, serviceName_, user);
  // The mark is on disk before the collector may commit anything, so that
  // not even a crash of the machine can leave committed mail unmarked.
  int fd = platform::CreateOwnerOnly(mark, O_WRONLY | O_TRUNC);
  bool ok = fd >= 0 && platform::WriteAll(fd, body.data(), body.size()) && ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    SK_LOGTEXT(kLogError, 0, "Can't write %s", mark.c_str());
    if (fd >= 0) ::unlink(mark.c_str());
    return false;
  }
  SyncDirectory(platform::DirectoryOf(mark));
  return true;
}

void CInternetApp::AbandonScratchpad(const std::string& file) { RemovePendingMark(file); }

void CInternetApp::RemovePendingMark(const std::string& file) {
  std::string mark = PendingMarkPath(file);
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) SK_LOGTEXT(kLogError, 0, "Can't delete %s", mark.c_str());
}

void CInternetApp::RecoverScratchpads() {
  for (const std::string& name : platform::ListFilesWithSuffix(spoolDir_, kMarkSuffix)) {
    // The suffix is matched in any case; only our own spelling is a mark.
    if (name.size() <= std::strlen(kMarkSuffix) ||
        name.compare(name.size() - std::strlen(kMarkSuffix), std::string::npos, kMarkSuffix) != 0)
      continue;
    RecoverScratchpad(name);
  }
}

void CInternetApp::RecoverScratchpad(const std::string& markName) {
  const std::string mark = spoolDir_ + markName;
  const std::string pad = mark.substr(0, mark.size() - std::strlen(kMarkSuffix));
  std::string body;
  Mark m;
  if (!platform::ReadRegularFile(mark, body, kMaxMark) || !ParseMark(body, &m)) {
    // Written only partly when the run or the machine went down: nothing
    // was committed to its scratchpad yet, so the scratchpad is kept but
    // not queued; one that holds nothing at all (the kill came while the
    // mark was written) goes with the mark, or it would stay forever.
    SK_LOGTEXT(kLogError, 0, "Can't read %s, removed", mark.c_str());
    ::unlink(mark.c_str());
    struct stat padStat {};
    if (::lstat(pad.c_str(), &padStat) == 0 && S_ISREG(padStat.st_mode) && padStat.st_size == 0)
      ::unlink(pad.c_str());
    return;
  }
  // Only this service's lock says that the run which made it is over.
  if (m.service != serviceName_) return;

  int fd = ::open(pad.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    // Queued and taken by the importer, or given up, just before the run
    // ended: nothing is left to do.
    ::unlink(mark.c_str());
    return;
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SK_LOGTEXT(kLogError, 0, "Can't open %s", pad.c_str());
    if (fd >= 0) ::close(fd);
    return;
  }
  if (m.type != kMailScratchpadType && m.type != kRnewsBatchType) {
    // Kept as it is, mark and all: which part of it is complete only the
    // kind's own reader can tell.
    SK_LOGTEXT(kLogError, 0, "Can't recover %s: not a mail scratchpad", pad.c_str());
    ::close(fd);
    return;
  }
  long end = m.type == kRnewsBatchType ? rnews::LastCompleteEntryEnd(fd) : memo::LastCompleteRecordEnd(fd);
  if (end < 0) {
    SK_LOGTEXT(kLogError, 0, "Error reading from %s", pad.c_str());
    ::close(fd);
    return;
  }
  if (end == 0) {
    ::close(fd);
    SK_LOGTEXT(kLogInfo, 0, "Removed %s of an interrupted run: no complete message in it", pad.c_str());
    ::unlink(pad.c_str());
    // Its messages were in no record: they are filed again in full.
    ::unlink(rxspool::JournalPath(pad).c_str());
    ::unlink(mark.c_str());
    SyncDirectory(spoolDir_);
    return;
  }
  // The message being collected when the run ended goes; its server
  // still has it and gives it again. What stays is on disk before it is
  // queued: a killed run may not have synced it, and the received messages
  // whose records it holds are removed once it is.
  if ((end < st.st_size && ::ftruncate(fd, end) != 0) || ::fsync(fd) != 0) {
    SK_LOGTEXT(kLogError, 0, "Error writing to %s", pad.c_str());
    ::close(fd);
    return;
  }
  // A message cut off, or noted just before its record was begun, is not
  // in it: it is filed again from its file.
  rxspool::TrimJournal(pad, end);
  ::close(fd);
  SK_LOGTEXT(kLogInfo, 0, "Recovered %s of an interrupted run: %ld bytes of complete messages, %ld cut off",
             pad.c_str(), end, static_cast<long>(st.st_size - end));
  // Killed between queueing it and removing its mark: it is on the list
  // already, and the library refuses to list a file twice.
  if (OnImportList(pad)) {
    SK_LOGTEXT(kLogInfo, 0, "%s is on the importer's list already", pad.c_str());
    RemovePendingMark(pad);
    return;
  }
  QueueForImport(serviceName_, pad, m.user, m.type);
}

bool CInternetApp::OnImportList(const std::string& file) {
  // The list the add-on library keeps in the message base, read with the
  // library's own reader under its lock; one that cannot be read says no,
  // and queueing then tries and reports as usual.
  std::string dir = GetMainString("Message Path", "");
  if (dir.empty()) return false;
  if (dir.back() != '/') dir += '/';
  sidecar::ToDoFile list;
  bool exists = false;
  if (!list.Load(dir + sidecar::FindNoCase(dir, sidecar::kToDoFileName), false, &exists, 1000) || !exists)
    return false;
  const std::string stored = sidecar::AbsolutePath(file);
  sidecar::PagedStore& records = list.Records();
  bool present = false;
  for (size_t i = 0; i < records.Count() && !present; ++i) {
    const uint8_t* r = records.Get(i);
    if (!r) break;
    present = sidecar::RecordPathEquals(r, stored);
  }
  list.Close();
  return present;
}

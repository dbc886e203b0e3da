// The import to-do list file: a 20-byte header, 338-byte records and a zero
// end record, read, changed and written back under a lock on byte 1.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sidecar/internal.h"

namespace sidecar {

const char kToDoFileName[] = "import.dat";

namespace {
const char kMagic[] = "TQIMPORT 1.01";
const char kOldMagic[] = "TQIMPORT 1.00";
constexpr size_t kMagicSize = 13;

std::string Field(const uint8_t* record, size_t offset, size_t size) {
  const char* p = reinterpret_cast<const char*>(record + offset);
  return std::string(p, strnlen(p, size));
}
}  // namespace

void FormatHeader(uint8_t* header) {
  std::memset(header, 0, kHeaderSize);
  std::memcpy(header, kMagic, kMagicSize);
  header[13] = 10;
  header[14] = 26;
}

bool MakeRecord(uint8_t* record, const std::string& path, const std::string& source,
                const std::string& destination, uint32_t type) {
  if (path.empty() || path.size() >= kPathField || source.size() >= kSourceField ||
      destination.size() >= kDestField)
    return false;
  // A value holding a zero byte would read back shorter than written.
  if (path.find('\0') != std::string::npos) return false;
  std::memset(record, 0, kRecordSize);
  std::memcpy(record, path.data(), path.size());
  std::memcpy(record + kSourceOffset, source.data(), source.size());
  std::memcpy(record + kDestOffset, destination.data(), destination.size());
  record[kTypeOffset] = static_cast<uint8_t>(type);
  record[kTypeOffset + 1] = static_cast<uint8_t>(type >> 8);
  record[kTypeOffset + 2] = static_cast<uint8_t>(type >> 16);
  record[kTypeOffset + 3] = static_cast<uint8_t>(type >> 24);
  return true;
}

std::string RecordPath(const uint8_t* record) { return Field(record, 0, kPathField); }
std::string RecordSource(const uint8_t* record) { return Field(record, kSourceOffset, kSourceField); }
std::string RecordDestination(const uint8_t* record) { return Field(record, kDestOffset, kDestField); }
uint32_t RecordType(const uint8_t* record) {
  const uint8_t* t = record + kTypeOffset;
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
         static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

bool RecordPathEquals(const uint8_t* record, const std::string& path) {
  // A path field without its zero is compared over its whole width, never
  // beyond it.
  const char* p = reinterpret_cast<const char*>(record);
  size_t n = strnlen(p, kPathField);
  return n == path.size() && strncasecmp(p, path.data(), n) == 0;
}

namespace {
// Reads exactly n bytes unless the input ends first; returns the count or -1.
ssize_t ReadFull(const std::function<ssize_t(uint8_t*, size_t)>& read, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}
}  // namespace

ParseResult ParseToDoList(const std::function<ssize_t(uint8_t*, size_t)>& read, PagedStore& store) {
  uint8_t header[kHeaderSize];
  ssize_t n = ReadFull(read, header, kHeaderSize);
  if (n < 0) return ParseResult::kIoError;
  // A file created for a list that was never written yet holds nothing.
  if (n == 0) return ParseResult::kOk;
  if (static_cast<size_t>(n) < kMagicSize) return ParseResult::kBadHeader;
  if (std::memcmp(header, kOldMagic, kMagicSize) == 0) return ParseResult::kOldVersion;
  if (std::memcmp(header, kMagic, kMagicSize) != 0) return ParseResult::kBadHeader;
  if (static_cast<size_t>(n) < kHeaderSize) return ParseResult::kOk;
  // Records are read a page at a time.
  std::vector<uint8_t> buf(kRecordSize * kRecordsPerPage);
  for (;;) {
    ssize_t got = ReadFull(read, buf.data(), buf.size());
    if (got < 0) return ParseResult::kIoError;
    size_t whole = static_cast<size_t>(got) / kRecordSize;
    for (size_t i = 0; i < whole; ++i) {
      const uint8_t* rec = buf.data() + i * kRecordSize;
      if (rec[0] == 0) return ParseResult::kOk;
      if (!store.Append(rec)) return ParseResult::kIoError;
    }
    if (static_cast<size_t>(got) < buf.size()) return ParseResult::kOk;
  }
}

bool WriteToDoList(PagedStore& store, const std::function<bool(const uint8_t*, size_t)>& write) {
  std::vector<uint8_t> buf;
  buf.reserve(kRecordSize * kRecordsPerPage + kHeaderSize);
  buf.resize(kHeaderSize);
  FormatHeader(buf.data());
  for (size_t i = 0; i < store.Count(); ++i) {
    const uint8_t* rec = store.Get(i);
    if (!rec) return false;
    buf.insert(buf.end(), rec, rec + kRecordSize);
    if (buf.size() >= kRecordSize * kRecordsPerPage) {
      if (!write(buf.data(), buf.size())) return false;
      buf.clear();
    }
  }
  buf.insert(buf.end(), kRecordSize, 0);
  return write(buf.data(), buf.size());
}

// ---- ToDoFile -------------------------------------------------------------

ToDoFile::ToDoFile() : store_(kRecordSize, kRecordsPerPage, kResidentPages) {}

ToDoFile::~ToDoFile() { Close(); }

void ToDoFile::Close() {
  if (fd_ >= 0) CloseShared(fd_);
  fd_ = -1;
}

bool ToDoFile::Load(const std::string& file, bool create, bool* exists, int lockWaitMs) {
  Close();
  store_.Clear();
  std::string local;
  if (!NormalisePath(file, local)) return false;
  file_ = local;
  if (exists) *exists = true;
  SharedOpen how;
  how.flags = O_RDWR | (create ? O_CREAT : 0);
  how.lock = true;
  how.noWindows = true;
  how.lockWaitMs = lockWaitMs;
  // The file we locked may have been replaced by its holder's write-back
  // while we waited; then the lock is on a file nobody reads any more, and
  // we start again on the new one.
  for (int tries = 0;; ++tries) {
    fd_ = OpenShared(file_, how);
    if (fd_ < 0) {
      if (!create && errno == ENOENT) {
        if (exists) *exists = false;
        return true;
      }
      return false;
    }
    struct stat held, now;
    if (fstat(fd_, &held) != 0) {
      Close();
      return false;
    }
    if (lstat(file_.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev)
      break;
    Close();
    if (tries > 1000) return false;
  }
  int fd = fd_;
  ParseResult r = ParseToDoList(
      [fd](uint8_t* buf, size_t n) -> ssize_t {
        ssize_t got;
        do {
          got = read(fd, buf, n);
        } while (got < 0 && errno == EINTR);
        return got;
      },
      store_);
  if (r == ParseResult::kOldVersion) {
    // An old list's records are not read: it counts as empty and is written
    // again in the current form.
    store_.Clear();
    return true;
  }
  if (r != ParseResult::kOk) {
    Close();
    store_.Clear();
    return false;
  }
  return true;
}

bool ToDoFile::WriteBack() {
  bool ok = false;
  std::string temp = file_ + ".new";
  int out = -1;
  off_t written = 0;
  if (fd_ < 0) return false;
  struct stat old;
  if (fstat(fd_, &old) != 0) goto done;
  // Nobody else writes the new file: only the holder of the lock does, so a
  // name left by a crashed writer can be cleared.
  unlink(temp.c_str());
  out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) goto done;
  fchmod(out, old.st_mode & 0666);
  ok = WriteToDoList(store_, [out, &written](const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t w = write(out, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
      written += w;
    }
    return true;
  });
  // A shorter list leaves the old file's later bytes where they were, as a
  // rewrite in place would.
  if (ok && old.st_size > written) {
    std::vector<uint8_t> buf(65536);
    off_t at = written;
    while (ok && at < old.st_size) {
      ssize_t r = pread(fd_, buf.data(), buf.size(), at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ok = ::write(out, buf.data(), static_cast<size_t>(r)) == r;
      at += r;
    }
  }
  if (close(out) != 0) ok = false;
  out = -1;
  if (ok) ok = rename(temp.c_str(), file_.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
done:
  if (out >= 0) close(out);
  Close();
  store_.Clear();
  return ok;
}

}  // namespace sidecar

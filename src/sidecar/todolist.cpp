// The import to-do list file: a 20-byte header, 338-byte records and a zero
// end record, read, changed and written back under a lock on byte 1.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/fileutil.h"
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
  // A cut path would name another file, and a cut destination another
  // user; the source is only a label for the importer (a service name of
  // any length), so it is stored cut to its field.
  if (path.empty() || path.size() >= kPathField || destination.size() >= kDestField) return false;
  const size_t sourceLength = std::min(source.size(), kSourceField - 1);
  // A value holding a zero byte would read back shorter than written.
  if (path.find('\0') != std::string::npos) return false;
  std::memset(record, 0, kRecordSize);
  std::memcpy(record, path.data(), path.size());
  std::memcpy(record + kSourceOffset, source.data(), sourceLength);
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

// ---- The journal ------------------------------------------------------------
//
// The list is rewritten in place, in the same file, because the importer
// and other programs of the suite work through it that way: open, lock
// byte 1, read, rewrite. A program that opened the file and then waited
// for the lock must find the list we wrote in the file it holds; a new
// file renamed over the old one would leave it working on a file nobody
// reads again.
//
// A rewrite in place can be cut off half way, so before it starts the whole
// new content, and the old content with it, go to a journal beside the
// list, flushed to disk. A journal left behind is looked at by the next
// call, under the lock: when the list is the old content with a leading
// part of the new one written over it (what a writer that stopped half way
// leaves), the rewrite is finished; when it is already the new content, or
// anything else (another program rewrote it since), the journal is
// dropped. Only the bytes that change are written, in order from the
// start, so an append touches the last records only.

namespace {

constexpr char kJournalMagic[16] = "SKJOURNAL 1\n";
constexpr size_t kJournalHeader = 40;  // magic, new size, old size, checksum
constexpr size_t kChunk = 65536;

struct Checksum {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  }
};

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool PWriteAll(int fd, const uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Reads up to n bytes at `at`; the count (short only at the end), or -1.
ssize_t PReadUpTo(int fd, uint8_t* data, size_t n, off_t at) { return platform::ReadFull(fd, data, n, at); }

// Reads and checks a journal. False when it is not a whole one.
bool ReadJournalHead(int jfd, JournalHead& head) {
  struct stat st;
  if (fstat(jfd, &st) != 0 || static_cast<size_t>(st.st_size) < kJournalHeader) return false;
  uint8_t h[kJournalHeader];
  if (PReadUpTo(jfd, h, kJournalHeader, 0) != static_cast<ssize_t>(kJournalHeader)) return false;
  if (std::memcmp(h, kJournalMagic, sizeof kJournalMagic) != 0) return false;
  head.newSize = GetU64(h + 16);
  head.oldSize = GetU64(h + 24);
  const uint64_t total = static_cast<uint64_t>(st.st_size) - kJournalHeader;
  if (head.newSize > total || head.oldSize != total - head.newSize) return false;
  Checksum sum;
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t at = 0; at < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - at));
    if (PReadUpTo(jfd, buf.data(), n, static_cast<off_t>(kJournalHeader + at)) != static_cast<ssize_t>(n))
      return false;
    sum.Add(buf.data(), n);
    at += n;
  }
  sum.Add(h, 32);
  return sum.h == GetU64(h + 32);
}

// Writes the journal's new content over the list where it differs, from
// the start on, and flushes the list.
bool ApplyJournal(int jfd, const JournalHead& head, int fd) {
  std::vector<uint8_t> want(kChunk), have(kChunk);
  for (uint64_t at = 0; at < head.newSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, head.newSize - at));
    if (PReadUpTo(jfd, want.data(), n, static_cast<off_t>(kJournalHeader + at)) != static_cast<ssize_t>(n))
      return false;
    const ssize_t got = PReadUpTo(fd, have.data(), n, static_cast<off_t>(at));
    if (got < 0) return false;
    size_t first = 0;
    while (first < n && first < static_cast<size_t>(got) && want[first] == have[first]) ++first;
    if (first < n) {
      size_t last = n;
      while (last > first && last <= static_cast<size_t>(got) && want[last - 1] == have[last - 1]) --last;
      if (!PWriteAll(fd, want.data() + first, last - first, static_cast<off_t>(at + first))) return false;
    }
    at += n;
  }
  return fsync(fd) == 0;
}

// Whether the list is what a rewrite from the journal's old content to its
// new one leaves when it stops part way: the new content up to some point,
// the old content after it. *done tells whether the rewrite is complete.
bool CutOffRewrite(int jfd, const JournalHead& head, int fd, bool* done) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> a(kChunk), b(kChunk);
  // The first byte where the list is not the new content.
  uint64_t cut = head.newSize;
  for (uint64_t at = 0; at < head.newSize && cut == head.newSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, head.newSize - at));
    if (PReadUpTo(jfd, a.data(), n, static_cast<off_t>(kJournalHeader + at)) != static_cast<ssize_t>(n))
      return false;
    const ssize_t got = PReadUpTo(fd, b.data(), n, static_cast<off_t>(at));
    if (got < 0) return false;
    for (size_t i = 0; i < n; ++i) {
      if (i >= static_cast<size_t>(got) || a[i] != b[i]) {
        cut = at + i;
        break;
      }
    }
    at += n;
  }
  *done = cut == head.newSize && size == head.newSize;
  if (*done) return true;
  if (cut == head.newSize || size != std::max(head.oldSize, cut)) return false;
  // From there on, the old content.
  for (uint64_t at = cut; at < head.oldSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, head.oldSize - at));
    if (PReadUpTo(jfd, a.data(), n, static_cast<off_t>(kJournalHeader + head.newSize + at)) !=
        static_cast<ssize_t>(n))
      return false;
    if (PReadUpTo(fd, b.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
    at += n;
  }
  return true;
}

// Empties the journal on disk before its name goes, so that a name brought
// back by a crash holds nothing to replay.
void DropJournal(int jfd, const std::string& journal) {
  if (jfd >= 0 && ftruncate(jfd, 0) == 0) fsync(jfd);
  unlink(journal.c_str());
}

}  // namespace

// Writes the journal of a rewrite of the list in fd to the records of
// store: the new content (the list, and the old file's bytes beyond it,
// since a rewrite never shortens the file), then the old content, then the
// header with the sizes and a checksum of it all; and flushes it to disk.
bool WriteJournal(int jfd, int fd, PagedStore& store, JournalHead& head) {
  struct stat old;
  if (fstat(fd, &old) != 0) return false;
  uint8_t h[kJournalHeader] = {};
  Checksum sum;
  std::vector<uint8_t> buf(kChunk);
  auto toJournal = [&](const uint8_t* data, size_t n) {
    sum.Add(data, n);
    return platform::WriteAll(jfd, data, n);
  };
  // Copies [from, to) of the list into the journal.
  auto copyList = [&](uint64_t from, uint64_t to) {
    while (from < to) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - from));
      if (PReadUpTo(fd, buf.data(), n, static_cast<off_t>(from)) != static_cast<ssize_t>(n)) return false;
      if (!toJournal(buf.data(), n)) return false;
      from += n;
    }
    return true;
  };
  uint64_t written = 0;
  if (!platform::WriteAll(jfd, h, sizeof h)) return false;
  if (!WriteToDoList(store, [&](const uint8_t* data, size_t n) {
        written += n;
        return toJournal(data, n);
      }))
    return false;
  head.oldSize = static_cast<uint64_t>(old.st_size);
  if (head.oldSize > written && !copyList(written, head.oldSize)) return false;
  head.newSize = std::max(written, head.oldSize);
  if (!copyList(0, head.oldSize)) return false;
  std::memcpy(h, kJournalMagic, sizeof kJournalMagic);
  PutU64(h + 16, head.newSize);
  PutU64(h + 24, head.oldSize);
  sum.Add(h, 32);
  PutU64(h + 32, sum.h);
  return PWriteAll(jfd, h, sizeof h, 0) && fsync(jfd) == 0;
}

namespace {

// Writes the journal's old content back over the list, at its old size.
bool RestoreOld(int jfd, const JournalHead& head, int fd) {
  std::vector<uint8_t> buf(kChunk);
  if (ftruncate(fd, static_cast<off_t>(head.oldSize)) != 0) return false;
  for (uint64_t at = 0; at < head.oldSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, head.oldSize - at));
    if (PReadUpTo(jfd, buf.data(), n, static_cast<off_t>(kJournalHeader + head.newSize + at)) !=
            static_cast<ssize_t>(n) ||
        !PWriteAll(fd, buf.data(), n, static_cast<off_t>(at)))
      return false;
    at += n;
  }
  return fsync(fd) == 0;
}

}  // namespace

std::string ToDoFile::JournalName() const { return file_ + ".journal"; }

bool ToDoFile::Recover() {
  const std::string journal = JournalName();
  int jfd = open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (jfd < 0) return errno == ENOENT;
  JournalHead head;
  bool ok = true;
  bool done = false;
  if (ReadJournalHead(jfd, head) && CutOffRewrite(jfd, head, fd_, &done) && !done)
    ok = ApplyJournal(jfd, head, fd_);
  // Finished now, finished before, or not ours to finish: either way the
  // journal has served. One that could not be applied stays for the next
  // call, and this one fails.
  if (ok) DropJournal(jfd, journal);
  close(jfd);
  return ok;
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
  // A program that replaces the file instead of rewriting it (as earlier
  // versions of this library did) may do so while we wait for the lock;
  // then the lock is on a file nobody reads any more, and we start again
  // on the new one.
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
  // A rewrite cut off by a crash is finished before the list is read.
  if (!Recover()) {
    Close();
    return false;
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
  if (fd_ < 0) return false;
  bool ok = false;
  const std::string journal = JournalName();
  // Only the holder of the lock writes the journal, so a name left by a
  // crashed writer is ours to clear (it was looked at when the list was
  // loaded).
  unlink(journal.c_str());
  int jfd = open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  JournalHead head;
  if (jfd >= 0 && WriteJournal(jfd, fd_, store_, head)) {
    ok = ApplyJournal(jfd, head, fd_);
    // Put the old list back (a full disk, say); if even that fails, the
    // journal stays and the next call finishes the rewrite.
    if (!ok && !RestoreOld(jfd, head, fd_)) {
      close(jfd);
      jfd = -1;
    }
  }
  if (jfd >= 0) {
    DropJournal(jfd, journal);
    close(jfd);
  }
  Close();
  store_.Clear();
  return ok;
}

}  // namespace sidecar

// The paged record store: a list of fixed-size records whose memory stays
// bounded by a few resident pages however long the list grows.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "sidecar/internal.h"

namespace sidecar {

std::string PagedStoreTempDirectory() {
  const char* dir = std::getenv("TEMP");
  if (!dir || !*dir) dir = std::getenv("TMP");
  std::string d = (dir && *dir) ? dir : "/tmp/";
  // The name is joined to the directory directly, so the directory must end
  // in a separator or the file would land beside it under a longer name.
  if (d.back() != '/') d += '/';
  return d;
}

PagedStore::PagedStore(size_t recordSize, size_t recordsPerPage, size_t residentPages)
    : recordSize_(recordSize), perPage_(recordsPerPage), resident_(residentPages ? residentPages : 1) {}

PagedStore::~PagedStore() { Clear(); }

void PagedStore::Clear() {
  if (tempFd_ >= 0) close(tempFd_);
  tempFd_ = -1;
  tempName_.clear();
  count_ = 0;
  pages_.clear();
  slots_.clear();
  slotPage_.clear();
  nextSlot_ = 0;
  failed_ = false;
}

namespace {
// Makes dir and its missing parents, ours alone. False when one cannot be
// made (a file in the way, no permission).
bool MakeDirectories(const std::string& dir) {
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool PagedStore::OpenTemp() {
  if (tempFd_ >= 0) return true;
  std::string dir = PagedStoreTempDirectory();
  // The temporary directory named in the environment is made when it is
  // missing, rather than failing a long list for want of it.
  if (access(dir.c_str(), F_OK) != 0 && !MakeDirectories(dir)) return false;
  std::minstd_rand rng(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid() << 8) ^
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  for (int tries = 0; tries < 1000; ++tries) {
    char name[32];
    std::snprintf(name, sizeof name, "msw%05d.tmp", static_cast<int>(rng() % 32768));
    std::string path = dir + name;
    // Created anew and for us alone; an existing name (or a link planted
    // under it) makes us draw again.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Unlinked at once: it goes away when closed, even if we crash.
      unlink(path.c_str());
      tempFd_ = fd;
      tempName_ = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

uint8_t* PagedStore::PageData(size_t page) {
  if (failed_ || page >= pages_.size()) return nullptr;
  Page& p = pages_[page];
  if (p.slot >= 0) return slots_[static_cast<size_t>(p.slot)].data();
  const size_t pageBytes = recordSize_ * perPage_;
  size_t slot;
  if (slots_.size() < resident_) {
    slots_.emplace_back(pageBytes, 0);
    slotPage_.push_back(-1);
    slot = slots_.size() - 1;
  } else {
    slot = nextSlot_;
    nextSlot_ = (nextSlot_ + 1) % resident_;
    long old = slotPage_[slot];
    if (old >= 0) {
      Page& o = pages_[static_cast<size_t>(old)];
      if (o.changed) {
        if (!OpenTemp()) {
          failed_ = true;
          return nullptr;
        }
        off_t at = static_cast<off_t>(old) * static_cast<off_t>(pageBytes);
        if (pwrite(tempFd_, slots_[slot].data(), pageBytes, at) != static_cast<ssize_t>(pageBytes)) {
          failed_ = true;
          return nullptr;
        }
        o.onDisk = true;
        o.changed = false;
      }
      o.slot = -1;
    }
  }
  uint8_t* data = slots_[slot].data();
  if (p.onDisk) {
    off_t at = static_cast<off_t>(page) * static_cast<off_t>(pageBytes);
    if (pread(tempFd_, data, pageBytes, at) != static_cast<ssize_t>(pageBytes)) {
      failed_ = true;
      return nullptr;
    }
  } else {
    std::memset(data, 0, pageBytes);
  }
  p.slot = static_cast<int>(slot);
  slotPage_[slot] = static_cast<long>(page);
  return data;
}

const uint8_t* PagedStore::Get(size_t index) {
  if (index >= count_) return nullptr;
  uint8_t* data = PageData(index / perPage_);
  return data ? data + (index % perPage_) * recordSize_ : nullptr;
}

bool PagedStore::Set(size_t index, const uint8_t* record) {
  if (index >= count_) return false;
  size_t page = index / perPage_;
  uint8_t* data = PageData(page);
  if (!data) return false;
  std::memmove(data + (index % perPage_) * recordSize_, record, recordSize_);
  pages_[page].changed = true;
  return true;
}

bool PagedStore::Append(const uint8_t* record) {
  if (failed_) return false;
  if (count_ / perPage_ >= pages_.size()) pages_.emplace_back();
  ++count_;
  if (!Set(count_ - 1, record)) {
    --count_;
    return false;
  }
  return true;
}

bool PagedStore::Delete(size_t index) {
  if (index >= count_) return false;
  return DeleteIf([n = size_t{0}, index](const uint8_t*) mutable { return n++ == index; }) == 1;
}

long PagedStore::DeleteIf(const std::function<bool(const uint8_t*)>& pred) {
  std::vector<uint8_t> rec(recordSize_);
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    const uint8_t* r = Get(i);
    if (!r) return -1;
    if (pred(r)) continue;
    if (kept != i) {
      std::memcpy(rec.data(), r, recordSize_);
      if (!Set(kept, rec.data())) return -1;
    }
    ++kept;
  }
  long removed = static_cast<long>(count_ - kept);
  count_ = kept;
  // Pages past the end are dropped, resident or not.
  size_t pagesNeeded = (count_ + perPage_ - 1) / perPage_;
  for (size_t p = pagesNeeded; p < pages_.size(); ++p) {
    if (pages_[p].slot >= 0) slotPage_[static_cast<size_t>(pages_[p].slot)] = -1;
  }
  pages_.resize(pagesNeeded);
  return removed;
}

}  // namespace sidecar

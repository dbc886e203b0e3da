#include "news/newspad.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/services.h"
#include "platform/fileutil.h"

namespace {

constexpr uint32_t kImportRnewsBatch = 64;

}  // namespace

CNewsScratchpad::~CNewsScratchpad() {
  if (fd_ >= 0) ::close(fd_);
}

bool CNewsScratchpad::Open(const std::string& user) {
  if (fd_ >= 0) return true;
  std::string name;
  bool made = tempFiles_->CreateTempFile("news", name);
  name_ = name;
  if (!made) return false;
  fd_ = platform::CreateOwnerOnly(name, O_RDWR | O_TRUNC);
  length_ = 0;
  committed_ = 0;
  // The mark goes first: nothing counts as collected before a killed run
  // can be sure to find the file again.
  if (fd_ < 0 || !importQueue_->BeginScratchpad(name, user, kImportRnewsBatch)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(name.c_str());
    return false;
  }
  return true;
}

bool CNewsScratchpad::Write(const char* data, size_t length) {
  if (fd_ < 0) return false;
  if (!platform::WriteAll(fd_, data, length)) {
    // Whatever part went out is no entry: the next write starts where
    // the length says, and the close cuts the rest.
    ::lseek(fd_, length_, SEEK_SET);
    return false;
  }
  length_ += static_cast<long>(length);
  return true;
}

bool CNewsScratchpad::Commit() {
  if (fd_ < 0) return false;
  committed_ = length_;
  return true;
}

bool CNewsScratchpad::PatchCount(long entryStart, long count) {
  if (fd_ < 0 || entryStart < 0 || entryStart + 9 > length_) return false;
  char text[24];
  int n = std::snprintf(text, sizeof text, "%ld", count);
  return n > 0 && ::pwrite(fd_, text, static_cast<size_t>(n), entryStart + 9) == n;
}

bool CNewsScratchpad::DiscardTail() {
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, committed_) != 0 || ::lseek(fd_, committed_, SEEK_SET) != committed_) return false;
  length_ = committed_;
  return true;
}

bool CNewsScratchpad::Sync() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

CNewsScratchpad::Closed CNewsScratchpad::Close(const std::string& service, const std::string& user) {
  if (fd_ < 0) return Closed::kNotOpen;
  // Only whole articles were committed: what follows the last is cut off.
  bool ok = ::ftruncate(fd_, committed_) == 0 && (committed_ == 0 || ::fdatasync(fd_) == 0);
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  // Left with its mark: the next start hands over what is whole in it.
  if (!ok) return Closed::kFailed;
  if (committed_ == 0) {
    ::unlink(name_.c_str());
    importQueue_->AbandonScratchpad(name_);
    return Closed::kDeleted;
  }
  // The forum file already counts these articles as collected: a batch the
  // to-do list refused keeps its mark, so the next start queues it again.
  return importQueue_->QueueForImport(service, name_, user, kImportRnewsBatch) ? Closed::kQueued
                                                                               : Closed::kNotQueued;
}

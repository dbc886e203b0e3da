#include "mail/pop3pad.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileutil.h"

CPop3Scratchpad::~CPop3Scratchpad() {
  if (fd_ >= 0) ::close(fd_);
}

bool CPop3Scratchpad::Create(const std::string& path) {
  if (fd_ >= 0) Close();
  path_ = path;
  buffer_.clear();
  flushed_ = 0;
  fd_ = platform::CreateOwnerOnly(path, O_RDWR | O_TRUNC);
  if (fd_ < 0) return false;
  buffer_.reserve(kBufferLimit);
  return true;
}

bool CPop3Scratchpad::Flush() {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, flushed_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      // What reached the file before the failure leaves the buffer, so the
      // logical end stays right and a later flush does not write it twice.
      int saved = errno;
      buffer_.erase(0, done);
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
    flushed_ += n;
  }
  buffer_.clear();
  return true;
}

bool CPop3Scratchpad::Write(const char* data, size_t len) {
  if (fd_ < 0) return false;
  if (buffer_.size() + len > kBufferLimit) {
    if (!Flush()) return false;
    if (len >= kBufferLimit) {
      buffer_.assign(data, len);
      return Flush();
    }
  }
  buffer_.append(data, len);
  return true;
}

bool CPop3Scratchpad::Patch(long offset, const std::string& text) {
  if (fd_ < 0 || offset < 0) return false;
  long end = offset + static_cast<long>(text.size());
  if (end > Offset()) return false;
  if (offset >= flushed_) {
    buffer_.replace(static_cast<size_t>(offset - flushed_), text.size(), text);
    return true;
  }
  // The header has already left the buffer: write the part that lies in
  // the file, and patch the rest (if any) in the buffer.
  size_t inFile = static_cast<size_t>(std::min(end, flushed_) - offset);
  size_t done = 0;
  while (done < inFile) {
    ssize_t n = ::pwrite(fd_, text.data() + done, inFile - done, offset + static_cast<long>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (inFile < text.size()) buffer_.replace(0, text.size() - inFile, text, inFile, std::string::npos);
  return true;
}

bool CPop3Scratchpad::Truncate(long offset) {
  if (fd_ < 0 || offset < 0) return false;
  if (offset >= flushed_) {
    if (offset - flushed_ < static_cast<long>(buffer_.size())) buffer_.resize(static_cast<size_t>(offset - flushed_));
    return true;
  }
  buffer_.clear();
  // A cut that failed leaves the file's end where it was, and Offset()
  // says so: nobody may take the file for cut.
  if (::ftruncate(fd_, offset) != 0) return false;
  flushed_ = offset;
  return true;
}

bool CPop3Scratchpad::Close(bool sync) {
  if (fd_ < 0) return true;
  bool ok = Flush();
  if (ok && sync && ::fdatasync(fd_) != 0) ok = false;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return ok;
}

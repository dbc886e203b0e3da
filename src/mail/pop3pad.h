// The POP3 collector's scratchpad: one file of memo records, written through
// a bounded buffer (so memory does not grow with the mailbox) and patched in
// place when a message's length is known. Created owner-only, never through
// a symbolic link.
#pragma once

#include <cstddef>
#include <string>

class CPop3Scratchpad {
 public:
  static constexpr size_t kBufferLimit = 64 * 1024;

  CPop3Scratchpad() = default;
  ~CPop3Scratchpad();
  CPop3Scratchpad(const CPop3Scratchpad&) = delete;
  CPop3Scratchpad& operator=(const CPop3Scratchpad&) = delete;

  // Creates (truncating) path for reading and writing. False with errno set.
  bool Create(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Logical end of the file: everything written so far, buffered or not.
  long Offset() const { return flushed_ + static_cast<long>(buffer_.size()); }
  // All of these return false when the file could not be written.
  bool Write(const char* data, size_t len);
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  // Overwrites bytes at an earlier offset (the memo header's length).
  bool Patch(long offset, const std::string& text);
  // Puts everything written so far into the file.
  bool Flush();
  // Cuts the file back to offset (drops an unfinished record). False, with
  // the end where it was, when the file cannot be cut.
  bool Truncate(long offset);
  // Writes out what is buffered and closes the file; with sync, only once
  // the data is on the disk.
  bool Close(bool sync = false);

 private:

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  long flushed_ = 0;
};

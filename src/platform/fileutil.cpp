#include "platform/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

int CreateOwnerOnly(const std::string& path, int flags) {
  // Opened without blocking: a FIFO in the file's place would otherwise
  // hold the open (or, read-write, every write once its buffer is full)
  // until someone reads it. Only a regular file is taken.
  int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An old file with a wider mode (from an earlier version, or copied in)
  // must not stay readable by others once we write mail or passwords to it.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

FILE* FopenOwnerOnly(const std::string& path, const char* mode) {
  int flags = 0;
  if (std::strchr(mode, '+'))
    flags = O_RDWR;
  else if (mode[0] == 'r')
    flags = O_RDONLY;
  else
    flags = O_WRONLY;
  if (mode[0] == 'w') flags |= O_TRUNC;
  if (mode[0] == 'a') flags |= O_APPEND;
  int fd = CreateOwnerOnly(path, flags);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

std::string FindFileNoCase(const std::string& dir, const std::string& name) {
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string exact = base + name;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(base.empty() ? "." : base.c_str());
  if (!d) return exact;
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return exact;
  std::sort(matches.begin(), matches.end());
  return base + matches.front();
}

std::vector<std::string> ListFilesWithSuffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  DIR* d = ::opendir(base.empty() ? "." : base.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    size_t len = std::strlen(e->d_name);
    if (len < suffix.size() || ::strcasecmp(e->d_name + len - suffix.size(), suffix.c_str()) != 0) continue;
    struct stat st {};
    if (::stat((base + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ReadRegularFile(const std::string& path, std::string& out, size_t maxSize) {
  return ReadRegularFile(path, out, maxSize, nullptr);
}

int OpenRegularFile(const std::string& path, int flags) {
  // Looked at before it is opened: opening a FIFO releases a writer waiting
  // on it, and opening a device can do things of its own (a terminal would
  // become ours). Opened without blocking all the same, for a FIFO put in
  // the place in between, and looked at again.
  struct stat st {};
  if (((flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = (flags & O_NOFOLLOW) && S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // A regular file does not block anyway; the flag would only surprise.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool ReadRegularFile(const std::string& path, std::string& out, size_t maxSize, struct stat* info) {
  out.clear();
  auto refuse = [](int err) {
    errno = err;
    return false;
  };
  int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  auto fail = [&](int err) {
    ::close(fd);
    out.clear();
    return refuse(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (static_cast<uint64_t>(st.st_size) > maxSize) return fail(EINVAL);
  // Read straight into the string, sized once: a large file then costs its
  // own size in memory and no more.
  size_t have = 0;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (have == out.size()) {
      // The file grew while it was read.
      if (out.size() > maxSize) return fail(EINVAL);
      out.resize(std::min(maxSize, out.size() * 2 + 8192) + 1);
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > maxSize) return fail(EINVAL);
  out.resize(have);
  if (info && ::fstat(fd, info) != 0) return fail(errno);
  ::close(fd);
  return true;
}

ssize_t ReadFull(int fd, void* data, size_t size, off_t offset) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = offset < 0 ? ::read(fd, p + got, size - got)
                           : ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform

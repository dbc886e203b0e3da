/*
 * Loads and saves a map of message keys and times as a counted binary file. Reading goes record by
 * record from the descriptor and keeps what was complete before a break; writing builds the whole
 * image in memory first. ReadU32 and PutU32 must stay mirror images, or saved files no longer
 * load.
 */
#include "mail/pmlfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// Loops because read may deliver fewer bytes than asked; end of file before len bytes counts as
// failure.
bool ReadAll(int fd, void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadU32(int fd, uint32_t* v) {
  unsigned char b[4];
  if (!ReadAll(fd, b, 4)) return false;
  *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

void PutU32(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 24));
}

}  // namespace

std::string PmlFileName(const std::string& serviceDir, const std::string& localUser) {
  return serviceDir + localUser.substr(0, 8) + ".pml";
}

bool ReadPmlFile(const std::string& path, PmlMap& ids) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A failed fstat leaves size 0, so no record passes the length check below.
  off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  off_t used = 4;
  uint32_t count = 0;
  if (ReadU32(fd, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t seen = 0, keyLen = 0;
      if (!ReadU32(fd, &seen) || !ReadU32(fd, &keyLen)) break;
      // Counts the record's two integers: in a 17-byte file used is now 12, so a first key of 5
      // bytes fits and one of 6 does not.
      used += 8;
      // A length beyond the end of the file is a damaged record: stop
      // instead of reserving memory for it.
      if (static_cast<off_t>(keyLen) > size - used) break;
      std::string key(keyLen, '\0');
      if (keyLen > 0 && !ReadAll(fd, key.data(), keyLen)) break;
      used += keyLen;
      // A key already in the map keeps its earlier time, since emplace does not overwrite.
      ids.emplace(std::move(key), seen);
    }
  }
  close(fd);
  return true;
}

bool WritePmlFile(const std::string& path, const PmlMap& ids) {
  std::vector<unsigned char> out;
  PutU32(out, static_cast<uint32_t>(ids.size()));
  for (const auto& [key, seen] : ids) {
    PutU32(out, seen);
    PutU32(out, static_cast<uint32_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const unsigned char* p = out.data();
  size_t left = out.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close can report a write error that write itself did not, so its result counts too.
  if (close(fd) != 0) ok = false;
  return ok;
}

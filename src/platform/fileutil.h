// File helpers shared by every layer: owner-only creation of files that hold
// mail, news, logs or passwords, and the exact-then-any-case name lookup that
// stands in for a file system that ignores letter case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Opens path with flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC and mode 0600.
// A symbolic link in the last component makes it fail (errno ELOOP), and so
// does anything but a regular file (a FIFO, a device: errno ENXIO or
// EINVAL), without waiting; a file that already exists and belongs to us is
// narrowed to owner-only. Returns the descriptor or -1 with errno set.
int CreateOwnerOnly(const std::string& path, int flags);

// Same, as a stdio stream with the given fopen mode ("w", "w+", "a", "r+").
// The file is created when absent; "w" and "w+" truncate it.
FILE* FopenOwnerOnly(const std::string& path, const char* mode);

// The name of a file in dir: name itself when it exists, else the first
// entry of dir (in name order) that equals name without regard to letter
// case, else name unchanged. dir may be empty (current directory) or end in
// a separator. Returns the full path (dir + found name).
std::string FindFileNoCase(const std::string& dir, const std::string& name);

// Regular files of dir whose names end in suffix, letter case ignored
// ("*.usr"), sorted by name so the order is stable. Names only, no directory.
std::vector<std::string> ListFilesWithSuffix(const std::string& dir, const std::string& suffix);

// Reads a whole regular file into out. Opened non-blocking, so a FIFO in
// the file's place cannot hold the caller; anything but a regular file, or a
// file larger than maxSize, fails with errno EINVAL (a missing file: ENOENT).
bool ReadRegularFile(const std::string& path, std::string& out, size_t maxSize = SIZE_MAX);

// Directory part of a path including its last '/', or "" when there is none.
std::string DirectoryOf(const std::string& path);

}  // namespace platform

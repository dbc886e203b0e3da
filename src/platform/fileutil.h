// File helpers shared by every layer: owner-only creation of files that hold
// mail, news, logs or passwords, and the exact-then-any-case name lookup that
// stands in for a file system that ignores letter case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// Opens a regular file for reading: the one way the program opens a file
// it reads (settings, language files, users' settings, the reply script,
// pending marks). Anything but a regular file (a FIFO, a device, a
// directory) is refused before it is opened, and the open itself does not
// block, so a FIFO put in the file's place at the last moment cannot hold
// the caller either. flags may add O_NOFOLLOW (a link is then refused with
// ELOOP). Returns a blocking, close-on-exec descriptor, or -1 with errno
// EINVAL for anything but a regular file, ENOENT for a missing one, EACCES
// and the like as open(2) gives them.
int OpenRegularFile(const std::string& path, int flags = 0);

// Reads a whole regular file, opened as above, into out. A file larger than
// maxSize fails with EINVAL.
bool ReadRegularFile(const std::string& path, std::string& out, size_t maxSize = SIZE_MAX);
// The same, also giving the file's status as it was when the read ended.
bool ReadRegularFile(const std::string& path, std::string& out, size_t maxSize, struct stat* info);

// Writes all of data, going on after a partial write or a signal. False on
// an error (errno says which).
bool WriteAll(int fd, const void* data, size_t size);

// Reads until size bytes are in or the file ends, going on after a short
// read or a signal; from the file position, or at offset (not moving the
// position) when one is given. The count read, or -1 on an error.
ssize_t ReadFull(int fd, void* data, size_t size, off_t offset = -1);

// Directory part of a path including its last '/', or "" when there is none.
std::string DirectoryOf(const std::string& path);

}  // namespace platform

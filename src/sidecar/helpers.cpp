// Messages, paths, shared files and profile key tables of the add-on library.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/fileutil.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "sidecar/internal.h"

namespace sidecar {

// ---- Messages -------------------------------------------------------------

std::string MessageText(int id) {
  // Ranges of numbers share one text.
  if (id >= 7100 && id <= 7200) id = 7100;
  else if (id >= 1489 && id <= 1688) id = 1489;
  else if (id >= 1013 && id <= 1098) id = 1013;
  switch (id) {
    case 5206: return "Out of memory";
    case 5755: return "Addons";
    default: return "LoadString(" + std::to_string(id) + ")";
  }
}

void ShowMessage(int id, const std::string& details, bool information) {
  std::string line = information ? "Hollibar" : MessageText(5755);
  line += ": ";
  line += MessageText(id);
  if (!details.empty()) line += " " + details;
  line += "\n";
  // One write, so lines of several processes do not interleave.
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

// ---- Paths ----------------------------------------------------------------

const std::string& ComputerName() {
  static const std::string name = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    std::string n(buf);
    if (n.size() > 40) n.resize(40);
    return n;
  }();
  return name;
}

namespace {

std::string lastMountSource;  // the share found last time
std::string lastMountPoint;

// Fields of the mount table escape blanks and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool NormalisePath(const std::string& path, std::string& out, const std::string& mountTable) {
  if (path.size() < 2 || path[0] != '/' || path[1] != '/') {
    out = path;
    return true;
  }
  // //computer/share/rest
  size_t computerEnd = path.find('/', 2);
  if (computerEnd == std::string::npos || computerEnd == 2) return false;
  size_t shareEnd = path.find('/', computerEnd + 1);
  if (shareEnd == computerEnd + 1) return false;
  std::string computer = path.substr(2, computerEnd - 2);
  std::string share = path.substr(0, shareEnd == std::string::npos ? path.size() : shareEnd);
  std::string rest = shareEnd == std::string::npos ? std::string() : path.substr(shareEnd);

  if (EqualNoCase(computer, ComputerName())) {
    out = rest.empty() ? "/" : rest;
    return true;
  }

  std::ifstream table(mountTable);
  if (!table) return false;
  std::string line, first;
  bool sawLast = false;
  while (std::getline(table, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    size_t sp2 = line.find(' ', sp + 1);
    std::string source = Unescape(line.substr(0, sp));
    std::string point = Unescape(line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
    while (source.size() > 2 && source.back() == '/') source.pop_back();
    if (!EqualNoCase(source, share)) continue;
    if (first.empty()) first = point;
    if (point == lastMountPoint && EqualNoCase(source, lastMountSource)) sawLast = true;
  }
  if (first.empty()) return false;
  // The mount used last time is tried first, as long as it still serves the
  // share.
  std::string point = sawLast ? lastMountPoint : first;
  lastMountSource = share;
  lastMountPoint = point;
  if (point.size() > 1 && point.back() == '/') point.pop_back();
  if (point == "/" && !rest.empty()) out = rest;
  else out = point + rest;
  return true;
}

bool ChangeDirectory(const std::string& dir) {
  std::string local;
  if (!NormalisePath(dir, local)) {
    ShowMessage(5571, dir);
    return false;
  }
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  if (local.empty()) return false;
  return chdir(local.c_str()) == 0;
}

std::string FindNoCase(const std::string& dir, const std::string& name) {
  // The platform joins with a separator when dir has none at its end.
  size_t cut = dir.empty() ? 0 : dir.size() + (dir.back() == '/' ? 0 : 1);
  return platform::FindFileNoCase(dir, name).substr(cut);
}

std::string AbsolutePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    full = std::string(cwd) + "/" + path;
  }
  // A network path keeps its two leading separators.
  bool network = full.size() > 1 && full[1] == '/' && (full.size() < 3 || full[2] != '/');
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // In a network path the computer and share cannot be climbed out of.
      if (!parts.empty() && !(network && parts.size() <= 2)) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = network ? "/" : "";
  for (const std::string& p : parts) out += "/" + p;
  if (out.empty() || out == "/") out = network ? "//" : "/";
  if (path.size() > 1 && path.back() == '/' && out.back() != '/') out += '/';
  return out;
}

// ---- Shared files ---------------------------------------------------------

namespace {

struct OpenFile {
  std::string path;
  int fd;
  bool locked;
};
std::vector<OpenFile>& OpenFiles() {
  static std::vector<OpenFile> files;
  return files;
}

int LockByte(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

int OpenShared(const std::string& path, const SharedOpen& how) {
  std::string local;
  if (!NormalisePath(path, local)) {
    if (!how.noWindows) ShowMessage(5571, path);
    local = path;
  }
  int flags = how.flags | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  // Nothing on this system refuses an open because another program has the
  // file open; a busy file is tried again a few times all the same.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    fd = open(local.c_str(), flags, 0600);
    if (fd >= 0 || (errno != EBUSY && errno != ETXTBSY) || attempt == 8) break;
    platform::SleepTicks(2000);
  }
  if (fd < 0) {
    int err = errno;
    if (!how.noWindows && err != ENOENT && err != EBADF && err != EINVAL)
      ShowMessage(5109, local + " " + std::to_string(err));
    errno = err;
    return -1;
  }
  if ((flags & O_APPEND) && (flags & O_CREAT)) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size == 0) {
      int plain = open(local.c_str(), (flags & ~(O_APPEND | O_CREAT | O_EXCL | O_TRUNC)), 0600);
      if (plain >= 0) {
        close(fd);
        fd = plain;
      }
    }
  }
  if (how.lock) {
    // Another holder is asked again at short intervals up to the deadline,
    // so a lock given up by one writer is taken at once by the next.
    // The wait runs on the program's clock, so a test on a manual clock
    // sees the whole wait without spending it.
    const uint32_t start = platform::GetTickCount();
    const uint32_t limit = how.lockWaitMs > 0 ? static_cast<uint32_t>(how.lockWaitMs) : 0;
    uint32_t pause = 2;
    while (LockByte(fd, F_WRLCK) != 0) {
      int err = errno;
      if ((err != EAGAIN && err != EACCES && err != EINTR) || platform::GetTickCount() - start >= limit) {
        close(fd);
        errno = err == EINTR ? EAGAIN : err;
        return -1;
      }
      platform::SleepTicks(pause);
      if (pause < 50) pause *= 2;
    }
  }
  OpenFiles().push_back({local, fd, how.lock});
  return fd;
}

bool CloseShared(int fd, bool noWindows) {
  auto& files = OpenFiles();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->fd != fd) continue;
    if (it->locked) LockByte(fd, F_UNLCK);
    files.erase(it);
    return close(fd) == 0;
  }
  if (!noWindows) ShowMessage(5073, std::to_string(fd), true);
  return false;
}

size_t OpenSharedCount() { return OpenFiles().size(); }

// ---- Profile key tables ---------------------------------------------------

namespace {
std::string& ReaderDir() {
  static std::string dir;
  return dir;
}
}  // namespace

void SetReaderDirectory(const std::string& dir) { ReaderDir() = dir; }
const std::string& ReaderDirectory() { return ReaderDir(); }

std::string ProfilePath(const std::string& name) {
  std::string full = name.find('/') != std::string::npos
                         ? name
                         : ReaderDir() + FindNoCase(ReaderDir(), name);
  std::string local;
  if (!NormalisePath(full, local)) return full;
  return local;
}

uint32_t ProfileNumber(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffull) v = 0xffffffffull;  // an absurd value saturates
  }
  return static_cast<uint32_t>(v);
}

void ReadKeyTable(const std::string& profile, const std::string& section, KeyEntry* table) {
  for (KeyEntry* e = table; e->key && e->key[0]; ++e) {
    // "~" cannot be a value of ours, so it marks an absent key. (The whole
    // value is read: a list of twenty add-on names is longer than the
    // 250 bytes once set aside for it, and cutting it would lose names.)
    std::string v = platform::GetProfileString(profile, section, e->key, "~");
    if (v == "~") {
      e->found = false;
      continue;
    }
    e->found = true;
    switch (e->kind) {
      case kKeyText:
        if (e->text) *e->text = v;
        break;
      case kKeyNumber:
      case kKeyNumber7:
        if (e->number) *e->number = ProfileNumber(v);
        break;
      case kKeyYesNo:
        if (e->yesNo) *e->yesNo = !v.empty() && (v[0] == '1' || v[0] == 'Y' || v[0] == 'y');
        break;
      default:
        break;
    }
  }
}

bool WriteKeyTable(const std::string& profile, const std::string& section, const KeyEntry* table) {
  bool ok = true;
  for (const KeyEntry* e = table; e->key && e->key[0]; ++e) {
    std::string v;
    switch (e->kind) {
      case kKeyText:
        v = e->text ? *e->text : std::string();
        // The profile functions take one pair of quotes off on reading; an
        // extra pair keeps a quoted value whole.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = "\"" + v + "\"";
        break;
      case kKeyNumber:
      case kKeyNumber7:
        v = std::to_string(e->number ? *e->number : 0u);
        break;
      case kKeyYesNo:
        v = (e->yesNo && *e->yesNo) ? "YES" : "NO";
        break;
      default:
        continue;
    }
    ok = platform::WriteProfileString(profile, section, e->key, v.c_str()) && ok;
  }
  return ok;
}

}  // namespace sidecar

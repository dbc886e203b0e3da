#include "maildir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/padreader.h"
#include "platform/fileutil.h"
#include "platform/sysinfo.h"

namespace maildir {

namespace {

constexpr uint32_t kMailScratchpad = 8;
constexpr uint32_t kRnewsBatch = 64;
constexpr uint32_t kArticleScratchpad = 0x20408;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool MakeDir(const std::string& dir) { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

bool FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A destination or group names one folder: nothing that leaves it, and
// for a Maildir++ folder no "/" (its hierarchy is written with dots).
std::string SafeName(std::string name, const char* fallback) {
  for (char& c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  if (name.empty() || name == "." || name == ".." || name[0] == '.') return fallback;
  return name;
}

// The whole file, mapped for reading.
class Mapped {
 public:
  bool Open(const std::string& path, std::string& why) {
    int fd = platform::OpenRegularFile(path, O_NOFOLLOW);
    if (fd < 0) {
      why = Errno(path);
      return false;
    }
    if (::fstat(fd, &st_) != 0) {
      why = Errno(path);
      ::close(fd);
      return false;
    }
    size_ = static_cast<size_t>(st_.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        why = Errno(path);
        ::close(fd);
        return false;
      }
      data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    return true;
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  const struct stat& Stat() const { return st_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  struct stat st_ {};
};

}  // namespace

Filer::Filer(std::string root) : root_(std::move(root)) {
  if (!root_.empty() && root_.back() != '/') root_ += '/';
  // The host part of a Maildir name may hold neither "/" nor ":".
  host_ = platform::HostName();
  if (host_.empty()) host_ = "localhost";
  for (char& c : host_)
    if (c == '/' || c == ':') c = '_';
}

bool Filer::Prepare(const std::string& dir, bool subfolder, std::string& why) {
  for (const std::string& d : {dir, dir + "tmp", dir + "new", dir + "cur"}) {
    if (!MakeDir(d)) {
      why = Errno("cannot make " + d);
      return false;
    }
  }
  if (subfolder) {
    // Maildir++ marks a subfolder with this empty file.
    int fd = platform::CreateOwnerOnly(dir + "maildirfolder", O_WRONLY);
    if (fd < 0) {
      why = Errno("cannot create " + dir + "maildirfolder");
      return false;
    }
    ::close(fd);
  }
  return true;
}

bool Filer::AlreadyFiled(const std::string& dir, const std::string& name) {
  auto it = known_.find(dir);
  if (it == known_.end()) {
    std::set<std::string>& names = known_[dir];
    for (const char* sub : {"new", "cur"}) {
      DIR* d = ::opendir((dir + sub).c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        names.insert(n.substr(0, n.find(':')));
      }
      ::closedir(d);
    }
    it = known_.find(dir);
  }
  return it->second.count(name) != 0;
}

namespace {

// The message as it was before it travelled: every collector stores a
// line's leading dot doubled, as the server sent it, and a mail reader
// takes the file for the message itself.
std::string Undoubled(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lineStart && c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      lineStart = false;
      continue;
    }
    lineStart = c == '\n';
    out += c;
  }
  return out;
}

}  // namespace

bool Filer::Deliver(const std::string& dir, const std::string& name, const char* data, size_t size,
                    std::string& why) {
  // A tmp/ file of this name is one a killed run left: it is written anew,
  // or removed when the message made it into new/ before the kill.
  std::string temp = dir + "tmp/" + name;
  if (AlreadyFiled(dir, name)) {
    ::unlink(temp.c_str());
    return true;
  }
  int fd = platform::CreateOwnerOnly(temp, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    why = Errno("cannot create " + temp);
    return false;
  }
  std::string message = Undoubled(std::string_view(data, size));
  bool ok = platform::WriteAll(fd, message.data(), message.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  std::string final = dir + "new/" + name;
  if (!ok || (::link(temp.c_str(), final.c_str()) != 0 && errno != EEXIST)) {
    why = Errno("cannot file " + final);
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(temp.c_str());
  known_[dir].insert(name);
  return true;
}

Filed Filer::File(const std::string& path, const std::string& destination, uint32_t type, std::string& why) {
  if (type != kMailScratchpad && type != kRnewsBatch && type != kArticleScratchpad) return Filed::kNotMine;
  Mapped file;
  if (!file.Open(path, why)) return Filed::kFailed;
  std::string_view data = file.View();
  std::vector<padreader::Entry> entries;
  bool whole = type == kMailScratchpad ? padreader::ReadMemoRecords(data, entries)
               : type == kRnewsBatch   ? padreader::ReadRnewsBatch(data, entries)
                                       : padreader::ReadArticleScratchpad(data, entries);
  std::string box = root_ + SafeName(destination, "messages") + "/";
  if (!MakeDir(root_) || !Prepare(box, false, why)) {
    if (why.empty()) why = Errno("cannot make " + root_);
    return Filed::kFailed;
  }
  if (type == kRnewsBatch) {
    std::string group = padreader::BatchGroup(data, entries);
    for (auto& e : entries) e.group = group;
  }
  // The scratchpad's identity: the same file filed again gives the same
  // names, another file (even one that took its inode) other ones.
  const struct stat& st = file.Stat();
  char stem[160];
  std::snprintf(stem, sizeof stem, "%lld.I%llxM%ldS%lld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_ino), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<long long>(st.st_size));
  std::set<std::string> touched;
  for (size_t i = 0; i < entries.size(); ++i) {
    const padreader::Entry& e = entries[i];
    std::string dir = box;
    if (type != kMailScratchpad) {
      dir = box + "." + SafeName(e.group, "unknown-group") + "/";
      if (!touched.count(dir) && !Prepare(dir, true, why)) return Filed::kFailed;
    }
    std::string name = std::string(stem) + "R" + std::to_string(i + 1) + "." + host_;
    if (!Deliver(dir, name, data.data() + e.offset, e.length, why)) return Filed::kFailed;
    touched.insert(dir);
  }
  // Nothing counts as filed before the names in new/ are on the disk.
  for (const std::string& dir : touched) {
    if (!FsyncDir(dir + "new")) {
      why = Errno("cannot flush " + dir + "new");
      return Filed::kFailed;
    }
  }
  if (!whole) why = "holds bytes that are no whole message after message " + std::to_string(entries.size());
  return whole ? Filed::kAll : Filed::kPartly;
}

}  // namespace maildir

/*
 * Keeps one account's grant as a small JSON file in a private folder. Load and Save both go
 * through OpenFolder, which checks the folder's owner and mode, and then name the file relative to
 * the descriptor it returns, so the folder checked is the folder used. Save writes a temporary
 * file beside the real one, renames it into place, and then clears temporaries left by dead
 * processes. The object holds just the names built in the constructor; no grant is cached between
 * calls.
 */
#include "oauth/grantstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "oauth/jsonlimits.h"
#include "platform/fileutil.h"

namespace oauth {

namespace {

constexpr size_t kMaxGrantFile = 65536;

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Closes its descriptor on each way out of a function. Copying is deleted because two owners would
// close the same number twice, perhaps after it had been given to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

// "../x" becomes "%2E.%2Fx". "%" itself is escaped too, as "%25", so two different texts cannot
// give the same part.
std::string FileNamePart(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' ||
                 c == '_' || c == '+' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

GrantStore::GrantStore(std::string settingsFolder, std::string service, std::string account) {
  folder_ = std::move(settingsFolder) + "oauth";
  // "," never appears in an escaped part, so it cannot join two pairs into
  // the same name.
  name_ = FileNamePart(service) + "," + FileNamePart(account) + ".grant";
  path_ = folder_ + "/" + name_;
}

int GrantStore::OpenFolder(bool create, std::string* why) const {
  if (create && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = Errno(("cannot make " + folder_).c_str(), errno);
    return -1;
  }
  Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    int err = errno;
    // A folder that is not there leaves why empty when create is false; Load depends on that to
    // tell kMissing from kFailed.
    if (err != ENOENT || create) *why = Errno(("cannot open " + folder_).c_str(), err);
    return -1;
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    *why = folder_ + " does not belong to this user";
    return -1;
  }
  // Only its owner may look into a folder of grants.
  if ((st.st_mode & 077) != 0) ::fchmod(dir.get(), 0700);
  return dir.release();
}

GrantStore::LoadResult GrantStore::Load(Grant* grant, std::string* why) const {
  *grant = Grant();
  std::string folderWhy;
  Fd dir(OpenFolder(false, &folderWhy));
  if (dir.get() < 0) {
    if (folderWhy.empty()) return LoadResult::kMissing;
    *why = folderWhy;
    return LoadResult::kFailed;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the S_ISREG test below then
  // refuses it.
  Fd fd(::openat(dir.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return LoadResult::kMissing;
    *why = Errno(("cannot read " + path_).c_str(), errno);
    return LoadResult::kFailed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxGrantFile)) {
    *why = path_ + " is not a grant file";
    return LoadResult::kFailed;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = platform::ReadFull(fd.get(), text.data(), text.size());
  if (n < 0) {
    *why = Errno(("cannot read " + path_).c_str(), errno);
    return LoadResult::kFailed;
  }
  text.resize(static_cast<size_t>(n));
  nlohmann::json doc;
  // doc stays null when the text is out of bounds, and a parse error gives a discarded value
  // instead of an exception. Neither is an object, so field returns empty and both end as "holds
  // no refresh token".
  if (JsonWithinBounds(text, kMaxGrantFile, 2)) doc = nlohmann::json::parse(text, nullptr, false);
  auto field = [&doc](const char* name) {
    auto it = doc.is_object() ? doc.find(name) : doc.end();
    return doc.is_object() && it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  grant->refreshToken = field("refresh_token");
  if (grant->refreshToken.empty()) {
    *why = path_ + " holds no refresh token";
    return LoadResult::kFailed;
  }
  grant->accessToken = field("access_token");
  // doc is an object by now, since a refresh token was found in it. Without an integer here,
  // expiresAt stays 0.
  if (doc.contains("expires_at") && doc["expires_at"].is_number_integer())
    grant->expiresAt = doc["expires_at"].get<int64_t>();
  return LoadResult::kLoaded;
}

bool GrantStore::Save(const Grant& grant, std::string* why) const {
  Fd dir(OpenFolder(true, why));
  if (dir.get() < 0) return false;
  nlohmann::json doc = {{"refresh_token", grant.refreshToken},
                        {"access_token", grant.accessToken},
                        {"expires_at", grant.expiresAt}};
  std::string text = doc.dump() + "\n";
  // One temporary name per process: two runs saving at once each write
  // their own, and the last rename wins whole.
  std::string temp = name_ + ".new" + std::to_string(::getpid());
  Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    *why = Errno(("cannot write " + folder_ + "/" + temp).c_str(), errno);
    return false;
  }
  // The mode given to openat counts only when the file is created, so fchmod also covers one left
  // by an earlier process with the same number. fsync comes before the rename, or the new name
  // could survive a crash without its contents.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && platform::WriteAll(fd.get(), text.data(), text.size()) &&
            ::fsync(fd.get()) == 0;
  int err = errno;
  // release comes first, or the destructor would close the number again. Write errors may show up
  // as late as close, so its result counts, but it does not replace an earlier err.
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(dir.get(), temp.c_str(), dir.get(), name_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    *why = Errno(("cannot save " + path_).c_str(), err);
    return false;
  }
  // The rename itself is durable only once the folder is.
  if (::fsync(dir.get()) != 0) {
    *why = Errno(("cannot save " + path_).c_str(), errno);
    return false;
  }
  RemoveStaleTemporaries(dir.get());
  return true;
}

void GrantStore::RemoveStaleTemporaries(int dirFd) const {
  // A run killed between writing its temporary file and the rename leaves
  // it behind, with a refresh token in it: it goes once its writer has.
  int scan = ::dup(dirFd);
  // closedir also closes the descriptor given to fdopendir, hence the duplicate: dirFd still
  // belongs to Save.
  DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (!d) {
    if (scan >= 0) ::close(scan);
    return;
  }
  const std::string prefix = name_ + ".new";
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = entry.substr(prefix.size());
    // Nine digits at most keep the number within a 32-bit pid_t.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t writer = static_cast<pid_t>(std::stol(digits));
    // Signal 0 tests for the process without sending anything. ESRCH means it is gone; EPERM would
    // mean it lives under another user, so its file stays.
    if (writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH) ::unlinkat(dirFd, entry.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace oauth

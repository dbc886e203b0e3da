#include "platform/endpoint.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A directory we made ourselves, or one that already is ours and shut to
// everybody else; anything else could let another user read our
// notifications or plant sockets of their own.
bool UsableDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Endpoint files of a class, the names "C.<pid>" and "C.<pid>.<n>".
std::vector<std::string> Candidates(const std::string& dir, const std::string& windowClass) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const std::string prefix = windowClass + ".";
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && ((c >= '0' && c <= '9') || c == '.');
    if (digits) out.push_back(dir + "/" + std::string(name));
  }
  closedir(d);
  return out;
}

// Connects a datagram socket to the endpoint: it succeeds only while a
// socket is bound there. A refused connection from a dead process marks a
// stale file, which is removed.
int ConnectTo(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(path, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  int err = errno;
  close(fd);
  if (err == ECONNREFUSED || err == ENOENT) {
    long pid = EndpointProcess(path);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink(path.c_str());
  }
  return -1;
}

}  // namespace

std::string EndpointDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string dir = std::string(runtime) + "/hollibar";
    if (UsableDirectory(dir)) return dir;
  }
  std::string dir = "/tmp/hollibar-" + std::to_string(geteuid());
  if (UsableDirectory(dir)) return dir;
  return std::string();
}

long EndpointProcess(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find('.');
  if (dot == std::string::npos) return -1;
  // The class itself holds no dot (it is a window class name), so the pid
  // follows the first one.
  const char* p = name.c_str() + dot + 1;
  char* end = nullptr;
  long pid = std::strtol(p, &end, 10);
  if (end == p || pid <= 0) return -1;
  return pid;
}

Endpoint::Endpoint(int fd, std::string path, std::string windowClass, std::string title)
    : fd_(fd), path_(std::move(path)), class_(std::move(windowClass)), title_(std::move(title)) {}

Endpoint::~Endpoint() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::unique_ptr<Endpoint> Endpoint::Create(const std::string& windowClass, const std::string& title) {
  if (!PlainName(windowClass)) return nullptr;
  std::string dir = EndpointDirectory();
  if (dir.empty()) return nullptr;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::string base = dir + "/" + windowClass + "." + std::to_string(getpid());
  for (int n = 0; n < 1000; ++n) {
    std::string path = n == 0 ? base : base + "." + std::to_string(n);
    sockaddr_un addr;
    socklen_t len;
    if (!FillAddress(path, addr, len)) break;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      return std::unique_ptr<Endpoint>(new Endpoint(fd, path, windowClass, title));
    }
    if (errno != EADDRINUSE) break;
    // A file of our own pid left by an earlier process with the same pid is
    // stale; one of this process is another window of the same class.
    int probe = ConnectTo(path);
    if (probe >= 0) {
      close(probe);
      continue;
    }
    if (unlink(path.c_str()) == 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      return std::unique_ptr<Endpoint>(new Endpoint(fd, path, windowClass, title));
    }
  }
  close(fd);
  return nullptr;
}

bool Endpoint::Receive(std::string& message, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buf[512];
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return false;
  message.assign(buf, static_cast<size_t>(n));
  return true;
}

std::string FindEndpoint(const std::string& windowClass) {
  if (!PlainName(windowClass)) return std::string();
  std::string dir = EndpointDirectory();
  if (dir.empty()) return std::string();
  for (const std::string& path : Candidates(dir, windowClass)) {
    int fd = ConnectTo(path);
    if (fd >= 0) {
      close(fd);
      return path;
    }
  }
  return std::string();
}

bool PostToEndpoint(const std::string& windowClass, const std::string& message) {
  if (!PlainName(windowClass)) return false;
  std::string dir = EndpointDirectory();
  if (dir.empty()) return false;
  for (const std::string& path : Candidates(dir, windowClass)) {
    int fd = ConnectTo(path);
    if (fd < 0) continue;
    ssize_t n = send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    int err = errno;
    close(fd);
    // A full queue means the owner has notifications waiting already, so it
    // will look at the list anyway.
    if (n >= 0 || err == EAGAIN) return true;
  }
  return false;
}

}  // namespace platform

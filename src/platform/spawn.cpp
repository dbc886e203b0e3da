#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/tick.h"

extern char** environ;

namespace platform {

namespace {

// The file actions and attributes of one posix_spawn, released with it;
// err keeps the first failure of setting them up, and the spawn does not
// run after one.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;
  bool haveActions = false;
  bool haveAttr = false;

  SpawnSetup() {
    err = posix_spawn_file_actions_init(&actions);
    haveActions = err == 0;
    if (!err) err = posix_spawnattr_init(&attr);
    haveAttr = haveActions && err == 0;
  }
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Spawn(const std::string& program, const std::vector<std::string>& args, pid_t& child) {
    if (err) return err;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  }
};

}  // namespace

int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, pid_t* pid) {
  SpawnSetup s;
  if (!s.err) s.err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!s.err) s.err = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (!s.err && !workingDirectory.empty())
    s.err = posix_spawn_file_actions_addchdir_np(&s.actions, workingDirectory.c_str());
  if (!s.err) s.err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  int err = s.Spawn(program, args, child);
  if (!err && pid) *pid = child;
  return err;
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void SleepMs(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty element is the current directory, as the shell reads it.
    std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

ChildProcess::~ChildProcess() {
  if (Running()) Kill();
  CloseOutput();
}

int ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  if (Started()) return EBUSY;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid_t child = -1;
  int err = 0;
  {
    SpawnSetup s;
    if (!s.err) s.err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!s.err) s.err = posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
    if (!s.err) s.err = posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
    if (!s.err)
      s.err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!s.err) s.err = posix_spawnattr_setpgroup(&s.attr, 0);
    // The caller's loop may block signals or catch them; the child starts
    // with the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!s.err) s.err = posix_spawnattr_setsigmask(&s.attr, &none);
    if (!s.err) s.err = posix_spawnattr_setsigdefault(&s.attr, &all);
    err = s.Spawn(program, args, child);
  }
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return err;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  pid_ = child;
  outFd_ = fds[0];
  output_.clear();
  return 0;
}

void ChildProcess::Drain() {
  if (outFd_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n > 0) {
      size_t room = kMaxOutput - output_.size();
      output_.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of output: every writer has gone.
    if (n == 0) CloseOutput();
    return;
  }
}

void ChildProcess::CloseOutput() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

bool ChildProcess::Poll() {
  if (!Running()) return ended_;
  Drain();
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    // Collected elsewhere, or not ours after all: nothing more will come.
    exitCode_ = -1;
  }
  ended_ = true;
  // Everything the child wrote is in the pipe now; a grandchild that still
  // holds the pipe open is not waited for.
  Drain();
  CloseOutput();
  return true;
}

bool ChildProcess::Wait(uint32_t timeoutMs) {
  const uint32_t start = MonotonicTick();
  while (!Poll()) {
    uint32_t spent = MonotonicTick() - start;
    if (spent >= timeoutMs) {
      Kill();
      return false;
    }
    uint32_t left = timeoutMs - spent;
    int slice = static_cast<int>(left < 20u ? left : 20u);
    if (outFd_ >= 0) {
      pollfd p{outFd_, POLLIN, 0};
      ::poll(&p, 1, slice);
      // The pipe at its end keeps reporting; the child's exit comes soon
      // after and is waited for by time alone.
      if (p.revents & (POLLHUP | POLLERR)) Drain();
    } else {
      SleepMs(slice > 2 ? 2u : static_cast<unsigned>(slice));
    }
  }
  return true;
}

void ChildProcess::Kill() {
  if (!Running()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  killed_ = true;
  ended_ = true;
  exitCode_ = -1;
  Drain();
  CloseOutput();
}

}  // namespace platform

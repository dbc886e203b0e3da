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

int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  if (int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!err && !workingDirectory.empty())
    err = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  if (!err) err = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  err = posix_spawnattr_init(&attr);
  if (err) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!err) err = posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
  if (!err) err = posix_spawnattr_setpgroup(&attr, 0);
  // The caller's loop may block signals or catch them; the child starts with
  // the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &none);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  if (!err) err = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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

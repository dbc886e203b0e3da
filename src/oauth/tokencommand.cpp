#include "oauth/tokencommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "oauth/sasl.h"
#include "platform/spawn.h"

extern char** environ;

namespace oauth {

namespace {

// What is kept of standard error: its first line is all that is shown.
constexpr size_t kMaxStderr = 4096;
constexpr size_t kMaxShownLine = 200;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The first non-empty line of standard error, printable, cut, and without
// the token should the command have echoed it there too.
std::string FirstLine(const std::string& err, const std::string& token) {
  size_t pos = 0;
  std::string line;
  while (pos < err.size() && line.empty()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    line = TrimBlanks(err.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!token.empty()) {
    for (size_t at; (at = line.find(token)) != std::string::npos;) line.replace(at, token.size(), "[token]");
  }
  std::string out;
  for (char c : line.substr(0, kMaxShownLine)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string WithStderr(std::string text, const std::string& err, const std::string& token) {
  std::string line = FirstLine(err, token);
  if (!line.empty()) text += ": " + line;
  return text;
}

// The environment with the account added (a former value replaced).
std::vector<std::string> ChildEnvironment(const std::string& account) {
  std::vector<std::string> env;
  const char kName[] = "SKYLARK_OAUTH_ACCOUNT=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kName, sizeof kName - 1) != 0) env.emplace_back(*e);
  env.push_back(kName + account);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> SplitCommandWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size())
        word += text[++i];
      else if (c == '"')
        quoted = false;
      else
        word += c;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return {};
  if (inWord) words.push_back(word);
  return words;
}

CommandRun RunTokenCommand(const std::vector<std::string>& words, const std::string& account, int timeoutSeconds) {
  CommandRun run;
  if (words.empty()) {
    run.failure = "the token command is empty";
    return run;
  }
  std::string program = platform::FindProgram(words[0]);
  if (program.empty()) {
    run.failure = "token command " + words[0] + " not found";
    return run;
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.failure = std::string("cannot start the token command: ") + std::strerror(errno);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    run.failure = std::string("cannot start the token command: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a timed-out command is killed with all it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> argvWords = words;
  std::vector<std::string> envWords = ChildEnvironment(account);
  std::vector<char*> argv = Pointers(argvWords);
  std::vector<char*> envp = Pointers(envWords);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.failure = "cannot start token command " + words[0] + ": " + std::strerror(rc);
    return run;
  }

  std::string stdoutText, stderrText;
  bool tooLong = false, timedOut = false;
  int fds[2] = {out[0], err[0]};
  const long long deadline = NowMs() + static_cast<long long>(timeoutSeconds) * 1000;
  while (fds[0] >= 0 || fds[1] >= 0) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    int ready = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool isOut = p[i].fd == fds[0];
      if (got <= 0) {
        ::close(p[i].fd);
        fds[isOut ? 0 : 1] = -1;
        continue;
      }
      if (isOut) {
        stdoutText.append(buf, static_cast<size_t>(got));
        // A token and a line end, and room for blanks around it.
        if (stdoutText.size() > kMaxTokenBytes + 64) tooLong = true;
      } else if (stderrText.size() < kMaxStderr) {
        stderrText.append(buf, static_cast<size_t>(got));
      }
    }
    if (tooLong) break;
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // Both pipes closed does not mean the child has ended (it may have
  // closed them itself): the time bound holds for the exit too.
  int status = 0;
  bool ended = false;
  while (!timedOut && !tooLong) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (NowMs() >= deadline) {
      timedOut = true;
      break;
    }
    ::usleep(10000);
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::string token = TrimBlanks(stdoutText);
  if (timedOut) {
    run.failure = WithStderr("the token command did not finish within " + std::to_string(timeoutSeconds) +
                                 " seconds",
                             stderrText, token);
    return run;
  }
  if (tooLong) {
    run.failure = "the token command printed more than 16 KB";
    return run;
  }
  if (WIFSIGNALED(status)) {
    run.failure = WithStderr("the token command was ended by signal " + std::to_string(WTERMSIG(status)),
                             stderrText, token);
    return run;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.failure = WithStderr("the token command failed with exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
                             stderrText, token);
    return run;
  }
  if (token.empty()) {
    run.failure = WithStderr("the token command printed no token", stderrText, token);
    return run;
  }
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7f) {
      run.failure = "the token command printed more than one word, or control characters";
      return run;
    }
  }
  if (token.size() > kMaxTokenBytes) {
    run.failure = "the token command printed more than 16 KB";
    return run;
  }
  run.ok = true;
  run.token = std::move(token);
  return run;
}

}  // namespace oauth

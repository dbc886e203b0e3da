// Starting other programs: without waiting for them (the importer), or
// with their output read back under a time bound (the network manager's
// command-line tool), so that a program that hangs cannot hold a session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Starting another program without waiting for it: the child runs in a
// session of its own with standard input and output on /dev/null (standard
// error stays the caller's, so its complaints reach the same place), in the
// working directory given.
// args are the arguments after the program name. Returns 0 and sets *pid
// when the program was started, else the errno of the failure (including a
// failed exec, which posix_spawn reports to the caller).
int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, pid_t* pid = nullptr);

// Where a program of this name is run from: the name itself when it holds a
// '/', else the first executable regular file of that name in the
// directories of PATH. Empty when there is none.
std::string FindProgram(const std::string& name);

// A program whose output is read back. Standard input is /dev/null;
// standard output and standard error go into one pipe that the caller
// reads without blocking. The child leads a process group of its own, so
// that killing it also ends whatever it started. Time bounds are real
// milliseconds (MonotonicTick), whatever clock the program runs on: the
// child runs in real time.
class ChildProcess {
 public:
  // Output kept; what comes beyond is read and dropped, so a chatty child
  // never blocks on a full pipe.
  static constexpr size_t kMaxOutput = 65536;

  ChildProcess() = default;
  // A child still running is killed and collected.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // program is a path (see FindProgram), args the arguments after its
  // name. Returns 0, or the errno of the failure.
  int Start(const std::string& program, const std::vector<std::string>& args);
  // Reads what the pipe holds and collects the child if it has ended, without
  // waiting. True once it has ended.
  bool Poll();
  // Polls until the child ends or timeoutMs have passed since this call; a
  // child still running then is killed. True when it ended by itself.
  bool Wait(uint32_t timeoutMs);
  // Kills the child's process group and collects the child.
  void Kill();

  bool Started() const { return pid_ > 0 || ended_; }
  bool Running() const { return pid_ > 0 && !ended_; }
  bool Ended() const { return ended_; }
  // Killed by Kill() or by Wait's bound.
  bool Killed() const { return killed_; }
  // The exit code; -1 when a signal ended it.
  int ExitCode() const { return exitCode_; }
  // Standard output and standard error, interleaved as written.
  const std::string& Output() const { return output_; }

 private:
  void Drain();
  void CloseOutput();

  pid_t pid_ = -1;
  int outFd_ = -1;
  bool ended_ = false;
  bool killed_ = false;
  int exitCode_ = -1;
  std::string output_;
};

}  // namespace platform

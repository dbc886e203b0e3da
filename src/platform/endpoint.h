// Named endpoints stand in for top-level windows found by class. A window of
// class C is a Unix datagram socket bound at <dir>/C.<pid> (or C.<pid>.<n>
// for further windows of the same class in one process), where <dir> is
// $XDG_RUNTIME_DIR/hollibar, or /tmp/hollibar-<uid> without it; the
// directory is ours alone (mode 0700). Finding a window means finding an
// endpoint that still answers; posting a message sends it one datagram such
// as "WM_COMMAND 4481 0". Files left behind by dead processes are removed
// when they are met.
#pragma once

#include <memory>
#include <string>

namespace platform {

// The endpoint directory, created when missing. Empty when it cannot be made
// or is not a directory owned by this user with no access for others.
std::string EndpointDirectory();

class Endpoint {
 public:
  // Binds a new endpoint of the given class; nullptr when that fails. The
  // class must be a plain name (no separator, not "." or "..").
  static std::unique_ptr<Endpoint> Create(const std::string& windowClass,
                                          const std::string& title = std::string());
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  const std::string& WindowClass() const { return class_; }
  const std::string& Title() const { return title_; }

  // Waits up to timeoutMs (0: do not wait, negative: for ever) for one
  // datagram. Returns false on time-out or error.
  bool Receive(std::string& message, int timeoutMs);

 private:
  Endpoint(int fd, std::string path, std::string windowClass, std::string title);
  int fd_;
  std::string path_;
  std::string class_;
  std::string title_;
};

// Path of a live endpoint of the class, or empty when none answers.
std::string FindEndpoint(const std::string& windowClass);

// Sends the message to the first live endpoint of the class. Returns false
// when there is none or the datagram could not be delivered.
bool PostToEndpoint(const std::string& windowClass, const std::string& message);

// The process id a given endpoint path names, or -1.
long EndpointProcess(const std::string& path);

}  // namespace platform

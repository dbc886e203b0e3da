// The program's one thread of control: a poll loop with file-descriptor
// watches, periodic timers keyed by (owner, id), a modal run that returns the
// value given to EndModal, results posted from other threads through an
// eventfd, and SIGINT/SIGTERM/SIGHUP delivered as ordinary loop events.
// Its timers and waits run on the program's clock (platform/tick.h).
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of the calling thread's program: the one made first and alive.
  static EventLoop& Current();

  // Watch fd for the poll events in `events` (POLLIN, POLLOUT). The callback
  // gets revents. Changing the mask of a watched fd is SetFdEvents. A watch
  // whose mask is 0 is left out of poll altogether, so a hang-up or error on
  // it (which poll reports whatever the mask) waits until a mask is set again
  // instead of making the loop spin.
  void WatchFd(int fd, short events, std::function<void(short revents)> cb);
  void SetFdEvents(int fd, short events);
  void UnwatchFd(int fd);

  // Periodic timer until killed; setting an existing (owner, id) restarts it
  // with the new period and callback. A due timer fires at most once per loop
  // turn and never re-entrantly.
  void SetTimer(const void* owner, unsigned id, unsigned periodMs, std::function<void()> cb);
  void KillTimer(const void* owner, unsigned id);
  void KillTimers(const void* owner);

  // Runs fn on the next turn of the loop, after timers and input have been
  // served. Loop thread only.
  void Defer(std::function<void()> fn);
  // Runs fn on the loop thread; callable from any thread.
  void Post(std::function<void()> fn);
  // Post for a thread that may outlive the loop: does nothing (and returns
  // false) when `loop` has been destroyed meanwhile.
  static bool PostIfAlive(EventLoop* loop, std::function<void()> fn);

  // SIGINT, SIGTERM and SIGHUP become calls of handler(signo) on the loop.
  void OnTerminationSignal(std::function<void(int signo)> handler);

  // Runs the loop until EndModal; returns its value. Nested runs are allowed.
  int RunModal();
  void EndModal(int result);

  // One turn: waits at most timeoutMs (-1: until something happens), then
  // serves what is ready. For tests and nested waits. Times are those of
  // the program's clock (platform/tick.h): on a manual clock a wait that
  // meets no input moves the clock on instead of sleeping (RunOnce(0) never
  // moves it).
  void RunOnce(int timeoutMs);
  // Turns the loop until pred() is true or timeoutMs passed; returns pred().
  bool RunUntil(const std::function<bool()>& pred, int timeoutMs);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform

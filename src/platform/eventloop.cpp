/*
 * Runs a poll-based event loop that serves timers, watched descriptors, posted and deferred work
 * and termination signals. RunOnce is one turn, in this order: wait, due timers, ready
 * descriptors, posted work, signals, then work deferred before the turn. RunModal and RunUntil
 * repeat it, and a callback may call them, so turns can nest and state shared through Impl may
 * change during a callback. Post and PostIfAlive take locks to hand work over from other threads,
 * while watches, timers and deferred work have no lock and belong to the loop's thread.
 */
#include "platform/eventloop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/tick.h"

namespace platform {

namespace {

EventLoop* gFirstLoop = nullptr;
std::mutex gLiveLoopsMutex;
std::vector<EventLoop*> gLiveLoops;
std::unique_ptr<EventLoop> gDefaultLoop;

// Signals arrive on any thread at any time; the handler only records them
// and wakes the loop through its eventfd, which is safe in a handler.
std::atomic<int> gSignalWakeFd{-1};
std::atomic<unsigned> gPendingSignals{0};

void OnSignal(int signo) {
  int saved = errno;
  // The bit is set before the write, so the woken loop finds it. SIGTERM is 15 and sets bit 15; a
  // repeat before the loop looks merges into the same bit.
  gPendingSignals.fetch_or(1u << signo);
  int fd = gSignalWakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
  }
  // The handler can interrupt code between a failed call and its look at errno, which the write
  // may have changed.
  errno = saved;
}

}  // namespace

struct EventLoop::Impl {
  struct Watch {
    short events = 0;
    uint64_t serial = 0;
    std::shared_ptr<std::function<void(short)>> cb;
  };
  struct Timer {
    const void* owner;
    unsigned id;
    unsigned period;
    uint32_t due;
    // Taken anew whenever the timer is set, so RunOnce can tell the timer it collected from one
    // set later under the same owner and id.
    uint64_t serial;
    bool running = false;
    std::shared_ptr<std::function<void()>> cb;
  };
  struct Modal {
    bool done = false;
    int result = 0;
  };

  std::unordered_map<int, Watch> watches;
  uint64_t nextSerial = 1;
  std::vector<Timer> timers;
  std::vector<std::function<void()>> deferred;
  std::mutex postMutex;
  std::vector<std::function<void()>> posted;
  int wakeFd = -1;
  std::function<void(int)> signalHandler;
  std::vector<Modal*> modals;
  std::vector<pollfd> pfds;  // reused between turns

  Timer* FindTimer(const void* owner, unsigned id) {
    for (auto& t : timers)
      if (t.owner == owner && t.id == id) return &t;
    return nullptr;
  }
};

EventLoop::EventLoop() : impl_(new Impl) {
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!gFirstLoop) gFirstLoop = this;
  std::lock_guard<std::mutex> lock(gLiveLoopsMutex);
  gLiveLoops.push_back(this);
}

EventLoop::~EventLoop() {
  {
    // Leaving the list under the lock comes first: a PostIfAlive in progress finishes before impl_
    // is deleted, and later ones return false.
    std::lock_guard<std::mutex> lock(gLiveLoopsMutex);
    gLiveLoops.erase(std::remove(gLiveLoops.begin(), gLiveLoops.end(), this), gLiveLoops.end());
  }
  if (gSignalWakeFd.load() == impl_->wakeFd) {
    // Withdrawn before the descriptor is closed, or a signal could write to a closed or reused
    // number.
    gSignalWakeFd.store(-1);
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  }
  if (gFirstLoop == this) gFirstLoop = nullptr;
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
  delete impl_;
}

EventLoop& EventLoop::Current() {
  if (gFirstLoop) return *gFirstLoop;
  // No loop made by the program yet: make one that lives until exit.
  gDefaultLoop = std::make_unique<EventLoop>();
  return *gDefaultLoop;
}

void EventLoop::WatchFd(int fd, short events, std::function<void(short)> cb) {
  auto& w = impl_->watches[fd];
  w.events = events;
  // A new serial makes RunOnce drop an event it collected for the watch replaced here. SetFdEvents
  // keeps the serial.
  w.serial = impl_->nextSerial++;
  w.cb = std::make_shared<std::function<void(short)>>(std::move(cb));
}

void EventLoop::SetFdEvents(int fd, short events) {
  auto it = impl_->watches.find(fd);
  if (it != impl_->watches.end()) it->second.events = events;
}

void EventLoop::UnwatchFd(int fd) { impl_->watches.erase(fd); }

void EventLoop::SetTimer(const void* owner, unsigned id, unsigned periodMs, std::function<void()> cb) {
  // A period of 0 would be due on every turn and keep the loop from sleeping.
  if (periodMs == 0) periodMs = 1;
  Impl::Timer* t = impl_->FindTimer(owner, id);
  if (!t) {
    impl_->timers.push_back(Impl::Timer{owner, id, periodMs, 0, 0, false, nullptr});
    t = &impl_->timers.back();
  }
  t->period = periodMs;
  t->due = GetTickCount() + periodMs;
  t->serial = impl_->nextSerial++;
  t->cb = std::make_shared<std::function<void()>>(std::move(cb));
}

void EventLoop::KillTimer(const void* owner, unsigned id) {
  auto& v = impl_->timers;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Impl::Timer& t) { return t.owner == owner && t.id == id; }),
          v.end());
}

void EventLoop::KillTimers(const void* owner) {
  auto& v = impl_->timers;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Impl::Timer& t) { return t.owner == owner; }), v.end());
}

void EventLoop::Defer(std::function<void()> fn) { impl_->deferred.push_back(std::move(fn)); }

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->postMutex);
    impl_->posted.push_back(std::move(fn));
  }
  // Written after the push, so the turn it wakes finds the work in the queue.
  uint64_t one = 1;
  ssize_t r = write(impl_->wakeFd, &one, sizeof one);
  (void)r;
}

bool EventLoop::PostIfAlive(EventLoop* loop, std::function<void()> fn) {
  // Held through Post, so the loop cannot be destroyed between the check and the call.
  std::lock_guard<std::mutex> lock(gLiveLoopsMutex);
  if (std::find(gLiveLoops.begin(), gLiveLoops.end(), loop) == gLiveLoops.end()) return false;
  loop->Post(std::move(fn));
  return true;
}

void EventLoop::OnTerminationSignal(std::function<void(int)> handler) {
  impl_->signalHandler = std::move(handler);
  gSignalWakeFd.store(impl_->wakeFd);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

int EventLoop::RunModal() {
  Impl::Modal frame;
  impl_->modals.push_back(&frame);
  while (!frame.done) RunOnce(-1);
  impl_->modals.erase(std::find(impl_->modals.begin(), impl_->modals.end(), &frame));
  return frame.result;
}

void EventLoop::EndModal(int result) {
  // Without a modal run the call is dropped, not kept for the next one. Otherwise it marks the
  // innermost run, which returns once its current turn has finished.
  if (impl_->modals.empty()) return;
  Impl::Modal* top = impl_->modals.back();
  top->done = true;
  top->result = result;
}

void EventLoop::RunOnce(int timeoutMs) {
  Impl& im = *impl_;
  // Work deferred before this turn runs at its end; work deferred while it
  // runs waits for the next turn, so a slice that keeps deferring itself
  // still lets timers and input in between.
  std::vector<std::function<void()>> deferredNow;
  deferredNow.swap(im.deferred);

  uint32_t now = GetTickCount();
  int wait = timeoutMs;
  if (!deferredNow.empty()) wait = 0;
  for (const auto& t : im.timers) {
    // A timer inside its own callback cannot fire in a nested turn; counting it once due would
    // make that turn spin with a wait of 0.
    if (t.running) continue;
    // The signed difference survives the 32-bit tick wrapping: due 5 and now 4294967291 give 10.
    int32_t left = static_cast<int32_t>(t.due - now);
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }

  im.pfds.clear();
  im.pfds.push_back(pollfd{im.wakeFd, POLLIN, 0});
  for (const auto& [fd, w] : im.watches)
    if (w.events) im.pfds.push_back(pollfd{fd, w.events, 0});

  // On a manual clock waiting does not bring a timer closer: the loop takes
  // a short real look at its descriptors, and when nothing came the wait is
  // spent on the clock instead, which makes the next timer due.
  ManualClock* manual = InstalledManualClock();
  int pollWait = wait;
  if (manual && wait > 0) pollWait = std::min(wait, ManualLookMs(wait));
  int n = poll(im.pfds.data(), im.pfds.size(), pollWait);
  // An interrupted poll keeps n at -1, so a manual clock does not advance for a wait that was cut
  // short.
  if (n < 0 && errno != EINTR) n = 0;
  if (manual && wait > 0 && n == 0) manual->Advance(static_cast<uint32_t>(wait));

  // Timers: each due timer at most once per turn and never inside itself.
  now = GetTickCount();
  std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> due;
  for (auto& t : im.timers) {
    if (!t.running && static_cast<int32_t>(now - t.due) >= 0) {
      // Counted from now, so missed periods are not made up: a 100 ms timer that is 250 ms late
      // runs once and is next due 100 ms from now.
      t.due = now + t.period;
      due.emplace_back(t.serial, t.cb);
    }
  }
  for (auto& [serial, cb] : due) {
    Impl::Timer* t = nullptr;
    for (auto& x : im.timers)
      if (x.serial == serial) t = &x;
    if (!t) continue;  // killed by an earlier callback of this turn
    // Copied because the callback may add or kill timers, which moves the vector's elements;
    // afterwards the timer is looked up again.
    const void* owner = t->owner;
    unsigned id = t->id;
    t->running = true;
    (*cb)();
    if (Impl::Timer* again = im.FindTimer(owner, id)) again->running = false;
  }

  // Input: a watch removed or replaced by an earlier callback is skipped.
  bool wake = false;
  if (n > 0) {
    // Copied out before the callbacks below run, since a nested turn refills im.pfds.
    std::vector<std::pair<int, std::pair<uint64_t, short>>> ready;
    for (const auto& p : im.pfds) {
      if (!p.revents) continue;
      if (p.fd == im.wakeFd) {
        wake = true;
        continue;
      }
      ready.push_back({p.fd, {im.watches.count(p.fd) ? im.watches[p.fd].serial : 0, p.revents}});
    }
    for (auto& [fd, sr] : ready) {
      auto it = im.watches.find(fd);
      if (it == im.watches.end() || it->second.serial != sr.first) continue;
      auto cb = it->second.cb;  // keeps the callable alive if it unwatches itself
      (*cb)(sr.second);
    }
  }

  if (wake) {
    uint64_t v;
    // Drained before the queue is taken: a Post arriving in between leaves the descriptor
    // readable, at worst causing an empty turn. The descriptor is non-blocking, so the loop ends
    // when the count is used up.
    while (read(im.wakeFd, &v, sizeof v) > 0) {
    }
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> lock(im.postMutex);
      // Swapped out so the work runs without the lock and may itself call Post.
      posted.swap(im.posted);
    }
    for (auto& fn : posted) fn();
    unsigned sigs = gPendingSignals.exchange(0);
    if (sigs && im.signalHandler) {
      for (int s : {SIGINT, SIGTERM, SIGHUP})
        if (sigs & (1u << s)) im.signalHandler(s);
    }
  }

  for (auto& fn : deferredNow) fn();
}

bool EventLoop::RunUntil(const std::function<bool()>& pred, int timeoutMs) {
  uint32_t start = GetTickCount();
  while (!pred()) {
    // A timeout of 120 ms with nothing happening is waited as about 50, 50 and 20, with pred
    // tested in between. Zero or a negative timeout runs no turn, unlike in RunOnce, where
    // negative means no limit.
    int32_t left = timeoutMs - static_cast<int32_t>(GetTickCount() - start);
    if (left <= 0) return pred();
    RunOnce(std::min<int32_t>(left, 50));
  }
  return true;
}

}  // namespace platform

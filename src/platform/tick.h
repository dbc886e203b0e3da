// The program's clock: milliseconds as a wrapping unsigned 32-bit count.
// GetTickCount, the event loop's timers and waits, the sockets' receive
// slices and time-outs, and the to-do list's wait for its lock all read this
// one clock, so a test that installs a ManualClock moves them all together
// and can run a whole session of many seconds without waiting for them.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {

class ManualClock;

namespace detail {
// The clock a test installed, or null for the monotonic clock.
extern std::atomic<ManualClock*> gManualClock;
}  // namespace detail

// Milliseconds of CLOCK_MONOTONIC, whatever clock is installed.
inline uint32_t MonotonicTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// A clock that stands still until it is told to move. While one exists it
// is the program's clock. The event loop treats its waits as time passing
// on this clock: when nothing arrives within a short look at its
// descriptors, it moves the clock on to the next due timer (or by its wait)
// instead of sleeping, so timers fire in exactly the order and at exactly
// the times they would in real time. Made and destroyed on the loop's
// thread, before the loops and sockets that use it and after them.
class ManualClock {
 public:
  explicit ManualClock(uint32_t start = 1000000u);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint32_t Now() const { return now_.load(std::memory_order_relaxed); }
  // Moves the clock on; the count wraps like the real one.
  void Advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> now_;
  ManualClock* previous_;
};

// The installed manual clock, or null.
inline ManualClock* InstalledManualClock() { return detail::gManualClock.load(std::memory_order_acquire); }

// Milliseconds of the program's clock: compare two readings by subtraction,
// never by order.
inline uint32_t GetTickCount() {
  if (ManualClock* clock = InstalledManualClock()) return clock->Now();
  return MonotonicTick();
}

// The program's clock read coarsely, for code that reads it very often (the
// receive slice, once per request): CLOCK_MONOTONIC_COARSE costs a few
// nanoseconds where the precise clock costs several times that, and its few
// milliseconds of resolution are plenty for a quarter-second slice. Compare
// its readings only with each other.
inline uint32_t CoarseTickCount() {
  if (ManualClock* clock = InstalledManualClock()) return clock->Now();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// How long, in real time, a wait of `wait` ms on a manual clock looks for
// what it waits for (input, a lock another process holds) before it lets
// the clock run on instead: a thirty-second of the wait, at least 1 ms and
// at most 10. A loopback peer, a worker thread or another process that is
// slow to answer on a busy machine then sees the clock run at most about
// thirty times faster than real time (a 5 s time-out needs some 150 ms of
// real silence), and a test of many clock seconds takes a fraction of one.
inline int ManualLookMs(int wait) { return std::clamp(wait / 32, 1, 10); }

// Waits ms on the program's clock: a real sleep, or on a manual clock a
// short real pause (ManualLookMs) after which the clock moves on by ms.
void SleepTicks(uint32_t ms);

}  // namespace platform

/*
 * Keeps installed manual clocks as a stack and makes a wait either sleep for real or advance the
 * newest clock.
 */
#include "platform/tick.h"

#include <cerrno>

namespace platform {

namespace detail {
std::atomic<ManualClock*> gManualClock{nullptr};
}  // namespace detail

ManualClock::ManualClock(uint32_t start) : now_(start), previous_(detail::gManualClock.load()) {
  detail::gManualClock.store(this, std::memory_order_release);
}

// Nested clocks must be destroyed newest first, because previous_ is put back exactly as saved.
ManualClock::~ManualClock() { detail::gManualClock.store(previous_, std::memory_order_release); }

namespace {
void RealSleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace

void SleepTicks(uint32_t ms) {
  ManualClock* clock = InstalledManualClock();
  if (!clock) {
    RealSleep(ms);
    return;
  }
  // The cap keeps the int from going negative; 5000 ms gives 5000 / 32 = 156, clamped to a 10 ms
  // pause.
  RealSleep(static_cast<uint32_t>(ManualLookMs(static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms))));
  clock->Advance(ms);
}

}  // namespace platform

/*
 * Makes a ManualClock the program's clock while it exists. Each one remembers its predecessor and
 * restores it, so nested clocks must be destroyed in reverse order.
 */
#include "platform/tick.h"

namespace platform {

namespace detail {
std::atomic<ManualClock*> gManualClock{nullptr};
}  // namespace detail

ManualClock::ManualClock(uint32_t start) : now_(start), previous_(detail::gManualClock.load()) {
  detail::gManualClock.store(this, std::memory_order_release);
}

ManualClock::~ManualClock() { detail::gManualClock.store(previous_, std::memory_order_release); }

}  // namespace platform

#pragma once
#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds of the monotonic clock as a wrapping unsigned 32-bit count:
// compare two readings by subtraction, never by order.
inline uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace platform

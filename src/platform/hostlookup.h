// Host-name lookup without blocking the loop: getaddrinfo runs on a worker
// thread and its result comes back to the loop thread through the loop's
// eventfd (EventLoop::Post). Cancelling drops the result; the worker itself
// finishes its call and ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class EventLoop;

// IPv4 addresses in network byte order; error is 0 or a Windows Sockets
// number (11001 host not found, 11002 try again, 11003, 11004).
using HostLookupDone = std::function<void(int error, const std::vector<uint32_t>& addresses)>;
// What does the actual lookup, on the worker thread. Tests put their own in
// place so that no name ever leaves the machine.
using HostResolver = std::function<int(const std::string& name, std::vector<uint32_t>& addresses)>;

class HostLookup {
 public:
  // Starts a lookup; done runs later on `loop`'s thread unless cancelled.
  // Returns the task handle (never 0).
  static uint32_t Start(EventLoop& loop, const std::string& name, HostLookupDone done);
  // The result of `task` is dropped; unknown or finished tasks are ignored.
  static void Cancel(uint32_t task);

  // The resolver used by later Starts; an empty function restores getaddrinfo.
  static void SetResolver(HostResolver resolver);
  // getaddrinfo for IPv4 stream addresses, in the order it gives them.
  static int SystemResolve(const std::string& name, std::vector<uint32_t>& addresses);
  // Lookups started and not yet delivered or cancelled.
  static size_t Outstanding();
};

}  // namespace platform

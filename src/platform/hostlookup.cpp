/*
 * A set of live task numbers decides whether a result is delivered: Start adds a number, and
 * whichever erases it first, Cancel or the closure posted to the loop, settles the outcome. One
 * mutex guards that set, the counter and the replaceable resolver, and is not held while a name is
 * being resolved.
 */
#include "platform/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "platform/eventloop.h"
#include "platform/wserrors.h"

namespace platform {

namespace {

std::mutex gMutex;
HostResolver gResolver;
uint32_t gNextTask = 1;
std::set<uint32_t>& Live() {
  static std::set<uint32_t> live;
  return live;
}

}  // namespace

int HostLookup::SystemResolve(const std::string& name, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // Copied at once, before another call can change errno; EAI_SYSTEM leaves its cause there.
  int saved = errno;
  if (rc != 0) return WsaFromGai(rc, saved);
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    // Repeats are dropped and the order kept: A, B, A gives A, B.
    bool seen = false;
    for (uint32_t x : addresses) seen |= (x == a);
    if (!seen) addresses.push_back(a);
  }
  freeaddrinfo(res);
  return addresses.empty() ? WSANO_DATA : 0;
}

uint32_t HostLookup::Start(EventLoop& loop, const std::string& name, HostLookupDone done) {
  uint32_t task;
  HostResolver resolver;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    task = gNextTask++;
    // After 4294967295 the counter wraps to 0, which is skipped.
    if (gNextTask == 0) gNextTask = 1;
    // Entered before the thread exists, so even an instant result finds its number live.
    Live().insert(task);
    resolver = gResolver;
  }
  if (!resolver) resolver = SystemResolve;
  EventLoop* lp = &loop;
  // One short-lived thread per lookup: lookups are few (one per connection)
  // and getaddrinfo cannot be interrupted, so a pool would gain nothing.
  std::thread([lp, task, name, resolver, done = std::move(done)]() mutable {
    auto addresses = std::make_shared<std::vector<uint32_t>>();
    int err = resolver(name, *addresses);
    bool posted = EventLoop::PostIfAlive(lp, [task, err, addresses, done = std::move(done)]() {
      {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!Live().erase(task)) return;  // cancelled
      }
      // Called with the lock released, so the callback can itself use Start or Cancel.
      done(err, *addresses);
    });
    // The closure will not run, so the number is removed here or Outstanding would keep counting
    // it.
    if (!posted) {
      std::lock_guard<std::mutex> lock(gMutex);
      Live().erase(task);
    }
  }).detach();
  return task;
}

void HostLookup::Cancel(uint32_t task) {
  std::lock_guard<std::mutex> lock(gMutex);
  Live().erase(task);
}

void HostLookup::SetResolver(HostResolver resolver) {
  std::lock_guard<std::mutex> lock(gMutex);
  gResolver = std::move(resolver);
}

size_t HostLookup::Outstanding() {
  std::lock_guard<std::mutex> lock(gMutex);
  return Live().size();
}

}  // namespace platform

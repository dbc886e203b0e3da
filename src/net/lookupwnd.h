// Host-name lookup for sockets: CHostLookupWnd starts lookups on behalf of a
// CLookupSink and hands each result to the sink's OnHostResolved on the
// loop thread. Destroying it cancels what it started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Whoever starts host lookups hears their results here: the task handle
// LookupHost returned, the length of the host entry written, and 0 or the
// lookup's error.
class CLookupSink {
 public:
  virtual ~CLookupSink() = default;
  virtual void OnHostResolved(uint32_t task, int length, int error) = 0;
};

// The largest host entry a lookup fills in.
constexpr int kMaxHostEntry = 1024;

class CHostLookupWnd {
 public:
  CHostLookupWnd() = default;
  ~CHostLookupWnd();
  CHostLookupWnd(const CHostLookupWnd&) = delete;
  CHostLookupWnd& operator=(const CHostLookupWnd&) = delete;

  bool Create(CLookupSink* sink);
  // Starts a lookup of name; the host entry is written to buffer (IPv4
  // addresses in network order, four bytes each, as many as fit) and its
  // length reported to the sink. Returns the task handle, 0 when not
  // started (the socket error says why).
  //
  // getaddrinfo runs on its own worker thread per lookup, so a second lookup
  // is never refused as "in progress": the deferred-lookup queue of the old
  // single-lookup interface has nothing to hold and is not kept.
  uint32_t LookupHost(const char* name, char* buffer, int size);

  size_t Pending() const { return tasks_.size(); }

 private:
  CLookupSink* sink_ = nullptr;
  std::vector<uint32_t> tasks_;
};

// A lookup window with sink as its sink, or none (WSAENOBUFS set) when it
// cannot be made.
std::unique_ptr<CHostLookupWnd> MakeLookupWnd(CLookupSink* sink);

// The first address of a host entry filled in by LookupHost (network order),
// 0 when the entry holds none.
uint32_t FirstHostAddress(const char* buffer, int length);

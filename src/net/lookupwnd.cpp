#include "net/lookupwnd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/eventloop.h"
#include "platform/hostlookup.h"
#include "platform/wserrors.h"

CHostLookupWnd::~CHostLookupWnd() {
  for (uint32_t t : tasks_) platform::HostLookup::Cancel(t);
  tasks_.clear();
}

bool CHostLookupWnd::Create(CLookupSink* sink) {
  sink_ = sink;
  return sink_ != nullptr;
}

uint32_t CHostLookupWnd::LookupHost(const char* name, char* buffer, int size) {
  if (!sink_ || !name || !buffer || size < 4) {
    platform::WSASetLastError(platform::WSAEFAULT);
    return 0;
  }
  // The result runs on the loop thread after Start has returned, so the
  // handle is known by then. Destroying this window cancels the task, and a
  // cancelled result never arrives, so `this` is alive whenever it does.
  auto handle = std::make_shared<uint32_t>(0);
  uint32_t task = platform::HostLookup::Start(
      platform::EventLoop::Current(), name,
      [this, handle, buffer, size](int error, const std::vector<uint32_t>& addresses) {
        int length = 0;
        if (error == 0) {
          int fit = std::min<int>(static_cast<int>(addresses.size()), size / 4);
          std::memcpy(buffer, addresses.data(), static_cast<size_t>(fit) * 4);
          length = fit * 4;
          if (fit == 0) error = platform::WSANO_DATA;
        }
        tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), *handle), tasks_.end());
        sink_->OnHostResolved(*handle, length, error);
      });
  *handle = task;
  tasks_.push_back(task);
  return task;
}

std::unique_ptr<CHostLookupWnd> MakeLookupWnd(CLookupSink* sink) {
  std::unique_ptr<CHostLookupWnd> wnd(new (std::nothrow) CHostLookupWnd);
  if (!wnd || !wnd->Create(sink)) {
    platform::WSASetLastError(platform::WSAENOBUFS);
    return nullptr;
  }
  return wnd;
}

uint32_t FirstHostAddress(const char* buffer, int length) {
  if (length < 4) return 0;
  uint32_t a;
  std::memcpy(&a, buffer, 4);
  return a;
}

// The live-socket registry: every socket of the family is registered while
// it lives, and TickAllSockets gives each one its periodic tick; and the
// dotted-address check the connecting and listening sockets share.
#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "net/asystskt.h"

namespace {

std::vector<CAsyncBaseSocket*>& LiveSockets() {
  static std::vector<CAsyncBaseSocket*> live;
  return live;
}

}  // namespace

const CRuntimeClass CAsyncBaseSocket::classCAsyncBaseSocket{"CAsyncBaseSocket", nullptr};

CAsyncBaseSocket::CAsyncBaseSocket() { LiveSockets().push_back(this); }

CAsyncBaseSocket::~CAsyncBaseSocket() {
  auto& v = LiveSockets();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TickAllSockets() {
  // A tick may delete other sockets (a protocol ending a session), so each
  // one is looked up again before it is ticked.
  std::vector<CAsyncBaseSocket*> snapshot = LiveSockets();
  for (CAsyncBaseSocket* s : snapshot) {
    auto& v = LiveSockets();
    if (std::find(v.begin(), v.end(), s) != v.end()) s->OnTick();
  }
}

size_t LiveSocketCount() { return LiveSockets().size(); }

bool ParseDottedAddress(const char* text, uint32_t* address) {
  if (!text) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  if (address) *address = a.s_addr;
  return true;
}

// A bare listening socket on loopback, for tests that need the other end of
// a connection as a raw descriptor (to accept it themselves, reset it, or
// never accept it at all).
#pragma once

#include <cstdint>

namespace sktest {

// Listens on 127.0.0.1 at a port the kernel picks (stored in *port); a
// receive buffer size other than 0 is set first, so accepted connections
// inherit it. Returns the descriptor (blocking), or -1.
int ListenOnLoopback(uint16_t* port, int receiveBuffer = 0);

}  // namespace sktest

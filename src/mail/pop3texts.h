// The string-table numbers and fixed texts the POP3 collector's files
// share, and the limits of its dialogue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "resources/msgids.h"

namespace pop3 {

// The string-table numbers, by the names of their texts.
using namespace msgid;

constexpr const char* kScratchpadErrorRow = "!Err - can't write scratchpad file";

constexpr int kLineRequest = 256;
// Commands of the transaction on the wire at once when the server offers
// PIPELINING, the one being answered included, and the bytes they may take
// together. What the window has to cover is the round trip: through a
// relay adding 10 ms each way, 1,000 messages of 20 KB took 13.0 s with 8
// commands, 2.1 s with 32 and 0.76 s with 128 (loopback: the same with
// each). Memory does not grow with it (replies are read a line at a time),
// and 128 commands are under 2 KB, far below any server's receive buffer,
// so the server never has to stop reading commands while it writes.
constexpr size_t kPipelineWindow = 128;
constexpr size_t kPipelineBytes = 2048;
constexpr uint32_t kImportMailScratchpad = 8;
constexpr uint32_t kProgressMs = 1000;

}  // namespace pop3

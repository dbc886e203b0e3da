// The string-table numbers and fixed texts the POP3 collector's files
// share, and the limits of its dialogue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pop3 {

// Log texts of the string table.
constexpr unsigned kMsgOutOfMemory = 12130;
constexpr unsigned kMsgConnected = 12204;
constexpr unsigned kMsgConnectFailed = 12301;
constexpr unsigned kMsgCantCreateSocket = 12302;
constexpr unsigned kMsgReceiveError = 12306;
constexpr unsigned kMsgSendError = 12307;
// Status texts of the POP3 row.
constexpr unsigned kStConnected = 12402;
constexpr unsigned kStCantConnect = 12405;
constexpr unsigned kStNoServer = 12409;
constexpr unsigned kStCantCreateSocket = 12410;
constexpr unsigned kStReadError = 12412;
constexpr unsigned kStSendError = 12413;
constexpr unsigned kStOneCollected = 12416;
constexpr unsigned kStChecking = 12432;
constexpr unsigned kStConnecting = 12433;
constexpr unsigned kStProgress = 12434;
constexpr unsigned kStRetrieving = 12435;
constexpr unsigned kStLoggingIn = 12436;
constexpr unsigned kStNoMessages = 12437;
constexpr unsigned kStRemoving = 12438;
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

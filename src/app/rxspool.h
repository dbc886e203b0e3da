// Received messages waiting for the delivery list. The SMTP receiver
// acknowledges a message once its file is on disk; the delivery list files
// it into the users' scratchpads only when the session closes. So that a run
// killed in between loses nothing, each message file starts with a small
// header naming its service and recipients and saying how far the message
// got; the next start-up hands every accepted message it finds to the
// delivery list again.
//
// The header: "#skylark-rx F <n>:<service>\n", then "<n>:<address>\n" for
// each recipient, then an empty line; <n> counts the bytes that follow the
// colon (names may hold any byte). F is the state: 0 while the message is
// coming in, 1 once it is complete and on disk, 2 once it has been filed
// (a file kept by `Delete Temp Files=NO`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rxspool {

constexpr char kUnfinished = '0';
constexpr char kAccepted = '1';
constexpr char kDelivered = '2';
// Where the state character sits.
constexpr long kStateOffset = 12;
// Headers longer than this are not read back (a few thousand recipients).
constexpr size_t kMaxHeader = 1 << 20;

struct Header {
  char state = kUnfinished;
  std::string service;
  std::vector<std::string> recipients;
  size_t length = 0;  // bytes of header before the message text
};

std::string FormatHeader(const std::string& service, const std::vector<std::string>& recipients);
// True when data begins with a whole header.
bool ParseHeader(std::string_view data, Header* header);
// Rewrites the state character of the file open as fd.
bool SetState(int fd, char state);
// Marks the file at path as filed, when it is a received message's (other
// files are left as they are), so that no later start-up files it again.
void MarkDelivered(const std::string& path);

}  // namespace rxspool

// Reading back the socket log in tests: the bytes a connection sent, as
// the log shows them.
#pragma once

#include <sstream>
#include <string>

namespace sktest {

// The printable column of every Send transfer of a socket log, each cut to
// the count of its heading (CR LF shows as ".."): what was sent, with the
// secrets as the log masks them.
inline std::string LoggedSends(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  std::string line;
  size_t want = 0;
  bool send = false;
  std::string transfer;
  auto flush = [&] {
    if (send) out += transfer.substr(0, want);
    transfer.clear();
    send = false;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(" - Send(");
    if (at == std::string::npos) at = line.find(" - Recv(");
    if (at != std::string::npos) {
      flush();
      send = line.compare(at, 8, " - Send(") == 0;
      want = std::stoul(line.substr(line.find(',', at) + 1));
    } else if (line.size() == 66) {
      transfer += line.substr(50);
    }
  }
  flush();
  return out;
}

}  // namespace sktest

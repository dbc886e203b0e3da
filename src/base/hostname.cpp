#include "base/hostname.h"

#include "platform/sysinfo.h"

std::string MachineHostName() {
  std::string host = platform::HostName();
  size_t blank = host.find(' ');
  if (blank != std::string::npos) host.resize(blank);
  if (host.empty()) host = "hostname";
  return host;
}

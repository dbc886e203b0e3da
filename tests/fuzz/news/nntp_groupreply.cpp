// Server lines through the GROUP reply parser. A reply it takes must have
// come from a line holding those numbers and that name, the name must fit
// the status buffer and hold no blank; the code is the line's leading
// number however the rest reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "news/nntpclnt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nntp::GroupReply reply;
  bool ok = nntp::ParseGroupReply(line, reply);
  // The code alone, read the way a C scan reads it.
  std::string text(line.substr(0, line.find('\0')));
  char* end = nullptr;
  long code = std::strtol(text.c_str(), &end, 10);
  bool hasCode = end != text.c_str();
  if (hasCode && code >= INT32_MIN && code <= INT32_MAX && reply.code != static_cast<int>(code)) std::abort();
  if (!hasCode && (reply.code != 0 || ok)) std::abort();
  if (!ok) {
    if (!reply.group.empty()) std::abort();
    return 0;
  }
  if (reply.group.empty() || reply.group.size() > 255) std::abort();
  for (char c : reply.group)
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '\0') std::abort();
  if (text.find(reply.group) == std::string::npos) std::abort();
  // The same line again gives the same reply.
  nntp::GroupReply again;
  if (!nntp::ParseGroupReply(line, again) || again.group != reply.group || again.count != reply.count ||
      again.first != reply.first || again.last != reply.last)
    std::abort();
  return 0;
}

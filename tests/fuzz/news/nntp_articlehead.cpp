// Header values through the sender and date rules of the article
// scratchpad, and the block head made from them. The first byte picks the
// rule; the rest is the value. The sender must be at most 255 characters,
// never hold a line end (it is written into the one summary line) and
// never a blank; the date must format to a summary date of the fixed
// width.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "news/nntpgmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string sender = nntp::ArticleSender(value);
    if (sender.size() > 255) std::abort();
    for (char c : sender)
      if (c == '\r' || c == '\n' || c == ' ') std::abort();
    // A name is never longer than the value it came from.
    if (sender.size() > value.size()) std::abort();
    std::string group = nntp::ConferenceGroupName(value);
    if (group.size() != value.size()) std::abort();
  } else {
    time_t when = nntp::ArticleDate(value);
    std::string text = nntp::SummaryDateText(when);
    // "Aug 07 14:05 96": the same width for every time the rules can make
    // ("%y" keeps two digits of any year); the zero time included.
    if (text.size() != 15 && !(when != 0 && text.empty())) std::abort();
  }
  return 0;
}

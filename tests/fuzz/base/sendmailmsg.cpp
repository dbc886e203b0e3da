// Feeds arbitrary bytes to skylark-sendmail's message reader as a message on
// standard input. The wire form it makes must have no bare line feed and no
// line that is a lone "." (the end of the data on the wire), and the rest of
// the message may only lose what was taken out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sendmailmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view message = outmail::CutAtDotLine(in);
  if (message.size() > in.size()) abort();
  outmail::SplitMessage m = outmail::Split(message);
  // At most one line end is added (before a body that had no empty line).
  if (m.rest.size() > message.size() + 2) abort();
  for (const auto* list : {&m.to, &m.cc, &m.bcc})
    for (const std::string& a : *list)
      if (a.empty()) abort();
  for (char c : m.subject)
    if (c == '\r' || c == '\n') abort();
  std::string wire = outmail::WireForm(m.rest);
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\n' && (i == 0 || wire[i - 1] != '\r')) abort();
    bool lineStart = i == 0 || wire[i - 1] == '\n';
    if (lineStart && wire[i] == '.' && (i + 1 == wire.size() || wire[i + 1] == '\r')) abort();
  }
  outmail::ParseAddressList(in);
  return 0;
}

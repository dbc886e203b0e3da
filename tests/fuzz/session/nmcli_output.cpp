// What nmcli prints is read back: its terse fields (with '\' escapes) and
// the error text and number of a failed dial. Any output must be read
// without harm; splitting must lose no byte that is not an escape or a
// separator; the message stays within its 255 characters and on one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/nmcliprovider.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  int exitCode = static_cast<int8_t>(data[0]);

  std::string_view rest(output);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    size_t separators = 0, escapes = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++escapes;
        ++i;
      } else if (line[i] == ':') {
        ++separators;
      }
    }
    std::vector<std::string> fields = ras::SplitTerseLine(line);
    size_t bytes = 0;
    for (const std::string& f : fields) bytes += f.size();
    Check(fields.size() == separators + 1);
    Check(bytes + separators + escapes == line.size());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  std::string message = ras::NmcliMessage(output);
  Check(message.size() <= 255);
  Check(message.find('\n') == std::string::npos);
  (void)ras::DialErrorOf(exitCode, output);
  return 0;
}

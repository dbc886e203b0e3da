// Killfiles come from the reader and from users' hands: any bytes must load
// and run a few articles without harm, every warning must format, and every
// verdict must be one the collector knows. Load refuses exactly the files
// with a NUL byte or a CR without LF, and the killfile's own reading of
// its text gives what the profile functions give.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/services.h"
#include "news/initext.h"
#include "news/killfile.h"
#include "platform/profile.h"

namespace {

// Formats what it is given, so that a wrong argument list shows under the
// sanitizers.
class FormattingLog : public IEventLog {
 public:
  void LogV(const char*, int, int, int, unsigned, va_list) override {}
  void LogTextV(const char*, int, int, int, const char* format, va_list args) override {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    ++count;
  }
  int FormatMessageTextV(char* buffer, unsigned, va_list) override {
    buffer[0] = '\0';
    return 0;
  }
  int count = 0;
};

const char* const kGroups[] = {"comp.lang.c", "alt.binaries.misc", "comp.", "x"};
const char* const kLines[] = {"Subject: make money fast", "From: sales@example.com", "Lines: 12",
                              "Lines: 250", "Newsgroups: comp.lang.c,alt.test", "Subject: [offer] ***"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = "/tmp/sk_fuzz_killfile_" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  bool damaged = all.find('\0') != std::string_view::npos;
  for (size_t cr = all.find('\r'); cr != std::string_view::npos; cr = all.find('\r', cr + 1))
    if (cr + 1 < all.size() && all[cr + 1] != '\n') damaged = true;

  FormattingLog log;
  CKillfile kill(&log);
  if (kill.Load(file) == damaged) std::abort();
  if (damaged && log.count == 0) std::abort();

  static const char* const kSections[] = {"Group1", "group2", "spam", "all", ""};
  static const char* const kKeys[] = {"GroupPattern", "Action", "Pattern1", "Filter1", "Lines"};
  for (const char* section : kSections) {
    for (const char* key : kKeys)
      if (killfile::ReadValue(all, section, key, "-", 255) != platform::GetProfileString(file, section, key, "-", 255))
        std::abort();
    const std::vector<std::string> filters = killfile::ReadNumbered(all, section, "Filter", 13);
    size_t n = 0;
    for (; n < 64; ++n) {
      const std::string v = platform::GetProfileString(file, section, "Filter" + std::to_string(n + 1), "", 13);
      if (v.empty()) break;
      if (n >= filters.size() || filters[n] != v) std::abort();
    }
    if (n < 64 && filters.size() != n) std::abort();
  }
  for (const char* group : kGroups) {
    kill.SelectGroup(group);
    // A section is read once: selecting the group again reads (and so
    // warns about) nothing.
    const int logged = log.count;
    kill.SelectGroup(group);
    if (log.count != logged) std::abort();
    for (int article = 0; article < 2; ++article) {
      kill.BeginArticle(group);
      for (size_t i = article; i < sizeof kLines / sizeof kLines[0]; ++i) kill.CheckHeader(group, kLines[i]);
      // The lines of the killfile itself, as header lines too.
      std::string_view text(reinterpret_cast<const char*>(data), size);
      for (int n = 0; n < 8 && !text.empty(); ++n) {
        size_t end = text.find('\n');
        kill.CheckHeader(group, text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      }
      const int verdict = kill.Decide(group);
      if (verdict < killfile::kKeep || verdict > killfile::kNoDecision) std::abort();
    }
  }
  ::unlink(file.c_str());
  return 0;
}

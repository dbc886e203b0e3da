#include "base/settingsfile.h"

#include <sys/stat.h>

#include "platform/configdir.h"
#include "platform/fileutil.h"

namespace {
constexpr char kSettingsName[] = "HOLLIBAR.INI";
}

std::string DefaultSettingsFile(const std::string& programDir) {
  std::string beside = platform::FindFileNoCase(programDir, kSettingsName);
  struct stat st {};
  // A file beside the program keeps working as it always has; an installed
  // program (in /usr/bin) has none and reads the user's own.
  if (::lstat(beside.c_str(), &st) == 0) return beside;
  std::string dir = platform::UserConfigDirectory();
  if (dir.empty()) return beside;
  return platform::FindFileNoCase(dir, kSettingsName);
}

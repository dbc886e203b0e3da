// Profile files come from the reader and from users' hands: any bytes must
// read without harm, and a value written must read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = "/tmp/sk_fuzz_profile_" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  int seen = 0;
  for (const std::string& section : platform::GetProfileSections(file)) {
    if (++seen > 8) break;
    for (const std::string& key : platform::GetProfileKeys(file, section)) {
      std::string v = platform::GetProfileString(file, section, key, "");
      if (v.size() > platform::kProfileReadLimit) __builtin_trap();
      (void)platform::GetProfileInt(file, section, key, 0);
    }
  }

  // Whatever the file held, a written value reads back, and a removed key
  // reads as absent.
  if (!platform::WriteProfileString(file, "Fuzz Section", "Fuzz Key", "written value")) return 0;
  if (platform::GetProfileString(file, "fuzz section", "FUZZ KEY", "x") != "written value") __builtin_trap();
  if (!platform::WriteProfileString(file, "Fuzz Section", "Fuzz Key", nullptr)) return 0;
  if (platform::GetProfileString(file, "Fuzz Section", "Fuzz Key", "absent") != "absent") __builtin_trap();
  ::unlink(file.c_str());
  return 0;
}

// The exported interface of the add-on library and its start-up when a
// process loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/configdir.h"
#include "platform/endpoint.h"
#include "platform/profile.h"
#include "sidecar/internal.h"
#include "sidecar/sidecar32.h"

namespace {

using namespace sidecar;

constexpr size_t kMaxDirectory = 259;  // keeps GetINIFile within its 273 bytes
constexpr size_t kMaxAddons = 20;
constexpr uint32_t kDefaultPriority = 200;
const char kImporterClass[] = "HollibarImport";
const char kImporterCommand[] = "WM_COMMAND 4481 0";

struct LibraryState {
  std::string libraryDir;  // with its trailing separator
  std::string readerDir;   // likewise
  std::string mainType, mainAddons, mainMessagePath;
  uint16_t status = 0;
  std::vector<std::unique_ptr<platform::Endpoint>> windows;
};

LibraryState& State() {
  // Destroyed when the library is unloaded, taking its windows with it.
  static LibraryState state;
  return state;
}

std::string ReaderProfile() { return ProfilePath("hollibar.ini"); }

void ReadMain(std::string& type, std::string& addons, std::string& messagePath) {
  KeyEntry table[] = {
      {"Type", kKeyText, &type},
      {"Addons", kKeyText, &addons},
      {"Message Path", kKeyText, &messagePath},
      {nullptr, 0},
  };
  ReadKeyTable(ReaderProfile(), "Main", table);
}

// Start-up: find the reader's directory from the profile beside the
// library, make it current, and read the reader's [Main].
void Start() {
  LibraryState& s = State();
  Dl_info info;
  std::string self;
  if (dladdr(reinterpret_cast<void*>(&Start), &info) && info.dli_fname) self = info.dli_fname;
  size_t slash = self.rfind('/');
  std::string startProfile;
  std::string defaultDir;
  if (slash != std::string::npos) {
    s.libraryDir = AbsolutePath(self.substr(0, slash + 1));
    if (s.libraryDir.back() != '/') s.libraryDir += '/';
    startProfile = s.libraryDir + FindNoCase(s.libraryDir, "HOLLIBAR.INI");
    defaultDir = s.libraryDir;
    // Installed, the library lies in lib/skylark/ with no settings beside
    // it: the user's own settings file (the one skylark reads then) names
    // the reader's directory, which is by default the one it lies in.
    std::string user = platform::UserConfigDirectory();
    if (access(startProfile.c_str(), F_OK) != 0 && !user.empty()) {
      std::string userProfile = user + FindNoCase(user, "HOLLIBAR.INI");
      if (access(userProfile.c_str(), F_OK) == 0) {
        startProfile = userProfile;
        defaultDir = user;
      }
    }
  } else {
    startProfile = "./" + FindNoCase("", "HOLLIBAR.INI");
    defaultDir = AbsolutePath(".");
  }
  auto asDirectory = [](std::string d) {
    if (!d.empty()) {
      // Relative to where the process stood when it loaded us, not to where
      // we are about to take it.
      d = AbsolutePath(d);
      if (d.back() != '/') d += '/';
    }
    return d;
  };
  std::string dir = asDirectory(platform::GetProfileString(startProfile, "Hollibar", "Path", defaultDir));
  // The directory must fit the reader's profile path into the 273 bytes
  // callers give GetINIFile; a cut name would name another directory, so a
  // longer value (measured as it will be used) is not used.
  if (dir.size() > kMaxDirectory + 1) dir = asDirectory(defaultDir);
  s.readerDir = dir;
  SetReaderDirectory(dir);
  if (!dir.empty()) ChangeDirectory(dir);
  ReadMain(s.mainType, s.mainAddons, s.mainMessagePath);
}

__attribute__((constructor)) void LibraryStart() {
  try {
    Start();
  } catch (...) {
    ShowMessage(5206);
  }
}

bool Printable(const char* s, size_t maxLen) {
  size_t n = std::strlen(s);
  if (n > maxLen) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<std::string> SplitAddons(const std::string& list) {
  std::vector<std::string> names;
  std::string cur;
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

uint32_t AddonFlags(const std::string& name, bool* found = nullptr) {
  uint32_t flags = 0;
  KeyEntry table[] = {{"Flags", kKeyNumber, nullptr, &flags}, {nullptr, 0}};
  ReadKeyTable(ReaderProfile(), "Addon." + name, table);
  if (found) *found = table[0].found;
  return flags;
}

uint32_t AddonPriority(const std::string& name) {
  uint32_t priority = kDefaultPriority;
  KeyEntry table[] = {{"Priority", kKeyNumber, nullptr, &priority}, {nullptr, 0}};
  ReadKeyTable(ReaderProfile(), "Addon." + name, table);
  return priority;
}

std::string MessageDirectory() {
  // The list operations read the profile again, so a message directory
  // changed by the reader since we were loaded is followed.
  std::string type, addons, path;
  ReadMain(type, addons, path);
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

extern "C" {

SIDECAR_API uint16_t GetDLLVersion(void) { return SIDECAR_VERSION; }

namespace {
uint16_t Install(const char* name, const char* program, const char* menu, const char* description,
                 const char* bitmap, uint16_t flags, uint16_t priority) {
  if (!name || !*name || std::strlen(name) > 20) return SIDECAR_BAD_NAME;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return SIDECAR_BAD_NAME;
  if (!program) program = "";
  if (!menu) menu = "";
  if (!description) description = "";
  if (!bitmap) bitmap = "";
  if (!Printable(program, 260)) return SIDECAR_BAD_PROGRAM;
  if (!Printable(menu, 80)) return SIDECAR_BAD_MENU;
  if (!Printable(description, 80)) return SIDECAR_BAD_DESCRIPTION;
  // The bitmap goes into the profile too; a line break in it would add keys
  // of the caller's choosing.
  if (!Printable(bitmap, 260)) return SIDECAR_BAD_BITMAP;
  if (flags >= 32) return SIDECAR_BAD_FLAGS;

  const std::string profile = ReaderProfile();
  std::string type, addons, messagePath;
  ReadMain(type, addons, messagePath);
  std::vector<std::string> names = SplitAddons(addons);
  if (flags & 4) {
    // Flag 4 is for one add-on at a time: refused while another registered
    // add-on has it in its own Flags.
    for (const std::string& other : names) {
      if (other != name && (AddonFlags(other) & 4)) return SIDECAR_EXCLUSIVE;
    }
  }

  std::string section = std::string("Addon.") + name;
  std::string prog = program, men = menu, desc = description, bmp = bitmap, hotKey;
  uint32_t flagValue = flags, priorityValue = priority;
  KeyEntry hot[] = {{"HotKey", kKeyText, &hotKey}, {nullptr, 0}};
  ReadKeyTable(profile, section, hot);
  KeyEntry table[] = {
      {"Program", kKeyText, &prog},
      {"Menu", kKeyText, &men},
      {"Description", kKeyText, &desc},
      {"Bitmap", kKeyText, &bmp},
      {"HotKey", kKeyText, &hotKey},
      {"Flags", kKeyNumber, nullptr, &flagValue},
      {"Priority", kKeyNumber, nullptr, &priorityValue},
      {nullptr, 0},
  };
  WriteKeyTable(profile, section, table);

  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // Each add-on once, then by descending priority, equal ones in list order.
  std::vector<std::string> unique;
  for (const std::string& n : names)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  if (unique.size() > kMaxAddons) return SIDECAR_TOO_MANY;
  std::vector<std::pair<uint32_t, std::string>> ranked;
  for (const std::string& n : unique) ranked.emplace_back(AddonPriority(n), n);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string list;
  for (const auto& r : ranked) {
    if (!list.empty()) list += ", ";
    list += r.second;
  }
  KeyEntry mainTable[] = {
      {"Type", kKeyText, &type},
      {"Addons", kKeyText, &list},
      {"Message Path", kKeyText, &messagePath},
      {nullptr, 0},
  };
  WriteKeyTable(profile, "Main", mainTable);
  LibraryState& s = State();
  s.mainType = type;
  s.mainAddons = list;
  s.mainMessagePath = messagePath;
  return SIDECAR_OK;
}
}  // namespace

// No exception may leave a C function: a caller in another language could
// not take it, and the process would end.
SIDECAR_API uint16_t InstallAddon(const char* name, const char* program, const char* menu,
                                  const char* description, const char* bitmap, uint32_t reserved,
                                  uint16_t flags, uint16_t priority) {
  (void)reserved;
  try {
    return Install(name, program, menu, description, bitmap, flags, priority);
  } catch (...) {
    ShowMessage(5206);
    return SIDECAR_OUT_OF_MEMORY;
  }
}

SIDECAR_API uint16_t TrapCommand(uint32_t, uint32_t, uint32_t) { return 0; }
SIDECAR_API uint16_t UnTrapCommand(uint32_t, uint32_t, uint32_t) { return 0; }

SIDECAR_API uint16_t BeginAddon(void* instance, const char* commandLine, char* field2,
                                uint16_t* field3, uint16_t* field4, char* field5, char* field6,
                                char* field7, char* field8, uint32_t* field9, char* field10,
                                char* field11, sidecar_window* window) {
  (void)instance;
  enum Kind { kTitle, kText, kWord, kLong };
  struct Field {
    Kind kind;
    void* place;
    uint16_t missing;
  };
  const Field fields[11] = {
      {kTitle, nullptr, 22}, {kText, field2, 8},  {kWord, field3, 10}, {kWord, field4, 11},
      {kText, field5, 2},    {kText, field6, 3},  {kText, field7, 4},  {kText, field8, 9},
      {kLong, field9, 5},    {kText, field10, 9}, {kText, field11, 23},
  };
  const char* p = commandLine ? commandLine : "";
  std::string title;
  for (const Field& f : fields) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    std::string value(start, static_cast<size_t>(p - start));
    if (value.empty()) return f.missing;
    switch (f.kind) {
      case kTitle:
        title = value.substr(0, 31);
        break;
      case kText:
        // A value that does not fit its place is refused like a missing
        // one: cutting it would hand on another name.
        if (value.size() >= SIDECAR_FIELD_SIZE) return f.missing;
        if (f.place) std::memcpy(f.place, value.c_str(), value.size() + 1);
        break;
      case kWord:
        if (f.place) *static_cast<uint16_t*>(f.place) = static_cast<uint16_t>(std::atol(value.c_str()));
        break;
      case kLong:
        if (f.place) *static_cast<uint32_t*>(f.place) = static_cast<uint32_t>(std::atoll(value.c_str()));
        break;
    }
  }
  try {
    std::unique_ptr<platform::Endpoint> w = platform::Endpoint::Create("static", title);
    if (!w) return 22;
    State().windows.push_back(std::move(w));
    if (window) *window = State().windows.back().get();
    return 0;
  } catch (...) {
    ShowMessage(5206);
    return 22;
  }
}

SIDECAR_API uint16_t SetLastStatus(sidecar_window, uint16_t status) {
  State().status = status;
  return status;
}

SIDECAR_API uint16_t EndAddon(sidecar_window window, uint16_t status) {
  return SetLastStatus(window, status);
}

SIDECAR_API uint16_t GetLastStatus(sidecar_window) { return State().status; }

SIDECAR_API uint16_t GetINIFile(char* buffer) {
  if (!buffer) return 0;
  const std::string& dir = State().readerDir;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += FindNoCase(path, "hollibar.ini");
  if (path.size() >= SIDECAR_INI_PATH_SIZE) path.resize(SIDECAR_INI_PATH_SIZE - 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

namespace {
int32_t Add(char* source, const char* path, const char* destination, uint32_t type) {
  if (!source || !path || !*path) return 0;
  for (char* p = source; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::string dest = (destination && *destination) ? destination : "messages";
  std::string stored = path[0] == '~' ? std::string(path) : AbsolutePath(path);
  uint8_t record[kRecordSize];
  // Values that do not fit their fields are refused before the list is
  // touched: a cut path would name another file.
  if (!MakeRecord(record, stored, source, dest, type)) return 0;

  ToDoFile list;
  std::string dir = MessageDirectory();
  if (!list.Load(dir + FindNoCase(dir, kToDoFileName), true)) return 0;
  bool present = false;
  PagedStore& records = list.Records();
  for (size_t i = 0; i < records.Count() && !present; ++i) {
    const uint8_t* r = records.Get(i);
    if (!r) return 0;
    present = RecordPathEquals(r, stored);
  }
  if (!present && !records.Append(record)) return 0;
  if (!list.WriteBack()) return 0;
  platform::PostToEndpoint(kImporterClass, kImporterCommand);
  return present ? 0 : 1;
}

int32_t Delete(const char* path) {
  if (!path) return 0;
  ToDoFile list;
  bool exists = true;
  std::string dir = MessageDirectory();
  if (!list.Load(dir + FindNoCase(dir, kToDoFileName), false, &exists)) return 0;
  if (!exists) return 0;
  std::string target(path);
  long removed = list.Records().DeleteIf([&](const uint8_t* r) { return RecordPathEquals(r, target); });
  if (removed < 0) return 0;
  if (!list.WriteBack()) return 0;
  return removed > 0 ? 1 : 0;
}
}  // namespace

// Failures of the list operations are silent: 0, the file as it was.
SIDECAR_API int32_t AddToDoList(char* source, const char* path, const char* destination,
                                uint32_t type) {
  try {
    return Add(source, path, destination, type);
  } catch (...) {
    return 0;
  }
}

SIDECAR_API int32_t DeleteFromDoList(const char* path) {
  try {
    return Delete(path);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"

/*
 * Builds the private surroundings in which tests run the library, plus a second writer and reader
 * of its list format to check it against. OpenLoadedTree calls MakeTree, points TEMP and
 * XDG_RUNTIME_DIR into the new tree and only then calls Load, so the library starts with both in
 * place. Header, Record and EndRecord give the expected bytes and ParseList reads paths back, none
 * of them calling the library. A failed mkdtemp or dlopen is reported as a test failure but still
 * returns an object, so callers must check root or handle.
 */
#include "unit/sidecar/library_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace sidecar_test {

Tree MakeTree(const std::string& startProfile) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sidecar-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  Tree t;
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return t;
  }
  t.root = buf.data();
  t.bin = t.root + "/bin/";
  t.reader = t.root + "/reader/";
  t.msgs = t.root + "/msgs/";
  fs::create_directories(t.bin);
  fs::create_directories(t.reader);
  fs::create_directories(t.msgs);
  fs::copy_file(std::string(SK_BINARY_DIR) + "/libsidecar32.so", t.bin + "libsidecar32.so");
  WriteFile(t.bin + "HOLLIBAR.INI",
            startProfile.empty() ? "[Hollibar]\nPath=" + t.reader + "\n" : startProfile);
  WriteFile(t.reader + "hollibar.ini", "[Main]\nType=standard\nMessage Path=" + t.msgs + "\n");
  return t;
}

void RemoveTree(const Tree& tree) {
  std::error_code ec;
  // An empty root marks a tree that was never made. The error_code overload keeps a failed removal
  // from throwing during teardown.
  if (!tree.root.empty()) fs::remove_all(tree.root, ec);
}

// F is deduced from the Library field, so the cast takes the type declared in the header. A
// missing export fails the test without stopping it and leaves the field null.
template <typename F>
static void Bind(void* h, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(h, name));
  EXPECT_NE(fn, nullptr) << name;
}

Library Load(const std::string& dir) {
  Library lib;
  lib.handle = dlopen((dir + "libsidecar32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib.handle, nullptr) << dlerror();
  if (!lib.handle) return lib;
  Bind(lib.handle, "GetDLLVersion", lib.getDllVersion);
  Bind(lib.handle, "InstallAddon", lib.installAddon);
  Bind(lib.handle, "TrapCommand", lib.trapCommand);
  Bind(lib.handle, "UnTrapCommand", lib.unTrapCommand);
  Bind(lib.handle, "BeginAddon", lib.beginAddon);
  Bind(lib.handle, "EndAddon", lib.endAddon);
  Bind(lib.handle, "GetLastStatus", lib.getLastStatus);
  Bind(lib.handle, "SetLastStatus", lib.setLastStatus);
  Bind(lib.handle, "GetINIFile", lib.getIniFile);
  Bind(lib.handle, "AddToDoList", lib.addToDoList);
  Bind(lib.handle, "DeleteFromDoList", lib.deleteFromDoList);
  return lib;
}

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(SK_SOURCE_DIR) + "/tests/unit/sidecar/data/" + name);
}

std::string Header(const char* version) {
  // Takes exactly 13 bytes, so version must have at least that many. With the newline, the 0x1a
  // and five zeros the header is 20 bytes, the offset where ParseList starts.
  std::string h(version, 13);
  h += '\n';
  h += '\x1a';
  h.append(5, '\0');
  return h;
}

std::string Record(const std::string& path, const std::string& source, const std::string& dest,
                   uint32_t type) {
  std::string r = path;
  // resize pads with zeros but also cuts a longer value, which then has no closing zero. The
  // fields add up to 260 + 10 + 64 + 4 = 338 bytes.
  r.resize(260, '\0');
  std::string s = source;
  s.resize(10, '\0');
  std::string d = dest;
  d.resize(64, '\0');
  r += s + d;
  // Lowest byte first, whatever the host's order: 0x20408 becomes 08 04 02 00.
  for (int i = 0; i < 4; ++i) r += static_cast<char>((type >> (8 * i)) & 0xff);
  return r;
}

std::string EndRecord() { return std::string(338, '\0'); }

Parsed ParseList(const std::string& bytes) {
  Parsed p;
  if (bytes.size() < 20 || bytes.compare(0, 13, "TQIMPORT 1.01") != 0) return p;
  size_t at = 20;
  for (;;) {
    if (at + 338 > bytes.size()) return p;  // the end record must be there
    if (bytes[at] == '\0') break;
    // The path may fill all 260 bytes without a zero, so the length is bounded by the field.
    p.paths.push_back(std::string(bytes.c_str() + at, strnlen(bytes.c_str() + at, 260)));
    at += 338;
  }
  p.valid = true;
  return p;
}

int RunChild(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork, or the child could write the same pending output
  // again. _exit then skips the parent's exit handlers and static destructors in the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

LoadedTree* OpenLoadedTree() {
  auto* loaded = new LoadedTree;
  loaded->tree = MakeTree();
  loaded->temp = loaded->tree.root + "/temp/";
  std::filesystem::create_directories(loaded->temp);
  setenv("TEMP", loaded->temp.c_str(), 1);
  const std::string xdg = loaded->tree.root + "/xdg";
  std::filesystem::create_directories(xdg);
  // The XDG specification asks for mode 0700 here, while create_directories leaves the mode to the
  // umask.
  std::filesystem::permissions(xdg, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  loaded->lib = Load(loaded->tree.bin);
  return loaded;
}

void CloseLoadedTree(LoadedTree* loaded) {
  if (!loaded) return;
  RemoveTree(loaded->tree);
  delete loaded;
}

}  // namespace sidecar_test

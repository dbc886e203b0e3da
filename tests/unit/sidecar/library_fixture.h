// Helpers for tests that use libsidecar32.so the way a foreign program does:
// a private tree with the library copied into its own directory beside a
// start-up profile, loaded with dlopen and bound with dlsym.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sidecar/sidecar32.h"
#include "support/files.h"

namespace sidecar_test {

struct Library {
  void* handle = nullptr;
  decltype(&GetDLLVersion) getDllVersion = nullptr;
  decltype(&InstallAddon) installAddon = nullptr;
  decltype(&TrapCommand) trapCommand = nullptr;
  decltype(&UnTrapCommand) unTrapCommand = nullptr;
  decltype(&BeginAddon) beginAddon = nullptr;
  decltype(&EndAddon) endAddon = nullptr;
  decltype(&GetLastStatus) getLastStatus = nullptr;
  decltype(&SetLastStatus) setLastStatus = nullptr;
  decltype(&GetINIFile) getIniFile = nullptr;
  decltype(&AddToDoList) addToDoList = nullptr;
  decltype(&DeleteFromDoList) deleteFromDoList = nullptr;
};

// root/bin holds the library and HOLLIBAR.INI ([Hollibar] Path=root/reader/),
// root/reader/hollibar.ini has [Main] Message Path=root/msgs/.
struct Tree {
  std::string root, bin, reader, msgs;
};

// A fresh tree under $TMPDIR (or /tmp). startProfile: the text of
// HOLLIBAR.INI; empty means the standard one above.
Tree MakeTree(const std::string& startProfile = std::string());
void RemoveTree(const Tree& tree);

// dlopen of dir + "libsidecar32.so"; fails the test (and returns an empty
// handle) when an export is missing.
Library Load(const std::string& dir);

// A tree with TEMP and the endpoint folder of its own (tests running beside
// it must not see its endpoints, nor it theirs), and the library loaded from
// it. For a test suite's SetUpTestSuite / TearDownTestSuite.
struct LoadedTree {
  Tree tree;
  std::string temp;
  Library lib;
};
LoadedTree* OpenLoadedTree();
void CloseLoadedTree(LoadedTree* loaded);

using sktest::Exists;
using sktest::ReadFile;
using sktest::WriteFile;
std::string Fixture(const std::string& name);  // bytes of data/<name>

// The documented layout, built independently of the library.
std::string Header(const char* version = "TQIMPORT 1.01");
std::string Record(const std::string& path, const std::string& source, const std::string& dest,
                   uint32_t type);
std::string EndRecord();

struct Parsed {
  bool valid = false;  // header of version 1.01 and whole records up to the end
  std::vector<std::string> paths;
};
// Reads a list file the way a reader must.
Parsed ParseList(const std::string& bytes);

// Runs body in a child process and returns its exit status (or 128 + signal).
int RunChild(const std::function<int()>& body);

}  // namespace sidecar_test

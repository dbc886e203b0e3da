#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {
namespace {
thread_local std::string lastError;

void Remember() {
  const char* e = ::dlerror();
  lastError = e ? e : "";
}
}  // namespace

void* LoadLibrary(const std::string& path) {
  // Always a path, so the library search path never decides which file is
  // loaded: a bare name (an empty program directory setting in front of it)
  // means the file of that name in the current directory, not whatever
  // library of that name the loader would find elsewhere.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) Remember();
  return h;
}

void* GetProcAddress(void* library, const char* name) {
  if (!library) return nullptr;
  ::dlerror();
  void* p = ::dlsym(library, name);
  if (!p) Remember();
  return p;
}

void FreeLibrary(void* library) {
  if (library) ::dlclose(library);
}

std::string LastLibraryError() { return lastError; }

}  // namespace platform

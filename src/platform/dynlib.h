// Loading a shared library at run time by its full path and finding an
// export in it (the stand-in for LoadLibrary and GetProcAddress).
#pragma once

#include <string>

namespace platform {

// nullptr when the library cannot be loaded; LastLibraryError() then says
// why. A name without a directory is looked for in the current directory
// only, never along the loader's search path.
void* LoadLibrary(const std::string& path);
void* GetProcAddress(void* library, const char* name);
void FreeLibrary(void* library);
std::string LastLibraryError();

}  // namespace platform

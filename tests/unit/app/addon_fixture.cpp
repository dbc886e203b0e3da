/*
 * Compiles a small shared library from source text held here and copies it to where a test wants
 * it. The compiler runs at most once per process, and later installs reuse the built file.
 */
#include "unit/app/addon_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const char kSource[] =
    "#include <cstdint>\n"
    "#include <cstdio>\n"
    "#include <cstdlib>\n"
    "extern \"C\" int AddToDoList(char* service, const char* file, const char* user, uint32_t type) {\n"
    "  if (std::getenv(\"SK_TODO_REFUSE\")) return 0;\n"
    "  if (const char* log = std::getenv(\"SK_TODO_LOG\")) {\n"
    "    if (FILE* f = std::fopen(log, \"a\")) {\n"
    "      std::fprintf(f, \"%s|%s|%s|%u\\n\", service, file, user, static_cast<unsigned>(type));\n"
    "      std::fclose(f);\n"
    "    }\n"
    "  }\n"
    "  return 1;\n"
    "}\n";

// The folder it is built in, removed when the tests end (kept alive for
// that until the very end, so never destroyed).
const std::string& BuildDir() {
  // An empty string means the folder could not be made, which Built turns into a failed build.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/sk_fakeaddon_XXXXXX";
    auto* d = new std::string(mkdtemp(tmpl) ? tmpl : "");
    if (!d->empty()) std::atexit([] { std::filesystem::remove_all(BuildDir()); });
    return d;
  }();
  return *dir;
}

std::string Built() {
  // A failed build is remembered too, so it is not tried again for each test.
  static const bool ok = [] {
    const std::string& dir = BuildDir();
    if (dir.empty()) return false;
    // The temporary stream closes at the end of this statement, so the source is complete on disk
    // before the compiler starts.
    std::ofstream(dir + "/addon.cpp") << kSource;
    std::string cmd = "c++ -shared -fPIC -o '" + dir + "/libsidecar32.so' '" + dir + "/addon.cpp'";
    return std::system(cmd.c_str()) == 0;
  }();
  return ok ? BuildDir() + "/libsidecar32.so" : std::string();
}

}  // namespace

// A failed assertion returns from this function alone; the calling test runs on unless it checks
// for the failure.
void InstallFakeAddOn(const std::string& dir) {
  std::string lib = Built();
  ASSERT_FALSE(lib.empty()) << "could not build the stand-in add-on library";
  std::filesystem::copy_file(lib, dir + "/libsidecar32.so", std::filesystem::copy_options::overwrite_existing);
}

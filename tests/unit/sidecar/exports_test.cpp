// The add-on library as a foreign program sees it: loaded with dlopen from a
// directory of its own, its exports bound by name.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/profile.h"
#include "unit/sidecar/library_fixture.h"

using namespace sidecar_test;
namespace fs = std::filesystem;

namespace {

// Defined names of the dynamic symbol table of an ELF64 file.
std::set<std::string> DynamicSymbols(const std::string& file) {
  std::set<std::string> names;
  std::string elf = ReadFile(file);
  // A missing or cut file ends as an empty set, which fails the comparison in the caller.
  if (elf.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (int i = 0; i < eh.e_shnum; ++i) {
    // Headers are copied out with memcpy, because the bytes of a string promise no alignment for
    // ELF structures. Entry i lies at e_shoff + i * e_shentsize.
    Elf64_Shdr sh;
    std::memcpy(&sh, elf.data() + eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize, sizeof sh);
    if (sh.sh_type != SHT_DYNSYM) continue;
    // The sh_link of a dynamic symbol section is the index of the string table its names are in.
    Elf64_Shdr strtab;
    std::memcpy(&strtab, elf.data() + eh.e_shoff + static_cast<size_t>(sh.sh_link) * eh.e_shentsize,
                sizeof strtab);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, elf.data() + sh.sh_offset + off, sizeof sym);
      // Undefined entries are what the library imports from others, and the first entry of the
      // table has no name.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
      // st_name is an offset into the string table, and the name there ends at its zero byte.
      names.insert(elf.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

// The library is loaded once for the whole suite, as loading also changes the current directory of
// the process. loaded_ owns everything; tree_ and lib_ point into it and must not be used after
// CloseLoadedTree. State inside the library, such as the last status, therefore carries over from
// test to test, while SetUp renews the profile and removes the list.
class Exports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded_ = OpenLoadedTree();
    tree_ = &loaded_->tree;
    temp_ = loaded_->temp;
    lib_ = &loaded_->lib;
  }
  static void TearDownTestSuite() {
    CloseLoadedTree(loaded_);
    loaded_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test calls through an
    // unloaded library.
    ASSERT_NE(lib_->handle, nullptr);
    // Written anew each time, which drops the add-on sections an earlier test installed.
    WriteFile(tree_->reader + "hollibar.ini",
              "[Main]\nType=standard\nMessage Path=" + tree_->msgs + "\n");
    std::error_code ec;
    fs::remove(List(), ec);
  }
  static std::string List() { return tree_->msgs + "import.dat"; }
  static std::string Ini() { return tree_->reader + "hollibar.ini"; }
  int Add(const std::string& source, const std::string& path, const char* dest, uint32_t type) {
    std::string s = source;
    return lib_->addToDoList(s.data(), path.c_str(), dest, type);
  }

  static LoadedTree* loaded_;
  static Tree* tree_;
  static std::string temp_;
  static Library* lib_;
};
LoadedTree* Exports::loaded_;
Tree* Exports::tree_;
std::string Exports::temp_;
Library* Exports::lib_;

TEST_F(Exports, DynamicSymbolTableHoldsExactlyTheElevenFunctions) {
  std::set<std::string> expected = {"GetDLLVersion", "InstallAddon",  "TrapCommand",   "UnTrapCommand",
                                    "BeginAddon",    "EndAddon",      "GetLastStatus", "SetLastStatus",
                                    "GetINIFile",    "AddToDoList",   "DeleteFromDoList"};
  // Set equality works both ways: a lost export fails, and so does an internal symbol that becomes
  // visible.
  EXPECT_EQ(DynamicSymbols(std::string(SK_BINARY_DIR) + "/libsidecar32.so"), expected);
}

TEST_F(Exports, LoadingMakesTheReaderDirectoryCurrentAndNamesItsProfile) {
  // current_path gives no trailing separator while the tree's names carry one, so it is added
  // before comparing.
  EXPECT_EQ(fs::current_path().string() + "/", tree_->reader);
  char buf[SIDECAR_INI_PATH_SIZE];
  EXPECT_EQ(lib_->getIniFile(buf), 0);
  EXPECT_EQ(std::string(buf), tree_->reader + "hollibar.ini");
}

TEST_F(Exports, SimpleExports) {
  EXPECT_EQ(lib_->getDllVersion(), 0x0301);
  EXPECT_EQ(lib_->trapCommand(1, 2, 3), 0);
  EXPECT_EQ(lib_->unTrapCommand(1, 2, 3), 0);
  EXPECT_EQ(lib_->setLastStatus(nullptr, 77), 77);
  EXPECT_EQ(lib_->getLastStatus(nullptr), 77);
  // EndAddon hands back the status it was given and also stores it, as the next line shows.
  EXPECT_EQ(lib_->endAddon(nullptr, 0xfffe), 0xfffe);
  EXPECT_EQ(lib_->getLastStatus(nullptr), 0xfffe);
  // Each process has its own word, 0 until set.
  Tree other = MakeTree();
  // This process's word holds 0xfffe at this point, so a 0 in the child shows that the two are
  // separate.
  EXPECT_EQ(RunChild([&] { return Load(other.bin).getLastStatus(nullptr) == 0 ? 0 : 1; }), 0);
  RemoveTree(other);
}

// Start-up variants, each in a process of its own.
TEST(StartUp, ReaderDirectoryFromTheStartUpProfile) {
  struct Case {
    const char* name;
    std::function<std::string(const Tree&)> profile;  // text of HOLLIBAR.INI
    std::function<std::string(const Tree&)> expected;  // reader directory
    // The reader's profile as GetINIFile names it: beside the library the
    // start-up profile is found under any letter case.
    const char* profileName = "hollibar.ini";
  };
  // The directory counts as found only if the profile name built from it fits; otherwise the
  // library's own directory is used. In the last case the name has 259 - root/2 characters: with a
  // root of 20 that is 249, and 20 + 1 + 249 = 270 once made absolute.
  const Case cases[] = {
      {"no Path: the library's directory", [](const Tree&) { return std::string("[Other]\nx=1\n"); },
       [](const Tree& t) { return t.bin; }, "HOLLIBAR.INI"},
      {"Path without a trailing separator",
       [](const Tree& t) { return "[hollibar]\npath=" + t.reader.substr(0, t.reader.size() - 1) + "\n"; },
       [](const Tree& t) { return t.reader; }},
      {"quoted Path", [](const Tree& t) { return "[Hollibar]\nPath=\"" + t.reader + "\"\n"; },
       [](const Tree& t) { return t.reader; }},
      {"a Path too long for the profile name is not cut",
       [](const Tree&) { return "[Hollibar]\nPath=/" + std::string(300, 'x') + "/\n"; },
       [](const Tree& t) { return t.bin; }, "HOLLIBAR.INI"},
      // Short as written, but too long once taken from the current folder.
      {"a relative Path too long once made absolute",
       [](const Tree& t) { return "[Hollibar]\nPath=" + std::string(259 - t.root.size() / 2, 'r') + "\n"; },
       [](const Tree& t) { return t.bin; }, "HOLLIBAR.INI"},
  };
  for (const Case& c : cases) {
    Tree t = MakeTree("x");
    // The profile must be in place before Load, because the directory is chosen while the library
    // is being loaded.
    WriteFile(t.bin + "HOLLIBAR.INI", c.profile(t));
    std::string expected = c.expected(t);
    // Each step has its own exit code, so a failure tells which went wrong: 5 for chdir, 2 for
    // loading, 3 for the profile name, 4 for the current directory.
    int rc = RunChild([&] {
      // A relative Path is taken from where the process stands.
      if (chdir(t.root.c_str()) != 0) return 5;
      Library lib = Load(t.bin);
      if (!lib.handle) return 2;
      char buf[SIDECAR_INI_PATH_SIZE];
      lib.getIniFile(buf);
      if (std::string(buf) != expected + c.profileName) return 3;
      return fs::current_path().string() + "/" == expected ? 0 : 4;
    });
    EXPECT_EQ(rc, 0) << c.name;
    RemoveTree(t);
  }
}

TEST_F(Exports, InstallAddonChecksItsArgumentsInOrder) {
  // Overlong values; longMenu also serves as the description, where it gives 19 instead of 18.
  std::string longName(21, 'a'), longProgram(261, 'p'), longMenu(81, 'm');
  struct Case {
    const char* name;
    const char* program;
    const char* menu;
    const char* description;
    const char* bitmap;
    uint16_t flags;
    uint16_t status;
  };
  // The row with a long program and flags 40 has two faults and yields 17, so the program is
  // checked before the flags. The rows with line breaks matter for the profile: "prog\n[Main]"
  // would open a section there, and "b\nHotKey=x" would add a key.
  const Case cases[] = {
      {longName.c_str(), "prog", "menu", "desc", "bmp", 0, 15},
      {"bad-name", "prog", "menu", "desc", "bmp", 0, 15},
      {"", "prog", "menu", "desc", "bmp", 0, 15},
      {"Good", longProgram.c_str(), "menu", "desc", "bmp", 40, 17},
      {"Good", "prog\n[Main]", "menu", "desc", "bmp", 0, 17},
      {"Good", "prog", longMenu.c_str(), "desc", "bmp", 0, 18},
      {"Good", "prog", "menu\t", "desc", "bmp", 0, 18},
      {"Good", "prog", "menu", longMenu.c_str(), "bmp", 0, 19},
      {"Good", "prog", "menu", "desc", "b\nHotKey=x", 0, 16},
      {"Good", "prog", "menu", "desc", "bmp", 32, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib_->installAddon(c.name, c.program, c.menu, c.description, c.bitmap, 0, c.flags, 1), c.status)
        << c.name << " / " << c.program << " / " << c.menu;
  }
  // Nothing was written for any of them.
  EXPECT_EQ(platform::GetProfileSections(Ini()), std::vector<std::string>{"Main"});
}

TEST_F(Exports, InstallAddonWritesItsSectionAndOrdersTheList) {
  // B stands before A although its priority is lower, so the next call has something to reorder.
  WriteFile(Ini(), "[Main]\nType=standard\nAddons=B, A\nMessage Path=" + tree_->msgs +
                       "\n[Addon.B]\nPriority=10\n[Addon.A]\nPriority=30\nHotKey=Ctrl+A\n");
  EXPECT_EQ(lib_->installAddon("A", "/opt/a/run", "Run A", "\"quoted\"", "a.bmp", 99, 3, 30), 0);
  EXPECT_EQ(platform::GetProfileString(Ini(), "Main", "Addons", ""), "A, B");
  EXPECT_EQ(platform::GetProfileString(Ini(), "Main", "Type", ""), "standard");
  EXPECT_EQ(platform::GetProfileString(Ini(), "Main", "Message Path", ""), tree_->msgs);
  // A key the caller did not pass survives a repeated installation.
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.A", "HotKey", ""), "Ctrl+A");
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.A", "Program", ""), "/opt/a/run");
  // The quotes are part of the value. A profile reader that strips one surrounding pair would lose
  // them if they were written as they are.
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.A", "Description", ""), "\"quoted\"");
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.A", "Flags", ""), "3");
  // A new add-on without priority of its own counts as 200; two of
  // priority 0 both stay.
  EXPECT_EQ(lib_->installAddon("Zero1", "z", "z", "z", "", 0, 0, 0), 0);
  EXPECT_EQ(lib_->installAddon("Zero2", "z", "z", "z", "", 0, 0, 0), 0);
  EXPECT_EQ(lib_->installAddon("High", "h", "h", "h", "", 0, 0, 200), 0);
  // Installing a known name again updates its section and must not list it twice.
  EXPECT_EQ(lib_->installAddon("A", "/opt/a/run", "Run A", "again", "a.bmp", 0, 3, 30), 0);
  // Highest priority first: 200, 30, 10, then the two zeros in the order they were installed.
  EXPECT_EQ(platform::GetProfileString(Ini(), "Main", "Addons", ""), "High, A, B, Zero1, Zero2");
  // The default "absent" tells a missing key from an empty one. A new add-on gets the key with an
  // empty value.
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.High", "HotKey", "absent"), "");
}

TEST_F(Exports, TwentyFirstAddonIsRefusedButItsSectionIsWritten) {
  for (int i = 0; i < 20; ++i) {
    std::string name = "Addon" + std::to_string(i);
    ASSERT_EQ(lib_->installAddon(name.c_str(), "p", "m", "d", "", 0, 0, 100), 0);
  }
  std::string before = platform::GetProfileString(Ini(), "Main", "Addons", "");
  // Unlike the argument checks, this refusal comes after the section was written, so a caller
  // can't take a status other than 0 to mean that the profile is unchanged.
  EXPECT_EQ(lib_->installAddon("Extra", "p", "m", "d", "", 0, 0, 100), 20);
  EXPECT_EQ(platform::GetProfileString(Ini(), "Main", "Addons", ""), before);
  EXPECT_EQ(platform::GetProfileString(Ini(), "Addon.Extra", "Program", ""), "p");
  EXPECT_EQ(lib_->installAddon("Addon3", "p2", "m", "d", "", 0, 0, 100), 0);  // known: still fine
}

TEST_F(Exports, FlagFourIsForOneAddonAtATime) {
  ASSERT_EQ(lib_->installAddon("First", "p", "m", "d", "", 0, 4, 1), 0);
  // 5 is 4 + 1 and so still contains the flag. The conflict is looked for among the other add-ons
  // only.
  EXPECT_EQ(lib_->installAddon("First", "p", "m", "d", "", 0, 5, 1), 0);  // itself is no conflict
  EXPECT_EQ(lib_->installAddon("Second", "p", "m", "d", "", 0, 4, 1), 21);
  EXPECT_EQ(lib_->installAddon("Second", "p", "m", "d", "", 0, 2, 1), 0);
  // Flags of 1 replace the earlier 5 and give flag 4 up, after which Second may take it.
  ASSERT_EQ(lib_->installAddon("First", "p", "m", "d", "", 0, 1, 1), 0);
  EXPECT_EQ(lib_->installAddon("Second", "p", "m", "d", "", 0, 4, 1), 0);
}

TEST_F(Exports, BeginAddonFieldsAndStatuses) {
  // Two blanks and a tab stand between some fields, so a run of separators has to count as one.
  const std::string full = "Title  f2 3 4\tf5 f6 f7 f8 9000000 f10 f11";
  struct Case {
    std::string line;
    uint16_t status;
  };
  // Each row has one field more than the last, and the status names the first one missing. Status
  // 9 serves two places, the eighth and the tenth field. In the last two rows a field is present
  // but too long, which gives the same status as its absence: 8 for the second field, 23 for the
  // eleventh.
  std::vector<Case> cases = {
      {"", 22},
      {"   ", 22},
      {"T", 8},
      {"T a", 10},
      {"T a 1", 11},
      {"T a 1 2", 2},
      {"T a 1 2 b", 3},
      {"T a 1 2 b c", 4},
      {"T a 1 2 b c d", 9},
      {"T a 1 2 b c d e", 5},
      {"T a 1 2 b c d e 5", 9},
      {"T a 1 2 b c d e 5 f", 23},
      {"T " + std::string(300, 'x') + " 1 2 b c d e 5 f g", 8},
      {"T a 1 2 b c d e 5 f " + std::string(260, 'y'), 23},
  };
  for (const Case& c : cases) {
    char f2[SIDECAR_FIELD_SIZE] = {}, f5[SIDECAR_FIELD_SIZE] = {}, f6[SIDECAR_FIELD_SIZE] = {},
         f7[SIDECAR_FIELD_SIZE] = {}, f8[SIDECAR_FIELD_SIZE] = {}, f10[SIDECAR_FIELD_SIZE] = {},
         f11[SIDECAR_FIELD_SIZE] = {};
    uint16_t f3 = 0, f4 = 0;
    uint32_t f9 = 0;
    sidecar_window w = nullptr;
    EXPECT_EQ(lib_->beginAddon(nullptr, c.line.c_str(), f2, &f3, &f4, f5, f6, f7, f8, &f9, f10, f11, &w),
              c.status)
        << c.line;
    // No window is handed out when a field fails.
    EXPECT_EQ(w, nullptr) << c.line;
  }
  // A null line counts as an empty one, and output places may be null as well.
  EXPECT_EQ(lib_->beginAddon(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            22);
  // Places before the missing field are filled.
  char f2[SIDECAR_FIELD_SIZE] = {};
  uint16_t f3 = 0, f4 = 0;
  // The fifth field is missing here, hence 2; the places after the fourth are null.
  EXPECT_EQ(lib_->beginAddon(nullptr, "T a2 17 70000", f2, &f3, &f4, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            2);
  EXPECT_STREQ(f2, "a2");
  EXPECT_EQ(f3, 17);
  // Numbers for 16-bit places keep their low bits: 70000 - 65536 = 4464.
  EXPECT_EQ(f4, static_cast<uint16_t>(70000));

  // Rows 0 to 6 take the text fields f2, f5, f6, f7, f8, f10 and f11. Joined in that order below,
  // they show at once any field that landed in the wrong place.
  char t[7][SIDECAR_FIELD_SIZE] = {};
  uint32_t f9 = 0;
  sidecar_window w = nullptr;
  ASSERT_EQ(lib_->beginAddon(nullptr, full.c_str(), t[0], &f3, &f4, t[1], t[2], t[3], t[4], &f9, t[5],
                             t[6], &w),
            0);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(std::string(t[0]) + t[1] + t[2] + t[3] + t[4] + t[5] + t[6], "f2f5f6f7f8f10f11");
  EXPECT_EQ(f3, 3);
  EXPECT_EQ(f4, 4);
  // The ninth field has a 32-bit place, and 9000000 would not survive being cut to 16 bits.
  EXPECT_EQ(f9, 9000000u);
  // The invisible window is there to be found by its class.
  EXPECT_TRUE(fs::exists(platform::EndpointDirectory() + "/static." + std::to_string(getpid())));
}

}  // namespace

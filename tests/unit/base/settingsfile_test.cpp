// Which settings file a run without /ini= uses: the one beside the program,
// else the user's own under the XDG configuration directory.
#include "base/settingsfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "unit/base/scratch.h"

namespace {

// Sets (or, with nullopt, unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsFile, BesideTheProgramFirst) {
  ScratchDir dir;
  dir.MakeDir("bin");
  dir.MakeDir("config");
  dir.MakeDir("config/skylark");
  dir.Put("config/skylark/HOLLIBAR.INI", "");
  EnvVar xdg("XDG_CONFIG_HOME", dir / "config");
  dir.Put("bin/Hollibar.ini", "");
  EXPECT_EQ(DefaultSettingsFile(dir / "bin/"), dir / "bin/Hollibar.ini");
}

TEST(SettingsFile, TheUsersOwnOtherwise) {
  ScratchDir dir;
  dir.MakeDir("bin");
  dir.MakeDir("config");
  dir.MakeDir("config/skylark");
  dir.MakeDir("home");
  EnvVar home("HOME", dir / "home");
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string want;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", dir / "config", dir / "config/skylark/HOLLIBAR.INI"},
      {"with a trailing separator", dir / "config/", dir / "config/skylark/HOLLIBAR.INI"},
      // Unset, empty or relative: ~/.config, as the XDG rules say.
      {"unset", std::nullopt, dir / "home/.config/skylark/HOLLIBAR.INI"},
      {"empty", std::string(), dir / "home/.config/skylark/HOLLIBAR.INI"},
      {"relative", std::string("config"), dir / "home/.config/skylark/HOLLIBAR.INI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    // Named whether it exists yet or not: the user is told where to put it.
    EXPECT_EQ(DefaultSettingsFile(dir / "bin/"), c.want);
  }
  // Any letter case, as beside the program.
  dir.Put("config/skylark/hollibar.ini", "");
  EnvVar xdg("XDG_CONFIG_HOME", dir / "config");
  EXPECT_EQ(DefaultSettingsFile(dir / "bin/"), dir / "config/skylark/hollibar.ini");
}

}  // namespace

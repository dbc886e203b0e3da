// Which settings file a run uses when the command line names none. Shared
// by skylark and the programs installed beside it, so that all of them find
// the same installation.
#pragma once

#include <string>

// HOLLIBAR.INI in the program directory when there is one (any letter
// case); otherwise HOLLIBAR.INI in the user's configuration directory
// ($XDG_CONFIG_HOME/skylark/, by default ~/.config/skylark/), whether it
// exists yet or not. programDir ends in a separator.
std::string DefaultSettingsFile(const std::string& programDir);

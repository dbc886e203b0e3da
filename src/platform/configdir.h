// Where a user's own settings live when no file beside the program names
// them: the XDG configuration directory of this suite.
#pragma once

#include <string>

namespace platform {

// $XDG_CONFIG_HOME/skylark/, or ~/.config/skylark/ when that is unset,
// empty or not an absolute path (as the XDG rules say), with its trailing
// separator. Empty when no home directory is known either.
std::string UserConfigDirectory();

}  // namespace platform

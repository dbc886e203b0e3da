// Starting another program without waiting for it: the child runs in a
// session of its own with standard input and output on /dev/null (standard
// error stays the caller's, so its complaints reach the same place), in the
// working directory given.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// args are the arguments after the program name. Returns 0 and sets *pid
// when the program was started, else the errno of the failure (including a
// failed exec, which posix_spawn reports to the caller).
int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, pid_t* pid = nullptr);

}  // namespace platform

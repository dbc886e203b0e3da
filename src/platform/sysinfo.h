// Facts about the running system that the diagnostic header, start-up and
// the protocol greetings need: the program's own path, the host name, the
// user's language, and a description of the socket layer; and the state of
// the termination signals the program starts with.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable; argv0 is the fallback when the
// kernel does not tell (resolved against the current directory).
std::string ProgramPath(const char* argv0);

// The system's host name as gethostname gives it; empty when it fails.
std::string HostName();

// The three-letter upper-case language code of a locale name such as
// "de_DE.UTF-8" (DEU): a table for the common locales, else the two-letter
// language and the first letter of the country, upper-cased. Empty for the
// C and POSIX locales and for names that are not of the form ll_CC.
std::string LanguageCodeFor(const std::string& localeName);

// The same for the user's locale, from LC_ALL, LC_MESSAGES or LANG (the first
// that is set and not empty). Empty when none gives a code.
std::string UserLanguageCode();

// Starts the socket layer (the stand-in for the Windows Sockets start-up):
// checks that a stream socket can be made and fills the description and
// status texts the diagnostic header reports. False when sockets cannot be
// used.
bool StartSocketLayer(std::string& description, std::string& status);

// SIGTERM, SIGINT and SIGHUP end the process, whatever the starter left
// them as (ignored or blocked ones are inherited across exec): until the
// event loop takes them over, nothing can turn them into an orderly end,
// and a start-up that waits must still be ended by them.
void MakeTerminationSignalsFatal();

}  // namespace platform

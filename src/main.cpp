// skylark: runs one online session for the service named on the command
// line, then exits.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/Internet.h"
#include "base/password.h"
#include "net/asystskt.h"
#include "oauth/login.h"
#include "platform/sysinfo.h"

#if __has_include("session/session_entry.h")
#include "session/session_entry.h"
#define SKYLARK_HAVE_SESSION 1
#endif

namespace {

constexpr const char kVersion[] = "1.0";

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: skylark [service] [/ini=FILE] [/user=NAME] [/disconnect] [/nodisconnect] [/sched]\n"
               "%s"
               "       skylark --help | --version\n"
               "\n"
               "Runs one online session for the service (default: net) with the settings of\n"
               "FILE, writes the event log <message path><service>/<service>.log and exits\n"
               "when the session is over. Without /ini= the settings file is HOLLIBAR.INI in\n"
               "the program directory when one is there, else\n"
               "$XDG_CONFIG_HOME/skylark/HOLLIBAR.INI (by default ~/.config/skylark/).\n"
               "\n"
               "  /ini=FILE       settings file\n"
               "  /user=NAME      user that the event log and news files are handed to\n"
               "  /disconnect     hang up a dial-up line at the end\n"
               "  /nodisconnect   keep a dial-up line at the end\n"
               "  /sched          unattended: no status panel\n"
               "\n"
               "Exit status:\n"
               "  0  the run ended normally and every queued action was carried out\n"
               "  1  start-up failed (one line on standard error says why)\n"
               "  2  an action failed: a mail not sent, an account not collected, a file not queued\n"
               "  3  the run was aborted (Abort key, termination signal, session time limit)\n"
               "  4  another session of the same service is running\n",
               oauth::kLoginUsageLine);
}

}  // namespace

int main(int argc, char** argv) {
  // A termination signal ends the process until the session's event loop
  // takes the signals over and turns them into an orderly Abort.
  platform::MakeTerminationSignalsFatal();

  // Options of this program itself come before the session's command line
  // is looked at: no service word begins with "--".
  if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
    if (std::strcmp(argv[1], "--help") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("skylark %s (%dbit version)\n", kVersion, static_cast<int>(sizeof(void*) * 8));
      return 0;
    }
    // Signing an account in to its OAuth2 provider, once, at a terminal.
    if (std::strcmp(argv[1], "--oauth-login") == 0)
      return oauth::RunLoginCommand(std::vector<std::string>(argv + 2, argv + argc), platform::ProgramPath(argv[0]),
                                    [](const std::string& stored, const std::string& key) {
                                      std::string plain;
                                      DecodeStoredPassword(stored, plain, key);
                                      return plain;
                                    });
    std::fprintf(stderr, "skylark: unknown option %s\n", argv[1]);
    PrintUsage(stderr);
    return CInternetApp::kExitStartupFailed;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  int status;
  {
    CInternetApp app;
    // The socket layer sits above the application object, so the program
    // gives it its stack allowance here, as the object is made.
    SetStackAllowance(16384);
    status = app.InitInstance(args, platform::ProgramPath(argv[0]), [] {
#ifdef SKYLARK_HAVE_SESSION
      return RunStatusWindow();
#else
      return true;
#endif
    });
    app.ExitInstance();
  }
  return status;
}

// An access token from a command of the user's (a password manager, a
// provider's own tool), the way msmtp's passwordeval works: its standard
// output is the token. The run is bounded in time and in output, starts in
// a process group of its own (so a timed-out command is killed with
// whatever it started), with standard input on /dev/null, and without a
// shell unless the settings ask for one.
#pragma once

#include <string>
#include <vector>

namespace oauth {

struct CommandRun {
  bool ok = false;
  std::string token;  // standard output, blanks and line ends around removed
  // One line for the log when !ok: what went wrong, with the first line of
  // the command's standard error when it wrote one. Never the token.
  std::string failure;
};

// The words of a command setting: split at blanks; double quotes keep
// blanks in a word, and inside them a backslash takes the next character
// as it is. Empty when the text holds no word or a quote is left open.
std::vector<std::string> SplitCommandWords(const std::string& text);

// Runs the command (words[0] is found through PATH when it has no "/"),
// with SKYLARK_OAUTH_ACCOUNT set to account in its environment so that one
// command can serve several accounts, and waits at most timeoutSeconds.
CommandRun RunTokenCommand(const std::vector<std::string>& words, const std::string& account, int timeoutSeconds);

}  // namespace oauth

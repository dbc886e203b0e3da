// skylark --oauth-login SERVICE ACCOUNT [/ini=FILE]: signs ACCOUNT of the
// service in with its provider's device flow and stores the grant beside
// the settings file, for the sessions to refresh on their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace oauth {

// Exit statuses: 0 signed in; 1 the command line or the settings are
// unusable; 2 the sign-in itself failed (declined, expired, refused).
inline constexpr int kLoginDone = 0;
inline constexpr int kLoginUsage = 1;
inline constexpr int kLoginFailed = 2;

// Plain secret from a stored value with the installation's scramble key
// (Main/Scramble Key as written; the caller's default when it is empty or
// no key).
using KeyedSecretDecoder = std::function<std::string(const std::string& stored, const std::string& key)>;

// args: the words after --oauth-login. programPath: the program's own
// path, which the default settings file is found from.
int RunLoginCommand(const std::vector<std::string>& args, const std::string& programPath,
                    const KeyedSecretDecoder& decode = nullptr);

// The usage line main prints among its own.
inline constexpr const char kLoginUsageLine[] = "       skylark --oauth-login SERVICE ACCOUNT [/ini=FILE]\n";

}  // namespace oauth

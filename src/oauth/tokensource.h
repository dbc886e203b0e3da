// Where a protocol gets the access token for an account's OAuth2 sign-in:
// one interface, two sources.
//
//   Pop3 Token Command / Smtp Token Command   a command whose standard
//       output is the token (words split as the shell would not: see
//       SplitCommandWords); with Pop3 Token Shell / Smtp Token Shell = YES
//       the value is handed to /bin/sh -c instead. Token Command Timeout
//       (seconds, default 30) bounds the run.
//   otherwise                                  the grant that
//       skylark --oauth-login SERVICE ACCOUNT stored: the cached access
//       token while it has more than a minute to live, else a fresh one
//       from the provider's token endpoint with the refresh token.
//
// The token is a secret: callers never log it, and no failure text holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "oauth/grantstore.h"
#include "oauth/http.h"
#include "oauth/provider.h"
#include "oauth/sasl.h"

class ISettings;

namespace oauth {

struct TokenResult {
  bool ok = false;
  std::string token;
  // One line for the event log and the status row when !ok.
  std::string failure;
  // The grant is gone (revoked, expired, never made): only a new sign-in
  // helps, which failure says.
  bool signInAgain = false;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual TokenResult AccessToken(const std::string& account) = 0;
};

class CommandTokenSource : public TokenSource {
 public:
  CommandTokenSource(std::string command, bool shell, int timeoutSeconds);
  TokenResult AccessToken(const std::string& account) override;

 private:
  std::string command_;
  bool shell_;
  int timeoutSeconds_;
};

// Seconds since the epoch.
using WallClock = std::function<int64_t()>;
int64_t SystemSeconds();

// An access token is taken from the cache only while it has more than this
// many seconds left: a session must not start with one about to expire.
inline constexpr int64_t kExpiryMargin = 60;

class GrantTokenSource : public TokenSource {
 public:
  // settingsFolder: where the grants live (see GrantStore); service: the
  // service the grants belong to, also named in the sign-in hint.
  GrantTokenSource(Provider provider, std::string settingsFolder, std::string service,
                   std::unique_ptr<IHttpPoster> http, WallClock clock = SystemSeconds);
  TokenResult AccessToken(const std::string& account) override;

 private:
  Provider provider_;
  std::string settingsFolder_;
  std::string service_;
  std::unique_ptr<IHttpPoster> http_;
  WallClock clock_;
};

// The line that tells the user what to run: "sign in again with skylark
// --oauth-login SERVICE ACCOUNT".
std::string SignInHint(const std::string& service, const std::string& account);

// The source for a protocol of the running service: its token command when
// one is set, else the stored grants with the service's provider. Null with
// *why when the settings are unusable (no provider for the grants, ...).
// decode turns the stored client secret into the plain one.
std::unique_ptr<TokenSource> MakeTokenSource(const ISettings& settings, Protocol protocol,
                                             const std::string& settingsFolder, std::string* why,
                                             const SecretDecoder& decode = nullptr);

}  // namespace oauth

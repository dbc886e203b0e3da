// Signing an account in through a browser on this machine: the
// authorization code grant with PKCE (RFC 7636) and a loopback redirect
// (RFC 8252 7.3), for providers whose device flow does not grant mail
// scopes (Google's). The user opens the printed address; the provider sends
// the browser back to a one-shot listener on 127.0.0.1, whose code is
// exchanged for the grant, stored as the device flow stores it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "oauth/devicelogin.h"
#include "oauth/grantstore.h"
#include "oauth/http.h"
#include "oauth/provider.h"

namespace oauth {

// base64url without padding (RFC 4648 5).
std::string Base64Url(std::string_view bytes);
// The S256 code challenge of a verifier: base64url(SHA-256(verifier)).
std::string CodeChallenge(const std::string& verifier);

// The address the user opens.
std::string AuthorizationUrl(const Provider& provider, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge, const std::string& account);

// What the browser's request to the listener carried: its request line
// ("GET /?code=...&state=... HTTP/1.1") read as the redirect.
struct Redirect {
  bool valid = false;  // a GET of the listener's path with state or error
  std::string code;
  std::string state;
  std::string error;  // access_denied and the like
};
Redirect ParseRedirect(std::string_view requestLine);

struct BrowserLoginHooks {
  FILE* out = stdout;
  // Seconds the listener waits for the browser.
  int waitSeconds = 300;
};

DeviceLoginResult BrowserLogin(const Provider& provider, IHttpPoster& http, const GrantStore& store,
                               const std::string& account, const BrowserLoginHooks& hooks);

}  // namespace oauth

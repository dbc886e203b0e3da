// Signing an account in with the device authorization grant (RFC 8628):
// the provider gives a code, the user enters it at the provider's page on
// any device, and this program polls the token endpoint until the user has
// said yes or no, or the code has expired. The grant is then stored for the
// sessions (GrantStore).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "oauth/grantstore.h"
#include "oauth/http.h"
#include "oauth/provider.h"
#include "oauth/tokensource.h"

namespace oauth {

struct DeviceLoginResult {
  bool ok = false;
  // One line saying what went wrong (or, when ok, where the grant went).
  std::string text;
};

struct DeviceLoginHooks {
  // Where the address and code are shown to the user.
  FILE* out = stdout;
  // Waits the given seconds between polls (tests pass one that does not).
  std::function<void(int64_t)> sleep;
  WallClock clock = SystemSeconds;
};

// The token endpoint's last answer of a sign-in (the grant, or why there
// is none) turned into the result; a grant is saved in store. now: seconds
// since the epoch.
struct TokenAnswer;
DeviceLoginResult SaveGrantAnswer(const TokenAnswer& answer, long httpStatus, const GrantStore& store, int64_t now);

// Runs the flow for account and, on success, saves the grant in store.
DeviceLoginResult DeviceLogin(const Provider& provider, IHttpPoster& http, const GrantStore& store,
                              const std::string& account, const DeviceLoginHooks& hooks);

}  // namespace oauth

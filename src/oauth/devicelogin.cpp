/*
 * Signs an account in by device code: one request fetches the code, the user is shown where to
 * enter it, and the token endpoint is polled until it answers something other than to keep
 * waiting. DeviceLogin runs these steps on the clock and sleep of its hooks and hands a final
 * answer to SaveGrantAnswer. That function checks the answer and writes the grant to the store;
 * the browser sign-in ends in it as well.
 */
#include "oauth/devicelogin.h"

#include <algorithm>

#include "base/textcase.h"
#include "oauth/answers.h"

namespace oauth {

namespace {

// RFC 8628 3.5: a slow_down answer adds five seconds to the interval for
// every request from then on.
constexpr int64_t kSlowDownStep = 5;
// However long the provider says its code lives, nobody waits at a
// terminal longer than this.
constexpr int64_t kMaxWait = 30 * 60;

DeviceLoginResult Failed(std::string text) { return {false, std::move(text)}; }

std::string Describe(const std::string& error, const std::string& description) {
  return description.empty() ? error : error + " (" + description + ")";
}

}  // namespace

// hooks.sleep has no default and must be set, as calling an empty std::function throws. The call
// blocks until the user decides, a request fails or the code runs out.
DeviceLoginResult DeviceLogin(const Provider& provider, IHttpPoster& http, const GrantStore& store,
                              const std::string& account, const DeviceLoginHooks& hooks) {
  if (!StartsWithNoCase(provider.deviceUrl, "https://"))
    return Failed(provider.deviceUrl.empty() ? "OAuth Device URL is not set" : "OAuth Device URL is not an https address");

  std::vector<std::pair<std::string, std::string>> ask = {{"client_id", provider.clientId}};
  if (!provider.scope.empty()) ask.emplace_back("scope", provider.scope);
  // Microsoft takes the account as a hint for its sign-in page.
  ask.emplace_back("login_hint", account);
  HttpAnswer first = http.PostForm(provider.deviceUrl, FormBody(ask));
  if (first.status == 0) return Failed("cannot reach the device endpoint " + provider.deviceUrl + ": " + first.errorText);
  DeviceAnswer device = ParseDeviceAnswer(first.body, first.status);
  if (!device.ok) {
    if (!device.error.empty())
      return Failed("the provider refused the sign-in: " + Describe(device.error, device.errorDescription));
    return Failed("the device endpoint gave " + device.why + " (HTTP " + std::to_string(first.status) + ")");
  }

  std::fprintf(hooks.out, "To sign in %s, open %s\nand enter the code %s\n", account.c_str(),
               device.verificationUri.c_str(), device.userCode.c_str());
  if (!device.verificationUriComplete.empty())
    std::fprintf(hooks.out, "(or open %s)\n", device.verificationUriComplete.c_str());
  std::fprintf(hooks.out, "Waiting for the sign-in...\n");
  std::fflush(hooks.out);

  const int64_t start = hooks.clock();
  // A code good for 3600 seconds is waited on for 1800, one good for 900 for the full 900.
  const int64_t deadline = start + std::min<int64_t>(device.expiresIn, kMaxWait);
  int64_t interval = device.interval;
  std::vector<std::pair<std::string, std::string>> poll = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
      {"device_code", device.deviceCode},
      {"client_id", provider.clientId}};
  if (!provider.clientSecret.empty()) poll.emplace_back("client_secret", provider.clientSecret);
  const std::string pollForm = FormBody(poll);
  for (;;) {
    // Gives up without a last sleep when the next poll would fall on or after the deadline: with a
    // deadline of 1900 and an interval of 5, there is one more poll at 1894 but none at 1895.
    if (hooks.clock() + interval >= deadline)
      return Failed("the code expired before the sign-in was done: run skylark --oauth-login again");
    hooks.sleep(interval);
    HttpAnswer reply = http.PostForm(provider.tokenUrl, pollForm);
    if (reply.status == 0) return Failed("cannot reach the token endpoint " + provider.tokenUrl + ": " + reply.errorText);
    TokenAnswer answer = ParseTokenAnswer(reply.body, reply.status);
    // An error code not named in this block falls through to SaveGrantAnswer, as tokens and
    // malformed answers do, and ends the loop.
    if (answer.kind == TokenAnswer::Kind::kError) {
      if (answer.error == "authorization_pending") continue;
      if (answer.error == "slow_down") {
        interval += kSlowDownStep;
        continue;
      }
      if (answer.error == "access_denied") return Failed("the sign-in was declined at the provider");
      if (answer.error == "expired_token")
        return Failed("the code expired before the sign-in was done: run skylark --oauth-login again");
    }
    return SaveGrantAnswer(answer, reply.status, store, hooks.clock());
  }
}

DeviceLoginResult SaveGrantAnswer(const TokenAnswer& answer, long httpStatus, const GrantStore& store, int64_t now) {
  if (answer.kind == TokenAnswer::Kind::kError)
    return Failed("the provider refused the sign-in: " + Describe(answer.error, answer.errorDescription));
  if (answer.kind != TokenAnswer::Kind::kToken)
    return Failed("the token endpoint gave " + answer.why + " (HTTP " + std::to_string(httpStatus) + ")");
  // Without a refresh token the sign-in would last no longer than the access token, so this is a
  // failure even though a token came.
  if (answer.refreshToken.empty())
    return Failed("the provider gave no refresh token (Microsoft needs offline_access in OAuth Scope)");
  Grant grant;
  grant.refreshToken = answer.refreshToken;
  grant.accessToken = answer.accessToken;
  // With now at 1000 and a life of 3600 this stores 4600. An answer that gave no life stores 0,
  // which marks the access token as not to be reused.
  grant.expiresAt = answer.expiresIn > 0 ? now + answer.expiresIn : 0;
  std::string why;
  if (!store.Save(grant, &why)) return Failed(why);
  return {true, "signed in; the grant is in " + store.Path()};
}

}  // namespace oauth

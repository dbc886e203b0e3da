/*
 * Supplies the access token for a POP3 or SMTP sign-in, from a user's command or from a stored
 * grant. MakeTokenSource reads the settings and picks one of the two, and callers then go through
 * AccessToken. Neither source keeps a token in memory between calls: one runs its command each
 * time, the other loads the grant from GrantStore each time. A grant whose access token has run
 * low is refreshed at the provider, and saving the result is tried before the token is handed out.
 */
#include "oauth/tokensource.h"

#include <ctime>

#include "base/services.h"
#include "oauth/answers.h"
#include "oauth/tokencommand.h"

namespace oauth {

namespace {

constexpr int kDefaultCommandSeconds = 30;
constexpr int kMaxCommandSeconds = 600;

TokenResult Failed(std::string text, bool signInAgain = false) {
  TokenResult r;
  r.failure = std::move(text);
  r.signInAgain = signInAgain;
  return r;
}

}  // namespace

int64_t SystemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string SignInHint(const std::string& service, const std::string& account) {
  return "sign in again with skylark --oauth-login " + service + " " + account;
}

CommandTokenSource::CommandTokenSource(std::string command, bool shell, int timeoutSeconds)
    : command_(std::move(command)), shell_(shell), timeoutSeconds_(timeoutSeconds) {}

TokenResult CommandTokenSource::AccessToken(const std::string& account) {
  // With the shell the whole setting travels as one argument: "pass show mail" becomes /bin/sh, -c
  // and that full text, while the plain path gives the words pass, show and mail. The shell list
  // has three entries whatever the setting holds, so the empty check concerns the plain path.
  std::vector<std::string> words = shell_ ? std::vector<std::string>{"/bin/sh", "-c", command_}
                                          : SplitCommandWords(command_);
  if (words.empty()) return Failed("the token command cannot be read (an open quote?)");
  CommandRun run = RunTokenCommand(words, account, timeoutSeconds_);
  if (!run.ok) return Failed(run.failure);
  TokenResult r;
  r.ok = true;
  r.token = std::move(run.token);
  return r;
}

GrantTokenSource::GrantTokenSource(Provider provider, std::string settingsFolder, std::string service,
                                   std::unique_ptr<IHttpPoster> http, WallClock clock)
    : provider_(std::move(provider)),
      settingsFolder_(std::move(settingsFolder)),
      service_(std::move(service)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

TokenResult GrantTokenSource::AccessToken(const std::string& account) {
  GrantStore store(settingsFolder_, service_, account);
  Grant grant;
  std::string why;
  switch (store.Load(&grant, &why)) {
    case GrantStore::LoadResult::kMissing:
      return Failed("no OAuth2 sign-in for " + account + ": " + SignInHint(service_, account), true);
    case GrantStore::LoadResult::kFailed:
      return Failed(why + ": " + SignInHint(service_, account), true);
    case GrantStore::LoadResult::kLoaded:
      break;
  }
  // Read once, before the request is sent, so the time the exchange takes counts against the new
  // token: now 1000 and a lifetime of 3600 give 4600, even if the answer came at 1005.
  const int64_t now = clock_();
  // With now at 1000, a token expiring at 1061 is reused and one expiring at 1060 is refreshed.
  if (!grant.accessToken.empty() && grant.expiresAt - now > kExpiryMargin) {
    TokenResult r;
    r.ok = true;
    r.token = grant.accessToken;
    return r;
  }

  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                           {"refresh_token", grant.refreshToken},
                                                           {"client_id", provider_.clientId}};
  if (!provider_.clientSecret.empty()) form.emplace_back("client_secret", provider_.clientSecret);
  if (!provider_.scope.empty()) form.emplace_back("scope", provider_.scope);
  HttpAnswer http = http_->PostForm(provider_.tokenUrl, FormBody(form));
  // Status 0 means there is no HTTP answer to parse. signInAgain stays false, as this says nothing
  // about the grant.
  if (http.status == 0) return Failed("cannot reach the token endpoint " + provider_.tokenUrl + ": " + http.errorText);
  TokenAnswer answer = ParseTokenAnswer(http.body, http.status);
  if (answer.kind == TokenAnswer::Kind::kError) {
    // invalid_grant is RFC 6749's word for a refresh token that was revoked
    // or has expired (Google's test apps after 7 days, a changed password).
    bool gone = answer.error == "invalid_grant";
    std::string text = gone ? "the OAuth2 sign-in for " + account + " has expired or was revoked"
                            : "the token endpoint refused the refresh for " + account + ": " + answer.error;
    if (!answer.errorDescription.empty()) text += " (" + answer.errorDescription + ")";
    if (gone) text += ": " + SignInHint(service_, account);
    return Failed(text, gone);
  }
  if (answer.kind != TokenAnswer::Kind::kToken)
    return Failed("the token endpoint gave " + answer.why + " (HTTP " + std::to_string(http.status) + ")");

  Grant fresh;
  // A provider that rotates refresh tokens (Microsoft does) may take the
  // old one back at once: the new one must be on disk before the access
  // token that came with it is used.
  fresh.refreshToken = answer.refreshToken.empty() ? grant.refreshToken : answer.refreshToken;
  fresh.accessToken = answer.accessToken;
  // Without a lifetime the expiry is stored as 0, which fails the cache test above, so the next
  // call refreshes again.
  fresh.expiresAt = answer.expiresIn > 0 ? now + answer.expiresIn : 0;
  if (!store.Save(fresh, &why)) {
    if (fresh.refreshToken != grant.refreshToken) return Failed("the new refresh token was not saved: " + why);
    // Nothing that matters was lost: the refresh token on disk still holds.
  }
  TokenResult r;
  r.ok = true;
  r.token = std::move(fresh.accessToken);
  return r;
}

// A token command takes precedence: the provider settings are then not read and *why is left
// alone. Each protocol has its own command and shell setting, but both share the timeout.
std::unique_ptr<TokenSource> MakeTokenSource(const ISettings& settings, Protocol protocol,
                                             const std::string& settingsFolder, std::string* why,
                                             const SecretDecoder& decode) {
  const std::string prefix = protocol == Protocol::kPop3 ? "Pop3" : "Smtp";
  std::string command = settings.GetServiceString(prefix + " Token Command", "");
  if (!command.empty()) {
    int seconds = settings.GetServiceInt("Token Command Timeout", kDefaultCommandSeconds);
    // Out of range falls back to the default rather than to the nearest bound: 900 gives 30, not
    // 600.
    if (seconds < 1 || seconds > kMaxCommandSeconds) seconds = kDefaultCommandSeconds;
    return std::make_unique<CommandTokenSource>(command, settings.GetServiceBool(prefix + " Token Shell", false),
                                                seconds);
  }
  Provider provider;
  if (!ReadProvider(settings, &provider, why, decode)) return nullptr;
  return std::make_unique<GrantTokenSource>(provider, settingsFolder, settings.ServiceName(),
                                            std::make_unique<CurlPoster>(provider.caFile));
}

}  // namespace oauth

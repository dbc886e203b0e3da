#include "mail/tokensignin.h"

#include <algorithm>
#include <utility>

#include "base/password.h"
#include "base/services.h"

namespace mailauth {

AuthSetting ReadAuthSetting(const ISettings& settings, const std::string& prefix) {
  AuthSetting a;
  std::string text = settings.GetServiceString(prefix + " Auth", "");
  std::optional<oauth::AuthMethod> method = oauth::ParseAuthMethod(text);
  if (!method) {
    a.valid = false;
    a.badValue = text;
    return a;
  }
  a.method = *method;
  return a;
}

bool AccountSettings::GetServiceBool(const std::string& key, bool def) const {
  // Read from the text as every flag of the settings is: the first of
  // these found decides.
  const std::string text = GetServiceString(key, def ? "YES" : "NO");
  for (auto [word, flag] : {std::pair<const char*, bool>{"YES", true}, {"NO", false}, {"1", true}, {"0", false}})
    if (text.find(word) != std::string::npos) return flag;
  return def;
}

std::string BadAuthText(const std::string& prefix, const AuthSetting& setting) {
  return prefix + " Auth=" + setting.badValue + " is not PASSWORD, XOAUTH2 or OAUTHBEARER";
}

std::string NeedsTlsText(const std::string& prefix, const AuthSetting& setting) {
  return prefix + " Auth=" + oauth::AuthMethodName(setting.method) + " needs " + prefix +
         " TLS=STARTTLS or IMPLICIT: the token is not sent in plain text";
}

oauth::TokenResult TakeToken(const ISettings& settings, oauth::Protocol protocol, const std::string& account) {
  oauth::TokenResult r;
  std::string why;
  const std::string key = settings.ScrambleKey();
  // The client secret is stored scrambled like every password.
  oauth::SecretDecoder plain = [key](const std::string& stored) {
    std::string text;
    DecodeStoredPassword(stored, text, key);
    return text;
  };
  std::unique_ptr<oauth::TokenSource> source =
      oauth::MakeTokenSource(settings, protocol, settings.SettingsFolder(), &why, plain);
  if (!source) {
    r.failure = why;
    return r;
  }
  r = source->AccessToken(account);
  if (!r.ok) return r;
  if (r.token.empty() || r.token.size() > oauth::kMaxTokenBytes) {
    std::string what = r.token.empty() ? "an empty access token"
                                       : "an access token of more than " + std::to_string(oauth::kMaxTokenBytes) +
                                             " bytes";
    Wipe(r.token);
    r = oauth::TokenResult();
    r.failure = "the token source gave " + what;
  }
  return r;
}

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace mailauth

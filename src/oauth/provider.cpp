#include "oauth/provider.h"

#include "base/services.h"
#include "base/textcase.h"

namespace oauth {

namespace {

struct Preset {
  const char* name;
  const char* deviceUrl;
  const char* authUrl;
  const char* tokenUrl;
  const char* scope;
};

// offline_access is what makes Microsoft hand out a refresh token; Gmail's
// one scope covers IMAP, POP3 and SMTP. Google's device flow does not grant
// that scope, so its sign-in goes through a browser.
constexpr Preset kPresets[] = {
    {"MICROSOFT", "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "offline_access https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send"},
    {"GOOGLE", "", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://mail.google.com/"},
};

bool Https(const std::string& url) { return StartsWithNoCase(url, "https://") && url.size() > 8; }

}  // namespace

bool ReadProvider(const ISettings& settings, Provider* p, std::string* why, const SecretDecoder& decode) {
  *p = Provider();
  p->name = UpperCase(settings.GetServiceString("OAuth Provider", ""));
  const Preset* preset = nullptr;
  for (const Preset& candidate : kPresets)
    if (p->name == candidate.name) preset = &candidate;
  if (!p->name.empty() && !preset) {
    *why = "OAuth Provider " + p->name + " is none of MICROSOFT and GOOGLE";
    return false;
  }
  p->deviceUrl = settings.GetServiceString("OAuth Device URL", preset ? preset->deviceUrl : "");
  p->authUrl = settings.GetServiceString("OAuth Auth URL", preset ? preset->authUrl : "");
  p->tokenUrl = settings.GetServiceString("OAuth Token URL", preset ? preset->tokenUrl : "");
  p->scope = settings.GetServiceString("OAuth Scope", preset ? preset->scope : "");
  p->clientId = settings.GetServiceString("OAuth Client Id", "");
  p->clientSecret = settings.GetServiceString("OAuth Client Secret", "");
  if (decode) p->clientSecret = decode(p->clientSecret);
  p->caFile = settings.GetServiceString("TLS CA File", "");
  if (p->clientId.empty()) {
    *why = "OAuth Client Id is not set";
    return false;
  }
  if (!Https(p->tokenUrl)) {
    *why = p->tokenUrl.empty() ? "OAuth Token URL is not set" : "OAuth Token URL is not an https address";
    return false;
  }
  // The device endpoint is needed only to sign in; a bad one is refused
  // there, not for every session.
  return true;
}

}  // namespace oauth

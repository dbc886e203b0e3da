#include "oauth/login.h"

#include <unistd.h>

#include <cstdio>

#include "base/services.h"
#include "base/settingsfile.h"
#include "base/textcase.h"
#include "oauth/browserlogin.h"
#include "oauth/devicelogin.h"
#include "platform/fileutil.h"
#include "platform/profile.h"

namespace oauth {

namespace {

// The service section of a settings file, read as a session reads it; the
// sign-in needs nothing of a session's folders or account lists.
class ProfileSettings : public ISettings {
 public:
  ProfileSettings(std::string file, std::string service)
      : file_(std::move(file)), service_(std::move(service)), section_("service " + service_) {}
  std::string GetServiceString(const std::string& key, const std::string& def) const override {
    return platform::GetProfileString(file_, section_, key, def);
  }
  int GetServiceInt(const std::string& key, int def) const override {
    return platform::GetProfileInt(file_, section_, key, def);
  }
  bool GetServiceBool(const std::string& key, bool def) const override {
    return platform::ProfileBoolValue(GetServiceString(key, def ? "YES" : "NO"), def);
  }
  bool WriteServiceString(const std::string&, const std::string&) override { return false; }
  const std::string& ServiceName() const override { return service_; }
  const std::string& ServiceDir() const override { return empty_; }
  const std::string& MessageBase() const override { return empty_; }
  const std::string& SocketLogging() const override { return empty_; }
  const std::vector<std::string>& Pop3Accounts() const override { return none_; }
  const std::vector<std::string>& Pop3Passwords() const override { return none_; }
  const std::vector<std::string>& Pop3Users() const override { return none_; }

 private:
  std::string file_, service_, section_, empty_;
  std::vector<std::string> none_;
};

int Usage(const char* why) {
  std::fprintf(stderr, "skylark: %s\nUsage: skylark --oauth-login SERVICE ACCOUNT [/ini=FILE]\n", why);
  return kLoginUsage;
}

}  // namespace

int RunLoginCommand(const std::vector<std::string>& args, const std::string& programPath,
                    const KeyedSecretDecoder& decode) {
  std::vector<std::string> words;
  std::string settingsFile;
  for (const std::string& a : args) {
    if (StartsWithNoCase(a, "/ini=") && settingsFile.empty())
      settingsFile = a.substr(5);
    else
      words.push_back(a);
  }
  if (words.size() != 2 || words[0].empty() || words[1].empty()) return Usage("--oauth-login takes a service and an account");
  const std::string& service = words[0];
  const std::string& account = words[1];
  if (settingsFile.empty()) settingsFile = DefaultSettingsFile(platform::DirectoryOf(programPath));
  if (platform::CheckProfileFile(settingsFile) != platform::ProfileFileState::kReadable) {
    std::fprintf(stderr, "skylark: cannot read the settings file %s\n", settingsFile.c_str());
    return kLoginUsage;
  }
  ProfileSettings settings(settingsFile, service);
  Provider provider;
  std::string why;
  SecretDecoder plain;
  if (decode) {
    std::string key = platform::GetProfileString(settingsFile, "Main", "Scramble Key", "");
    plain = [decode, key](const std::string& stored) { return decode(stored, key); };
  }
  if (!ReadProvider(settings, &provider, &why, plain)) {
    std::fprintf(stderr, "skylark: service %s: %s\n", service.c_str(), why.c_str());
    return kLoginUsage;
  }
  CurlPoster http(provider.caFile);
  GrantStore store(platform::DirectoryOf(settingsFile), service, account);
  DeviceLoginResult result;
  if (!provider.deviceUrl.empty() || provider.authUrl.empty()) {
    DeviceLoginHooks hooks;
    hooks.sleep = [](int64_t seconds) { ::sleep(static_cast<unsigned>(seconds)); };
    result = DeviceLogin(provider, http, store, account, hooks);
  } else {
    result = BrowserLogin(provider, http, store, account, BrowserLoginHooks());
  }
  if (!result.ok) {
    std::fprintf(stderr, "skylark: %s\n", result.text.c_str());
    return kLoginFailed;
  }
  std::printf("%s\n", result.text.c_str());
  return kLoginDone;
}

}  // namespace oauth

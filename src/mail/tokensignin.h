// What the POP3 collector and the SMTP sender share for an OAuth2 sign-in:
// the `Pop3 Auth` / `Smtp Auth` setting, the access token from the
// protocol's token source, and the thin shell that lets the dialogue
// engine answer the server's challenges through the sign-in the protocol
// keeps (it reads the refusal from it once the final reply has come).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/services.h"
#include "net/dialogue.h"
#include "oauth/sasl.h"
#include "oauth/signin.h"
#include "oauth/tokensource.h"

namespace mailauth {

struct AuthSetting {
  bool valid = true;
  oauth::AuthMethod method = oauth::AuthMethod::kPassword;
  std::string badValue;  // the value as written, when !valid
  bool OAuth() const { return method != oauth::AuthMethod::kPassword; }
};
// prefix: "Pop3" or "Smtp".
AuthSetting ReadAuthSetting(const ISettings& settings, const std::string& prefix);

// The log line for a value outside the three words.
std::string BadAuthText(const std::string& prefix, const AuthSetting& setting);
// The log line for an OAuth2 method on a connection without TLS.
std::string NeedsTlsText(const std::string& prefix, const AuthSetting& setting);

// The access token for account: the protocol's token command, else the
// grant stored by skylark --oauth-login (refreshed when due). A token that
// is empty or longer than the sign-in takes is a failure too.
oauth::TokenResult TakeToken(const ISettings& settings, oauth::Protocol protocol, const std::string& account);

// The service's settings as one POP3 account signs in with them: the keys
// its user's file sets (Pop3AccountString) instead of the service's, all
// else as the service has it. Lives no longer than the settings it wraps.
class AccountSettings : public ISettings {
 public:
  AccountSettings(const ISettings& service, size_t account) : service_(service), account_(account) {}
  std::string GetServiceString(const std::string& key, const std::string& def) const override {
    return service_.Pop3AccountString(account_, key, def);
  }
  int GetServiceInt(const std::string& key, int def) const override { return service_.GetServiceInt(key, def); }
  bool GetServiceBool(const std::string& key, bool def) const override;
  bool WriteServiceString(const std::string&, const std::string&) override { return false; }
  const std::string& ServiceName() const override { return service_.ServiceName(); }
  const std::string& ServiceDir() const override { return service_.ServiceDir(); }
  const std::string& MessageBase() const override { return service_.MessageBase(); }
  const std::string& SocketLogging() const override { return service_.SocketLogging(); }
  const std::vector<std::string>& Pop3Accounts() const override { return service_.Pop3Accounts(); }
  const std::vector<std::string>& Pop3Passwords() const override { return service_.Pop3Passwords(); }
  const std::vector<std::string>& Pop3Users() const override { return service_.Pop3Users(); }
  std::string LocalHostName() const override { return service_.LocalHostName(); }
  std::string ScrambleKey() const override { return service_.ScrambleKey(); }
  std::string SettingsFolder() const override { return service_.SettingsFolder(); }

 private:
  const ISettings& service_;
  size_t account_;
};

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret);

class SignInMechanism : public dialogue::SaslMechanism {
 public:
  explicit SignInMechanism(oauth::SaslSignIn* signIn) : signIn_(signIn) {}
  bool Answer(std::string_view challenge, std::string* response) override {
    return signIn_->Answer(challenge, response);
  }

 private:
  oauth::SaslSignIn* signIn_;
};

}  // namespace mailauth

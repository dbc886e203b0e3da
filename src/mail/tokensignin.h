// What the POP3 collector and the SMTP sender share for an OAuth2 sign-in:
// the `Pop3 Auth` / `Smtp Auth` setting, the access token from the
// protocol's token source, and the thin shell that lets the dialogue
// engine answer the server's challenges through the sign-in the protocol
// keeps (it reads the refusal from it once the final reply has come).
#pragma once

#include <string>
#include <string_view>

#include "net/dialogue.h"
#include "oauth/sasl.h"
#include "oauth/signin.h"
#include "oauth/tokensource.h"

class ISettings;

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

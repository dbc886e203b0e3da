// The OAuth2 provider an account signs in with, from the service section:
//
//   OAuth Provider        MICROSOFT, GOOGLE, or empty (everything by hand)
//   OAuth Device URL      device authorization endpoint (RFC 8628)
//   OAuth Auth URL        authorization endpoint, for a sign-in through a
//                         browser on this machine (used without a device
//                         endpoint)
//   OAuth Token URL       token endpoint
//   OAuth Client Id       the application's registration at the provider
//   OAuth Client Secret   only when the provider wants one (Google does);
//                         plain or in the stored password form
//   OAuth Scope           blank-separated scopes
//
// A preset fills the endpoints and the scope; a key that is set wins over
// it. The client id always comes from the settings: each installation
// registers its own application.
#pragma once

#include <functional>
#include <string>

class ISettings;

namespace oauth {

struct Provider {
  std::string name;  // the preset's word, or empty
  std::string deviceUrl;
  std::string authUrl;
  std::string tokenUrl;
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  // PEM file of the authorities trusted for the endpoints (TLS CA File,
  // the one the protocols use); empty: the system's trust store.
  std::string caFile;
};

// Turns a stored secret (plain, or scrambled with a leading "$" or "!")
// into the plain one; the application's DecodeStoredPassword.
using SecretDecoder = std::function<std::string(const std::string& stored)>;

// The provider of the running service. False with one line in *why when
// something needed is missing or unusable: an unknown preset word, no
// client id, an endpoint that is not https. Without a decoder the secret
// is taken as it is written.
bool ReadProvider(const ISettings& settings, Provider* provider, std::string* why,
                  const SecretDecoder& decode = nullptr);

}  // namespace oauth

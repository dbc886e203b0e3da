// What the POP3 and SMTP OAuth2 sign-in tests share: tokens as providers
// make them, the initial responses spelt out from their definitions
// rather than taken from the code under test, a provider's failure
// challenge, and the bytes sent as the socket log shows them.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "oauth/sasl.h"
#include "support/socket_log.h"

namespace oauthtest {

using sktest::LoggedSends;

// A token of n bytes: letters, digits and "-._~".
inline std::string Token(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string t;
  for (size_t i = 0; i < n; ++i) t += kChars[(i * 7 + i / 13) % (sizeof kChars - 1)];
  return t;
}

inline std::string XOAuth2(const std::string& user, const std::string& token) {
  return oauth::Base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}
inline std::string OAuthBearer(const std::string& user, const std::string& token, int port) {
  return oauth::Base64("n,a=" + user + ",\x01" + "host=127.0.0.1\x01" + "port=" + std::to_string(port) + "\x01" +
                       "auth=Bearer " + token + "\x01\x01");
}

// Google's refusal.
inline const std::string kChallenge =
    oauth::Base64(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})");
inline constexpr const char kChallengeSays[] = "(status 401, schemes bearer, scope https://mail.google.com/)";


// Nothing of the token, nor of the response made of it (its first and
// last bytes), is in the bytes sent as the socket log shows them or in the
// event log.
inline void ExpectNoToken(const std::string& sends, const std::string& eventLog, const std::string& token,
                          const std::string& response) {
  EXPECT_EQ(sends.find(token.substr(0, 16)), std::string::npos);
  EXPECT_EQ(sends.find(response.substr(0, 16)), std::string::npos);
  EXPECT_EQ(sends.find(response.substr(response.size() - 16)), std::string::npos);
  EXPECT_EQ(eventLog.find(token.substr(0, 16)), std::string::npos);
}

}  // namespace oauthtest

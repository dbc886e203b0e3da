// The provider's answers, read from the JSON bodies of the token endpoint
// (RFC 6749 5.1 and 5.2, RFC 8628 3.5) and the device authorization
// endpoint (RFC 8628 3.2), and the form bodies sent to them. Pure
// functions with bounds on what they take, fuzzed beside the others.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oauth {

// The largest answer body read; a provider's run to a few KB.
inline constexpr size_t kMaxAnswerBytes = 65536;

// The token endpoint's answer: a token, or an error code.
struct TokenAnswer {
  enum class Kind {
    kToken,     // access_token (and perhaps refresh_token) given
    kError,     // an "error" code (authorization_pending, invalid_grant, ...)
    kMalformed  // neither, or not JSON, or past the bounds
  };
  Kind kind = Kind::kMalformed;
  std::string accessToken;
  std::string tokenType;
  // Seconds the access token lives; 0 when the answer did not say.
  long long expiresIn = 0;
  std::string refreshToken;  // empty: none given (keep the one in use)
  std::string scope;
  std::string error;
  std::string errorDescription;  // printable ASCII only, cut to 300
  // Why a malformed answer was not taken (for the failure line).
  std::string why;
};
// httpStatus is the HTTP status the body came with: a token is taken only
// from a 2xx answer, an error code from any.
TokenAnswer ParseTokenAnswer(std::string_view body, long httpStatus);

// The device authorization endpoint's answer.
struct DeviceAnswer {
  bool ok = false;
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;          // Google calls it verification_url
  std::string verificationUriComplete;  // optional
  long long expiresIn = 0;              // seconds the code is good for
  long long interval = 5;               // seconds between polls (default 5)
  std::string error;
  std::string errorDescription;
  std::string why;
};
DeviceAnswer ParseDeviceAnswer(std::string_view body, long httpStatus);

// application/x-www-form-urlencoded: name=value pairs joined by "&", every
// byte but unreserved ones (RFC 3986) percent-encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace oauth

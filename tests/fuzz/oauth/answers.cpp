// Provider answers through the token and device readers. The first byte
// picks the HTTP status the body came with; the rest is the body. Whatever
// is taken must be fit for where it goes: a token or code that could end a
// protocol line or a form field, or one past its bound, must never come
// out, and a refused answer always says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth/answers.h"
#include "oauth/sasl.h"

namespace {

bool LineSafe(const std::string& s, size_t limit) {
  if (s.empty() || s.size() > limit) return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool Printable(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const long kStatus[] = {200, 201, 400, 401, 500};
  long status = kStatus[data[0] % 5];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  oauth::TokenAnswer t = oauth::ParseTokenAnswer(body, status);
  using Kind = oauth::TokenAnswer::Kind;
  switch (t.kind) {
    case Kind::kToken:
      if (status >= 300 || !LineSafe(t.accessToken, oauth::kMaxTokenBytes)) abort();
      if (!t.refreshToken.empty() && !LineSafe(t.refreshToken, oauth::kMaxTokenBytes)) abort();
      if (t.expiresIn < 0 || !t.error.empty()) abort();
      break;
    case Kind::kError:
      if (!LineSafe(t.error, 100) || !t.accessToken.empty() || !Printable(t.errorDescription)) abort();
      if (t.errorDescription.size() > 300) abort();
      break;
    case Kind::kMalformed:
      if (t.why.empty() || !t.accessToken.empty()) abort();
      break;
  }

  oauth::DeviceAnswer d = oauth::ParseDeviceAnswer(body, status);
  if (d.ok) {
    if (status >= 300 || !LineSafe(d.deviceCode, 4096) || !LineSafe(d.userCode, 100) ||
        !LineSafe(d.verificationUri, 4096))
      abort();
    if (!d.verificationUriComplete.empty() && !LineSafe(d.verificationUriComplete, 4096)) abort();
    if (d.expiresIn <= 0 || d.interval < 1 || d.interval > 60) abort();
  } else if (d.error.empty() && d.why.empty()) {
    abort();
  }
  return 0;
}

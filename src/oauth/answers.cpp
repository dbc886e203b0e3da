#include "oauth/answers.h"

#include <nlohmann/json.hpp>

#include "oauth/jsonlimits.h"
#include "oauth/sasl.h"

namespace oauth {

namespace {

using nlohmann::json;

constexpr int kMaxAnswerDepth = 8;
constexpr size_t kMaxCodeBytes = 4096;  // device codes, user codes, URIs
constexpr size_t kMaxDescription = 300;
// A code or token goes on a protocol line or in a form: printable ASCII
// without blanks keeps it from splitting or ending either.
bool TokenText(const std::string& s, size_t limit) {
  if (s.empty() || s.size() > limit) return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// A URI the user is shown: printable ASCII, no blanks, bounded.
bool UriText(const std::string& s) { return TokenText(s, kMaxCodeBytes); }

std::string Printable(const std::string& s, size_t limit) {
  std::string out;
  for (char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string StringField(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count of seconds: a JSON number, or a string of digits (some providers
// quote expires_in). Negative or absent: fallback. Capped at a year.
long long SecondsField(const json& doc, const char* name, long long fallback) {
  auto it = doc.find(name);
  if (it == doc.end()) return fallback;
  long long v = -1;
  if (it->is_number_integer()) {
    v = it->get<long long>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    if (d >= 0 && d < 1e9) v = static_cast<long long>(d);
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos) v = std::stoll(s);
  }
  if (v < 0) return fallback;
  return std::min<long long>(v, 365LL * 24 * 3600);
}

// The body as a JSON object within the bounds, or a reason it is not.
bool ReadObject(std::string_view body, json* doc, std::string* why) {
  if (body.size() > kMaxAnswerBytes) {
    *why = "an answer larger than 64 KB";
    return false;
  }
  if (!JsonWithinBounds(body, kMaxAnswerBytes, kMaxAnswerDepth)) {
    *why = "an answer nested too deeply";
    return false;
  }
  *doc = json::parse(body, nullptr, false);
  if (!doc->is_object()) {
    *why = doc->is_discarded() ? "an answer that is not JSON" : "an answer that is not a JSON object";
    return false;
  }
  return true;
}

bool Success(long httpStatus) { return httpStatus >= 200 && httpStatus < 300; }

// The "error" code, when the answer is an error: printable, no blanks.
bool ReadError(const json& doc, std::string* error, std::string* description) {
  std::string e = StringField(doc, "error");
  if (e.empty()) return false;
  *error = TokenText(e, 100) ? e : "unreadable_error";
  *description = Printable(StringField(doc, "error_description"), kMaxDescription);
  return true;
}

}  // namespace

TokenAnswer ParseTokenAnswer(std::string_view body, long httpStatus) {
  TokenAnswer a;
  json doc;
  if (!ReadObject(body, &doc, &a.why)) return a;
  if (ReadError(doc, &a.error, &a.errorDescription)) {
    a.kind = TokenAnswer::Kind::kError;
    return a;
  }
  if (!Success(httpStatus)) {
    a.why = "HTTP status " + std::to_string(httpStatus) + " without an error code";
    return a;
  }
  std::string access = StringField(doc, "access_token");
  if (access.empty()) {
    a.why = "an answer without an access token";
    return a;
  }
  if (!TokenText(access, kMaxTokenBytes)) {
    a.why = access.size() > kMaxTokenBytes ? "an access token longer than 16 KB"
                                           : "an access token with blanks or control characters";
    return a;
  }
  std::string type = StringField(doc, "token_type");
  // RFC 6749 says the type is compared without letter case; only bearer
  // tokens go into the SASL mechanisms.
  std::string lower;
  for (char c : type) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (!type.empty() && lower != "bearer") {
    a.why = "a token of type " + Printable(type, 40) + ", not Bearer";
    return a;
  }
  std::string refresh = StringField(doc, "refresh_token");
  if (!refresh.empty() && !TokenText(refresh, kMaxTokenBytes)) {
    a.why = "a refresh token that cannot be stored";
    return a;
  }
  a.kind = TokenAnswer::Kind::kToken;
  a.accessToken = std::move(access);
  a.tokenType = std::move(type);
  a.expiresIn = SecondsField(doc, "expires_in", 0);
  a.refreshToken = std::move(refresh);
  a.scope = Printable(StringField(doc, "scope"), kMaxCodeBytes);
  return a;
}

DeviceAnswer ParseDeviceAnswer(std::string_view body, long httpStatus) {
  DeviceAnswer a;
  json doc;
  if (!ReadObject(body, &doc, &a.why)) return a;
  if (ReadError(doc, &a.error, &a.errorDescription)) return a;
  if (!Success(httpStatus)) {
    a.why = "HTTP status " + std::to_string(httpStatus) + " without an error code";
    return a;
  }
  a.deviceCode = StringField(doc, "device_code");
  a.userCode = StringField(doc, "user_code");
  a.verificationUri = StringField(doc, "verification_uri");
  if (a.verificationUri.empty()) a.verificationUri = StringField(doc, "verification_url");
  a.verificationUriComplete = StringField(doc, "verification_uri_complete");
  if (!TokenText(a.deviceCode, kMaxCodeBytes) || !TokenText(a.userCode, 100) || !UriText(a.verificationUri)) {
    a.why = "an answer without a usable device code, user code and address";
    return a;
  }
  if (!a.verificationUriComplete.empty() && !UriText(a.verificationUriComplete)) a.verificationUriComplete.clear();
  a.expiresIn = SecondsField(doc, "expires_in", 0);
  if (a.expiresIn <= 0) {
    a.why = "an answer without the code's lifetime";
    return a;
  }
  a.interval = SecondsField(doc, "interval", 5);
  if (a.interval < 1) a.interval = 1;
  if (a.interval > 60) a.interval = 60;
  a.ok = true;
  return a;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&out](const std::string& s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

}  // namespace oauth

#include "oauth/sasl.h"

#include <nlohmann/json.hpp>

#include "oauth/jsonlimits.h"

namespace oauth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kMaxChallengeBytes = 4096;
constexpr int kMaxChallengeDepth = 4;

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// RFC 5801's saslname: the two characters that would end the field.
std::string SaslName(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// A field of the challenge as text: strings as they are, numbers written out
// (Google sends "400", others 401 as a number).
std::string FieldText(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return std::string();
}

// Peer text for a log line: printable ASCII kept, the rest as "?", cut.
std::string Printable(std::string_view s, size_t limit = 200) {
  std::string out;
  for (char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::optional<AuthMethod> ParseAuthMethod(std::string_view text) {
  text = Trim(text);
  if (text.empty() || EqualNoCase(text, "PASSWORD")) return AuthMethod::kPassword;
  if (EqualNoCase(text, "XOAUTH2")) return AuthMethod::kXOAuth2;
  if (EqualNoCase(text, "OAUTHBEARER")) return AuthMethod::kOAuthBearer;
  return std::nullopt;
}

const char* AuthMethodName(AuthMethod method) {
  switch (method) {
    case AuthMethod::kXOAuth2:
      return "XOAUTH2";
    case AuthMethod::kOAuthBearer:
      return "OAUTHBEARER";
    default:
      return "PASSWORD";
  }
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  size_t left = bytes.size() - i;
  if (left) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool UnBase64(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int v = SextetOf(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits the padding leaves over must be zero, so each byte string has
  // one spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string InitialResponse(AuthMethod method, std::string_view user, std::string_view token,
                            std::string_view host, int port) {
  std::string clear;
  if (method == AuthMethod::kOAuthBearer) {
    clear = "n,a=" + SaslName(user) + ",\x01host=" + std::string(host) + "\x01port=" + std::to_string(port) +
            "\x01";
  } else {
    clear = "user=" + std::string(user) + "\x01";
  }
  clear += "auth=Bearer ";
  clear += token;
  clear += "\x01\x01";
  return Base64(clear);
}

bool UseTwoSteps(Protocol protocol, AuthMethod method, std::string_view response) {
  if (protocol == Protocol::kPop3) return true;
  // "AUTH " mechanism " " response CR LF
  size_t line = 5 + std::string_view(AuthMethodName(method)).size() + 1 + response.size() + 2;
  return line > kMaxCommandLine;
}

std::string AuthCommand(Protocol protocol, AuthMethod method, std::string_view response) {
  std::string line = "AUTH ";
  line += AuthMethodName(method);
  if (!UseTwoSteps(protocol, method, response)) {
    line += ' ';
    line += response;
  }
  return line;
}

std::string FailureChallenge::Describe() const {
  if (!decoded) return "a challenge that is not base64";
  if (!json) return "a challenge that is not a JSON object";
  std::string out;
  auto add = [&out](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ", ";
    out += name;
    out += ' ';
    out += Printable(value);
  };
  add("status", status);
  add("schemes", schemes);
  add("scope", scope);
  return out.empty() ? "a challenge without a status" : out;
}

FailureChallenge ReadFailureChallenge(std::string_view challenge) {
  FailureChallenge c;
  std::string clear;
  challenge = Trim(challenge);
  if (challenge.size() > kMaxChallengeBytes / 3 * 4 + 4 || !UnBase64(challenge, &clear)) return c;
  c.decoded = true;
  if (!JsonWithinBounds(clear, kMaxChallengeBytes, kMaxChallengeDepth)) return c;
  nlohmann::json doc = nlohmann::json::parse(clear, nullptr, false);
  if (!doc.is_object()) return c;
  c.json = true;
  c.status = FieldText(doc, "status");
  c.schemes = FieldText(doc, "schemes");
  c.scope = FieldText(doc, "scope");
  return c;
}

std::string FailureChallengeAnswer(AuthMethod method) {
  return method == AuthMethod::kOAuthBearer ? Base64("\x01") : std::string();
}

}  // namespace oauth

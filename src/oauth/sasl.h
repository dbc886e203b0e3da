// The client side of the two OAuth2 SASL mechanisms the mail providers take
// (XOAUTH2 and OAUTHBEARER, RFC 7628): the initial response, whether it goes
// on the AUTH line or after an empty challenge, and what a failure challenge
// says. Pure functions over bytes, so that the dialogue can be tested and
// fuzzed without a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oauth {

// The longest access token taken anywhere (Microsoft's run to a few KB).
inline constexpr size_t kMaxTokenBytes = 16384;
// The longest command line a server has to take (SMTP, RFC 5321 4.5.3.1.4;
// POP3 servers agree in practice): AUTH, mechanism, response and CR LF.
inline constexpr size_t kMaxCommandLine = 512;

enum class AuthMethod { kPassword, kXOAuth2, kOAuthBearer };

// The `Pop3 Auth` / `Smtp Auth` value: PASSWORD (also empty), XOAUTH2 or
// OAUTHBEARER in any letter case, blanks around ignored. Nothing for
// anything else.
std::optional<AuthMethod> ParseAuthMethod(std::string_view text);
// "PASSWORD", "XOAUTH2", "OAUTHBEARER": the setting's word, and for the two
// OAuth2 methods the SASL mechanism name.
const char* AuthMethodName(AuthMethod method);

enum class Protocol { kPop3, kSmtp };

// RFC 4648 base64 with padding and no line breaks.
std::string Base64(std::string_view bytes);
// Strict decoding: the alphabet, padding only at the end and only to a
// multiple of four, unused bits zero. False for anything else.
bool UnBase64(std::string_view text, std::string* bytes);

// What the client sends for the mechanism, already in base64:
//   XOAUTH2      "user=" U ^A "auth=Bearer " T ^A ^A
//   OAUTHBEARER  "n,a=" U "," ^A "host=" H ^A "port=" P ^A "auth=Bearer " T ^A ^A
// (host and port are what OAUTHBEARER names the server by; XOAUTH2 ignores
// them). In the OAUTHBEARER authorization identity "," and "=" are written
// =2C and =3D as RFC 5801 wants.
std::string InitialResponse(AuthMethod method, std::string_view user, std::string_view token,
                            std::string_view host, int port);

// The one-step command ("AUTH XOAUTH2 <response>") or, for two steps, the
// bare "AUTH XOAUTH2" after which the server's empty "+ " / "334 " challenge
// asks for the response on a line of its own. POP3 always takes two steps
// (Microsoft's servers refuse the initial response there); SMTP takes one
// unless the line with its CR LF would pass 512 bytes.
bool UseTwoSteps(Protocol protocol, AuthMethod method, std::string_view response);
// The command line without its CR LF.
std::string AuthCommand(Protocol protocol, AuthMethod method, std::string_view response);

// A server that refuses the token sends a challenge before the final error:
// base64 of a JSON object such as {"status":"401","schemes":"bearer",
// "scope":"https://mail.google.com/"}. The client answers it with an empty
// line (XOAUTH2) or ^A (OAUTHBEARER) and then reads the error reply.
struct FailureChallenge {
  bool decoded = false;  // valid base64
  bool json = false;     // and a JSON object within the bounds
  std::string status;    // the fields, when present as strings (or numbers)
  std::string schemes;
  std::string scope;
  // One line for the log: the fields that were there, or what was wrong.
  // Printable ASCII only; peer bytes are never shown raw.
  std::string Describe() const;
};
// The challenge text is the line after "+ " or "334 ", without its line
// end. Challenges over 4 KB or nested deeper than a few levels are not
// read (decoded stays true, json false).
FailureChallenge ReadFailureChallenge(std::string_view challenge);
// The answer to a failure challenge, without CR LF: empty for XOAUTH2,
// base64 of ^A for OAUTHBEARER (RFC 7628 3.2.3).
std::string FailureChallengeAnswer(AuthMethod method);

}  // namespace oauth

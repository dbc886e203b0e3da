// One OAuth2 sign-in exchange, as the line dialogue runs it, without a
// socket: the command that opens it, the answer to each challenge the
// server sends (its text after "+ " or "334 "), and the words for the log
// when the server says no. The dialogue engine's mechanism interface is a
// thin shell around Answer.
//
//   two steps (POP3 always; SMTP past 512 bytes)
//     C: AUTH XOAUTH2            S: +            (or "334 ")
//     C: <initial response>      S: +OK / 235    (signed in)
//   one step
//     C: AUTH XOAUTH2 <initial response>
//   a refused token, either way
//     S: + <base64 JSON status>  C: (empty line; OAUTHBEARER: AQ==)
//     S: -ERR ... / 535 ...      (the final word, logged with the status)
#pragma once

#include <string>
#include <string_view>

#include "oauth/sasl.h"

namespace oauth {

class SaslSignIn {
 public:
  // token: the access token (kept only as the response it makes). host and
  // port: what OAUTHBEARER names the server by.
  SaslSignIn(Protocol protocol, AuthMethod method, std::string_view user, std::string_view token,
             std::string_view host, int port);

  // The command line (without CR LF) and how many of its first bytes the
  // socket log may show; the rest is the token.
  const std::string& Command() const { return command_; }
  size_t Visible() const { return visible_; }
  bool TwoSteps() const { return twoSteps_; }

  // The line to send for a challenge. False: cancel the exchange (a server
  // that goes on challenging after the failure answer).
  bool Answer(std::string_view challenge, std::string* response);

  // The server sent a failure challenge, and what it said.
  bool Refused() const { return phase_ == Phase::kRefused || phase_ == Phase::kCancelled; }
  const FailureChallenge& Challenge() const { return challenge_; }
  // One line for the log and the row, given the server's final reply line:
  // "XOAUTH2 sign-in refused: <line>", with the challenge's status when
  // there was one. Peer text is shown printable and cut.
  std::string RefusalText(std::string_view finalLine) const;

 private:
  enum class Phase { kAwaitingFirst, kResponseSent, kRefused, kCancelled };
  AuthMethod method_;
  std::string response_;
  std::string command_;
  size_t visible_ = 0;
  bool twoSteps_ = false;
  Phase phase_;
  FailureChallenge challenge_;
};

}  // namespace oauth

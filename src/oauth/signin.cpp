#include "oauth/signin.h"

namespace oauth {

SaslSignIn::SaslSignIn(Protocol protocol, AuthMethod method, std::string_view user, std::string_view token,
                       std::string_view host, int port)
    : method_(method), response_(InitialResponse(method, user, token, host, port)) {
  twoSteps_ = UseTwoSteps(protocol, method, response_);
  command_ = AuthCommand(protocol, method, response_);
  // "AUTH XOAUTH2" is all a two-step command holds; of the one-step one the
  // mechanism and its blank may be shown.
  visible_ = twoSteps_ ? command_.size() : command_.size() - response_.size();
  phase_ = twoSteps_ ? Phase::kAwaitingFirst : Phase::kResponseSent;
  if (!twoSteps_) response_.clear();
}

bool SaslSignIn::Answer(std::string_view challenge, std::string* response) {
  switch (phase_) {
    case Phase::kAwaitingFirst:
      // The empty challenge that asks for the response (whatever a server
      // may put in it, the response is what it asks for).
      *response = std::move(response_);
      response_.clear();
      phase_ = Phase::kResponseSent;
      return true;
    case Phase::kResponseSent:
      // Once the token has gone, a challenge can only be the refusal: it
      // is answered so that the server sends its final error.
      challenge_ = ReadFailureChallenge(challenge);
      *response = FailureChallengeAnswer(method_);
      phase_ = Phase::kRefused;
      return true;
    default:
      phase_ = Phase::kCancelled;
      response->clear();
      return false;
  }
}

std::string SaslSignIn::RefusalText(std::string_view finalLine) const {
  while (!finalLine.empty() && (finalLine.back() == '\r' || finalLine.back() == '\n')) finalLine.remove_suffix(1);
  std::string text = std::string(AuthMethodName(method_)) + " sign-in refused: ";
  for (char c : finalLine.substr(0, 200)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (Refused()) text += " (" + challenge_.Describe() + ")";
  return text;
}

}  // namespace oauth

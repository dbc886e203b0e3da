// The sign-in exchange against scripted servers: each case is the dialogue
// as a list of (what the server sends, what the client must answer), for
// both protocols, both mechanisms and both step forms, with a token taken
// and with one refused.
#include "oauth/signin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using oauth::AuthMethod;
using oauth::Protocol;

struct Step {
  // In the table an empty challenge asks for the initial response; one with text reports a
  // failure, whether it can be decoded or not.
  std::string challenge;  // the server's continuation text
  // Three forms: kResponse is swapped for the real initial response, "*" means Answer must return
  // false and its text is not compared, and anything else must match exactly. An empty string
  // therefore expects an empty line.
  std::string answer;     // the client's line; "*" cancels
};

struct Case {
  const char* what;
  Protocol protocol;
  AuthMethod method;
  // Counts the "ya29." prefix, so it must be at least 5, or the unsigned subtraction in the loop
  // wraps.
  size_t tokenLength;
  // Every POP3 case expects two steps. The SMTP cases put a 40-byte token on the AUTH line and
  // expect two steps for the 4096-byte one.
  bool twoSteps;
  std::vector<Step> steps;
  // What Refused() gives after the steps, before the final line is seen. It stays false in the
  // last case, where a 535 comes without any challenge.
  bool refused;
  std::string finalLine;
  // The exact text: a trailing CR LF is dropped, control bytes become "?", and what the challenge
  // said follows in parentheses.
  std::string refusal;
};

const char kGoogleChallenge[] =
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";

TEST(OAuthSignIn, Dialogues) {
  const std::string kResponse = "<response>";  // stands for the initial response
  const std::vector<Case> cases = {
      {"POP3 XOAUTH2 taken", Protocol::kPop3, AuthMethod::kXOAuth2, 40, true, {{"", kResponse}}, false, "", ""},
      {"POP3 OAUTHBEARER refused",
       Protocol::kPop3,
       AuthMethod::kOAuthBearer,
       40,
       true,
       {{"", kResponse}, {kGoogleChallenge, "AQ=="}},
       true,
       "-ERR [AUTH] Authentication failed.\r\n",
       "OAUTHBEARER sign-in refused: -ERR [AUTH] Authentication failed. (status 401, schemes bearer, scope "
       "https://mail.google.com/)"},
      {"POP3 XOAUTH2, a 4 KB token", Protocol::kPop3, AuthMethod::kXOAuth2, 4096, true, {{"", kResponse}}, false, "",
       ""},
      {"SMTP XOAUTH2 one step, taken", Protocol::kSmtp, AuthMethod::kXOAuth2, 40, false, {}, false, "", ""},
      {"SMTP XOAUTH2 one step, refused",
       Protocol::kSmtp,
       AuthMethod::kXOAuth2,
       40,
       false,
       {{kGoogleChallenge, ""}},
       true,
       "535-5.7.8 Username and Password not accepted.",
       "XOAUTH2 sign-in refused: 535-5.7.8 Username and Password not accepted. (status 401, schemes bearer, scope "
       "https://mail.google.com/)"},
      {"SMTP OAUTHBEARER, a 4 KB token takes two steps",
       Protocol::kSmtp,
       AuthMethod::kOAuthBearer,
       4096,
       true,
       {{"", kResponse}, {"not base64!", "AQ=="}},
       true,
       "535 5.7.8 Authentication failed",
       "OAUTHBEARER sign-in refused: 535 5.7.8 Authentication failed (a challenge that is not base64)"},
      {"a server that challenges on", Protocol::kSmtp, AuthMethod::kXOAuth2, 40, false,
       {{kGoogleChallenge, ""}, {"", "*"}}, true, "501 5.5.2 cancelled\r\n",
       "XOAUTH2 sign-in refused: 501 5.5.2 cancelled (status 401, schemes bearer, scope https://mail.google.com/)"},
      {"refused without a challenge", Protocol::kSmtp, AuthMethod::kXOAuth2, 40, false, {}, false,
       "535 5.7.3 \x01" "bad\x7f", "XOAUTH2 sign-in refused: 535 5.7.3 ?bad?"},
  };
  for (const Case& c : cases) {
    // For a length of 40 this is the 5-byte prefix and 35 times "x".
    const std::string token = "ya29." + std::string(c.tokenLength - 5, 'x');
    const std::string response = oauth::InitialResponse(c.method, "ann@example.com", token, "mail.example.com", 995);
    oauth::SaslSignIn s(c.protocol, c.method, "ann@example.com", token, "mail.example.com", 995);
    const std::string mech = oauth::AuthMethodName(c.method);
    EXPECT_EQ(s.TwoSteps(), c.twoSteps) << c.what;
    if (c.twoSteps) {
      EXPECT_EQ(s.Command(), "AUTH " + mech) << c.what;
      // With two steps the command carries no token, so all of it may be shown.
      EXPECT_EQ(s.Visible(), s.Command().size()) << c.what;
    } else {
      EXPECT_EQ(s.Command(), "AUTH " + mech + " " + response) << c.what;
      // Here the visible part must end right after the space before the response, which holds the
      // token.
      EXPECT_EQ(s.Command().substr(0, s.Visible()), "AUTH " + mech + " ") << c.what;
    }
    for (const Step& step : c.steps) {
      // Fresh for each step, so an earlier answer cannot pass for this one.
      std::string got;
      bool goesOn = s.Answer(step.challenge, &got);
      EXPECT_EQ(goesOn, step.answer != "*") << c.what;
      if (goesOn) {
        EXPECT_EQ(got, step.answer == kResponse ? response : step.answer) << c.what;
      }
    }
    EXPECT_EQ(s.Refused(), c.refused) << c.what;
    if (!c.finalLine.empty()) {
      EXPECT_EQ(s.RefusalText(c.finalLine), c.refusal) << c.what;
    }
    // The token shows nowhere but in the response lines.
    EXPECT_EQ(s.RefusalText(c.finalLine).find("ya29"), std::string::npos) << c.what;
  }
}

}  // namespace

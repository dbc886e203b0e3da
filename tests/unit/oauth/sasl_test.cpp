// The SASL pieces of the OAuth2 sign-in: the initial responses against the
// published examples, where the two-step form begins, and what a failure
// challenge is read as.
#include "oauth/sasl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using oauth::AuthMethod;
using oauth::Protocol;

TEST(OAuthSasl, InitialResponsesMatchThePublishedExamples) {
  struct Case {
    AuthMethod method;
    const char* user;
    const char* token;
    const char* host;
    int port;
    const char* want;
  };
  // The XOAUTH2 case passes an odd host and port on purpose: that format has no place for them,
  // while OAUTHBEARER carries both.
  const std::vector<Case> cases = {
      // Google's XOAUTH2 protocol page.
      {AuthMethod::kXOAuth2, "someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "ignored", 1,
       "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2"
       "cBAQ=="},
      // RFC 7628 4.1.
      {AuthMethod::kOAuthBearer, "user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
       "server.example.com", 143,
       "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52Y"
       "jNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(oauth::InitialResponse(c.method, c.user, c.token, c.host, c.port), c.want) << c.user;
}

TEST(OAuthSasl, OAuthBearerEscapesTheFieldEndsInTheUser) {
  std::string clear;
  ASSERT_TRUE(oauth::UnBase64(oauth::InitialResponse(AuthMethod::kOAuthBearer, "a,b=c", "T", "h", 587), &clear));
  // The comma and the equals sign become =2C and =3D, because a bare comma would end the user
  // field. The literal is split before "auth" since a hex escape takes every hex digit that
  // follows, and "a" is one.
  EXPECT_EQ(clear, "n,a=a=2Cb=3Dc,\x01host=h\x01port=587\x01" "auth=Bearer T\x01\x01");
}

TEST(OAuthSasl, Base64RoundTripsEveryLengthAndRefusesBadText) {
  // Grows by one byte after each round, so round n tests a length of n, from 0 to 63, and meets
  // every padding form.
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    std::string back;
    ASSERT_TRUE(oauth::UnBase64(oauth::Base64(bytes), &back)) << n;
    EXPECT_EQ(back, bytes) << n;
    // The values wrap modulo 256: 200, 237, then 274 as 18, so bytes above 127 are covered too.
    bytes += static_cast<char>(n * 37 + 200);
  }
  EXPECT_EQ(oauth::Base64("\x01"), "AQ==");
  // The last two are well formed but not canonical, with bits set that no byte uses: "A" is QQ==
  // and not QR==, "AB" is QUI= and not QUJ=. The others have wrong lengths, misplaced padding, a
  // blank, a line end or text after the padding.
  for (const char* bad : {"A", "AB=", "A===", "====", "QQ=A", "Q Q=", "QQ==QQ==", "QUJD\r\n", "QR==", "QUJ="}) {
    std::string out;
    EXPECT_FALSE(oauth::UnBase64(bad, &out)) << bad;
  }
}

// A response of n base64 characters, for the line-length rule.
std::string Response(size_t n) { return std::string(n, 'A'); }

TEST(OAuthSasl, TwoStepsForPop3AlwaysAndForSmtpPastTheLineLimit) {
  // "AUTH XOAUTH2 " is 13 bytes, "AUTH OAUTHBEARER " 17, CR LF 2 more.
  struct Case {
    Protocol protocol;
    AuthMethod method;
    size_t responseLength;
    bool twoSteps;
  };
  // The limit counts the whole line. For XOAUTH2, 497 characters make 13 + 497 + 2 = 512 and still
  // fit, while 498 make 513 and need two steps. OAUTHBEARER is 4 bytes longer, so its last fitting
  // length is 493.
  const std::vector<Case> cases = {
      {Protocol::kPop3, AuthMethod::kXOAuth2, 4, true},
      {Protocol::kPop3, AuthMethod::kOAuthBearer, 4, true},
      {Protocol::kSmtp, AuthMethod::kXOAuth2, 4, false},
      {Protocol::kSmtp, AuthMethod::kXOAuth2, 512 - 15, false},  // exactly 512 with CR LF
      {Protocol::kSmtp, AuthMethod::kXOAuth2, 512 - 14, true},
      {Protocol::kSmtp, AuthMethod::kOAuthBearer, 512 - 19, false},
      {Protocol::kSmtp, AuthMethod::kOAuthBearer, 512 - 18, true},
      {Protocol::kSmtp, AuthMethod::kXOAuth2, 16384 * 4 / 3 + 200, true},
  };
  for (const Case& c : cases) {
    std::string r = Response(c.responseLength);
    EXPECT_EQ(oauth::UseTwoSteps(c.protocol, c.method, r), c.twoSteps) << c.responseLength;
    std::string line = oauth::AuthCommand(c.protocol, c.method, r);
    if (c.twoSteps) {
      // In two steps the command ends at the mechanism name, and the response is left for the
      // server's prompt.
      EXPECT_EQ(line, std::string("AUTH ") + oauth::AuthMethodName(c.method));
    } else {
      EXPECT_EQ(line, std::string("AUTH ") + oauth::AuthMethodName(c.method) + " " + r);
      EXPECT_LE(line.size() + 2, oauth::kMaxCommandLine);
    }
  }
}

TEST(OAuthSasl, AuthSettingWords) {
  struct Case {
    const char* text;
    bool valid;
    AuthMethod method;
  };
  // Case and surrounding blanks do not matter, and an empty setting means the password. The word
  // must match as a whole: neither a shortened name nor extra text after it is accepted.
  const std::vector<Case> cases = {
      {"", true, AuthMethod::kPassword},           {"PASSWORD", true, AuthMethod::kPassword},
      {" xoauth2 ", true, AuthMethod::kXOAuth2},   {"OAuthBearer", true, AuthMethod::kOAuthBearer},
      {"PLAIN", false, AuthMethod::kPassword},     {"XOAUTH", false, AuthMethod::kPassword},
      {"XOAUTH2 x", false, AuthMethod::kPassword},
  };
  for (const Case& c : cases) {
    auto m = oauth::ParseAuthMethod(c.text);
    // Stops on a mismatch; for refused words there is no method to compare.
    ASSERT_EQ(m.has_value(), c.valid) << c.text;
    if (m) {
      EXPECT_EQ(*m, c.method) << c.text;
    }
  }
}

TEST(OAuthSasl, FailureChallenges) {
  struct Case {
    const char* what;
    std::string challenge;
    // Two separate stages: decoded tells whether the base64 was read, json whether the result was
    // accepted as an object. An array therefore gives true and false.
    bool decoded, json;
    const char* status;
    const char* scope;
    const char* described;
  };
  // Some results are less obvious. Empty text decodes to nothing, so it fails only as JSON. The
  // overlong one is valid base64 but is turned down at the decoding stage, and five nested objects
  // are refused although they are valid JSON. In the control byte case status keeps the raw byte,
  // and only the description shows a question mark.
  const std::vector<Case> cases = {
      {"Google's", "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==",
       true, true, "401", "https://mail.google.com/", "status 401, schemes bearer, scope https://mail.google.com/"},
      {"RFC 7628's",
       "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3VyYXRpb24iOiJodHRwczov"
       "L2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=",
       true, true, "invalid_token", "example_scope", "status invalid_token, scope example_scope"},
      {"a number status", oauth::Base64(R"({"status":401})"), true, true, "401", "", "status 401"},
      {"blanks around", "  " + oauth::Base64(R"({"status":"400"})") + " ", true, true, "400", "", "status 400"},
      {"control bytes shown as ?", oauth::Base64("{\"status\":\"4\\u000101\"}"), true, true, "4\x01" "01", "",
       "status 4?01"},
      {"no status", oauth::Base64(R"({"other":1})"), true, true, "", "", "a challenge without a status"},
      {"not base64", "not base64!", false, false, "", "", "a challenge that is not base64"},
      {"an array", oauth::Base64("[1,2]"), true, false, "", "", "a challenge that is not a JSON object"},
      {"not JSON", oauth::Base64("status=401"), true, false, "", "", "a challenge that is not a JSON object"},
      {"too deep", oauth::Base64(R"({"a":{"b":{"c":{"d":{"e":1}}}}})"), true, false, "", "",
       "a challenge that is not a JSON object"},
      {"too long", oauth::Base64("{\"status\":\"" + std::string(5000, 'x') + "\"}"), false, false, "", "",
       "a challenge that is not base64"},
      {"empty", "", true, false, "", "", "a challenge that is not a JSON object"},
  };
  for (const Case& c : cases) {
    oauth::FailureChallenge f = oauth::ReadFailureChallenge(c.challenge);
    EXPECT_EQ(f.decoded, c.decoded) << c.what;
    EXPECT_EQ(f.json, c.json) << c.what;
    EXPECT_EQ(f.status, c.status) << c.what;
    EXPECT_EQ(f.scope, c.scope) << c.what;
    EXPECT_EQ(f.Describe(), c.described) << c.what;
  }
}

TEST(OAuthSasl, FailureChallengeAnswers) {
  // The client has to answer a failure challenge before the server sends its final refusal. For
  // XOAUTH2 that answer is an empty line; for OAUTHBEARER it is the single byte 0x01, which is
  // AQ== in base64.
  EXPECT_EQ(oauth::FailureChallengeAnswer(AuthMethod::kXOAuth2), "");
  EXPECT_EQ(oauth::FailureChallengeAnswer(AuthMethod::kOAuthBearer), "AQ==");
}

}  // namespace

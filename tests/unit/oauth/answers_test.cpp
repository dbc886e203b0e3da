// The provider's JSON answers as the sign-in reads them: tokens, errors,
// device codes, and the answers that must not be taken.
#include "oauth/answers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/sasl.h"

namespace {

using Kind = oauth::TokenAnswer::Kind;

// Body and HTTP status are judged together, and the fields are compared on rejected rows as well,
// so a malformed answer must hand out nothing. The row whose refresh token ends in a line end
// expects an empty access token too, although its "A" holds no bad byte. The same holds for a good
// token that arrives with status 400.
TEST(OAuthAnswers, TokenEndpoint) {
  struct Case {
    const char* what;
    std::string body;
    long status;
    Kind kind;
    // May point into bigToken, so that string has to outlive the table. The comparison is against
    // a std::string and therefore goes by content, not by address.
    const char* access;
    long long expiresIn;
    const char* refresh;
    const char* error;
  };
  // Exactly at the limit, which is still accepted; the row after it appends one "x" and must be
  // refused. The parentheses matter: with braces this would be a list of two characters instead of
  // a count and a fill byte.
  const std::string bigToken(oauth::kMaxTokenBytes, 't');
  // An unusable lifetime doesn't cost the token: absent or -5 comes out as 0, while a quoted
  // "3600" is read as 3600. An error field makes the answer an error whatever the status, even
  // 200, and a code with a blank in it is replaced by unreadable_error instead of being passed on.
  const std::vector<Case> cases = {
      {"a token", R"({"access_token":"AT1","token_type":"Bearer","expires_in":3599,"refresh_token":"RT2"})", 200,
       Kind::kToken, "AT1", 3599, "RT2", ""},
      {"no refresh token, lower-case type", R"({"access_token":"AT","token_type":"bearer","expires_in":60})", 200,
       Kind::kToken, "AT", 60, "", ""},
      {"expires_in quoted", R"({"access_token":"AT","expires_in":"3600"})", 200, Kind::kToken, "AT", 3600, "", ""},
      {"expires_in absent", R"({"access_token":"AT"})", 200, Kind::kToken, "AT", 0, "", ""},
      {"expires_in negative", R"({"access_token":"AT","expires_in":-5})", 200, Kind::kToken, "AT", 0, "", ""},
      {"a 16 KB token", R"({"access_token":")" + bigToken + R"("})", 200, Kind::kToken, bigToken.c_str(), 0, "", ""},
      {"a token past 16 KB", R"({"access_token":")" + bigToken + R"(x"})", 200, Kind::kMalformed, "", 0, "", ""},
      {"pending", R"({"error":"authorization_pending"})", 400, Kind::kError, "", 0, "", "authorization_pending"},
      {"an error with a 200", R"({"error":"slow_down"})", 200, Kind::kError, "", 0, "", "slow_down"},
      {"invalid grant", R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", 400, Kind::kError,
       "", 0, "", "invalid_grant"},
      {"a token in a 400 answer", R"({"access_token":"AT"})", 400, Kind::kMalformed, "", 0, "", ""},
      {"not bearer", R"({"access_token":"AT","token_type":"mac"})", 200, Kind::kMalformed, "", 0, "", ""},
      {"a blank in the token", R"({"access_token":"A T"})", 200, Kind::kMalformed, "", 0, "", ""},
      {"a line end in the token", R"({"access_token":"A\r\nQUIT"})", 200, Kind::kMalformed, "", 0, "", ""},
      {"a line end in the refresh token", R"({"access_token":"A","refresh_token":"R\n"})", 200, Kind::kMalformed,
       "", 0, "", ""},
      {"token not a string", R"({"access_token":5})", 200, Kind::kMalformed, "", 0, "", ""},
      {"not JSON", "<html>busy</html>", 503, Kind::kMalformed, "", 0, "", ""},
      {"an array", "[]", 200, Kind::kMalformed, "", 0, "", ""},
      {"deep", std::string(100, '[') + std::string(100, ']'), 200, Kind::kMalformed, "", 0, "", ""},
      {"too large", R"({"access_token":"AT","x":")" + std::string(70000, 'x') + R"("})", 200, Kind::kMalformed, "",
       0, "", ""},
      {"an error code with blanks", R"({"error":"bad code"})", 400, Kind::kError, "", 0, "", "unreadable_error"},
  };
  for (const Case& c : cases) {
    oauth::TokenAnswer a = oauth::ParseTokenAnswer(c.body, c.status);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.accessToken, c.access) << c.what;
    EXPECT_EQ(a.expiresIn, c.expiresIn) << c.what;
    EXPECT_EQ(a.refreshToken, c.refresh) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
    // The reason is demanded for malformed answers alone, since an error answer already carries
    // its code. Its wording is left open, so it can change without touching the table.
    if (c.kind == Kind::kMalformed) {
      EXPECT_FALSE(a.why.empty()) << c.what;
    }
  }
}

TEST(OAuthAnswers, ErrorDescriptionsArePrintableAndCut) {
  oauth::TokenAnswer a =
      oauth::ParseTokenAnswer(R"({"error":"invalid_grant","error_description":"a\u0007b\r\n)" + std::string(400, 'x') +
                                  R"("})",
                              400);
  // BEL, CR and LF each become one question mark, so the decoded text keeps its length and a
  // description can't break a line where it is shown.
  EXPECT_EQ(a.errorDescription.substr(0, 5), "a?b??");
  // Five characters and 400 times "x" make 405, cut to 300.
  EXPECT_EQ(a.errorDescription.size(), 300u);
}

// The address is taken from verification_uri or from verification_url, as the first two rows show.
// The polling interval is optional and kept within bounds, but a missing lifetime or device code
// makes the whole answer unusable.
TEST(OAuthAnswers, DeviceEndpoint) {
  struct Case {
    const char* what;
    std::string body;
    long status;
    bool ok;
    const char* uri;
    // Rows with ok false never get these compared, so the 0 and 5 written there assert nothing.
    long long expiresIn, interval;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Microsoft's",
       R"({"user_code":"ABCD-EFGH","device_code":"DC","verification_uri":"https://microsoft.com/devicelogin",)"
       R"("expires_in":900,"interval":5,"message":"To sign in..."})",
       200, true, "https://microsoft.com/devicelogin", 900, 5, ""},
      {"Google's",
       R"({"device_code":"DC","user_code":"GQVQ-JKEC","verification_url":"https://www.google.com/device",)"
       R"("expires_in":1800,"interval":5})",
       200, true, "https://www.google.com/device", 1800, 5, ""},
      {"no interval", R"({"device_code":"D","user_code":"U","verification_uri":"https://x","expires_in":60})", 200,
       true, "https://x", 60, 5, ""},
      {"interval 0", R"({"device_code":"D","user_code":"U","verification_uri":"https://x","expires_in":60,"interval":0})",
       200, true, "https://x", 60, 1, ""},
      {"interval huge",
       R"({"device_code":"D","user_code":"U","verification_uri":"https://x","expires_in":60,"interval":99999})", 200,
       true, "https://x", 60, 60, ""},
      {"no lifetime", R"({"device_code":"D","user_code":"U","verification_uri":"https://x"})", 200, false, "", 0, 5,
       ""},
      {"no device code", R"({"user_code":"U","verification_uri":"https://x","expires_in":60})", 200, false, "", 0, 5,
       ""},
      {"a user code with a line end",
       R"({"device_code":"D","user_code":"U\n","verification_uri":"https://x","expires_in":60})", 200, false, "", 0,
       5, ""},
      {"an error", R"({"error":"invalid_client","error_description":"no such app"})", 400, false, "", 0, 5,
       "invalid_client"},
      {"a 500 page", "oops", 500, false, "", 0, 5, ""},
  };
  for (const Case& c : cases) {
    oauth::DeviceAnswer a = oauth::ParseDeviceAnswer(c.body, c.status);
    EXPECT_EQ(a.ok, c.ok) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
    if (!c.ok) {
      // Tests for an empty expected code: when the provider named no error, the parser has to
      // supply its own reason. The invalid_client row skips this because its code already tells
      // what went wrong.
      if (!*c.error) {
        EXPECT_FALSE(a.why.empty()) << c.what;
      }
      // A failed answer promises nothing about its address or times, so the remaining checks are
      // left out.
      continue;
    }
    EXPECT_EQ(a.verificationUri, c.uri) << c.what;
    EXPECT_EQ(a.expiresIn, c.expiresIn) << c.what;
    // A missing interval becomes 5 and 0 is raised to 1, so polling can't run without a pause;
    // 99999 is brought down to 60.
    EXPECT_EQ(a.interval, c.interval) << c.what;
  }
}

// A blank must become %20 and a literal plus %2B, so the two stay distinct for a reader that takes
// "+" as a blank. Encoding goes byte by byte: the two UTF-8 bytes c3 a9 give %C3%A9, while ".",
// "_" and "~" pass unchanged.
TEST(OAuthAnswers, FormBodiesEncodeEverythingButUnreservedBytes) {
  EXPECT_EQ(oauth::FormBody({{"grant_type", "refresh_token"},
                             {"scope", "offline_access https://outlook.office.com/SMTP.Send"},
                             {"x", "a+b=c&d~e\xc3\xa9"}}),
            "grant_type=refresh_token&scope=offline_access%20https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
            "&x=a%2Bb%3Dc%26d~e%C3%A9");
  EXPECT_EQ(oauth::FormBody({}), "");
}

}  // namespace

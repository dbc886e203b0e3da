// The grants' refresh over real HTTPS, against the scripted provider that
// tests/integration/oauth_provider.sh starts (it runs this program with the
// provider's address in the environment):
//   OAUTH_URL       https://localhost:PORT
//   OAUTH_CA        the authority that signed the provider's certificate
//   OAUTH_OTHER_CA  an authority that signed nothing here
//   OAUTH_SCRIPT    the provider's script file (rewritten by each test)
//   OAUTH_LOG       the provider's request log
//   OAUTH_DIR       a folder for the grants
//   OAUTH_LOOP      for RefreshLoop: how many refreshes to make
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oauth/grantstore.h"
#include "oauth/tokensource.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) ADD_FAILURE() << name << " is not set: run this from the integration script";
  return v ? v : "";
}

void WriteScript(const nlohmann::json& script) { std::ofstream(Env("OAUTH_SCRIPT")) << script.dump(); }

// The provider's log entries for the token endpoint, oldest first.
std::vector<nlohmann::json> TokenRequests() {
  std::vector<nlohmann::json> out;
  std::ifstream in(Env("OAUTH_LOG"));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("path", "") == "/token" && e.contains("form")) out.push_back(e);
  }
  return out;
}

oauth::Provider LiveProvider(const std::string& base, const std::string& ca) {
  oauth::Provider p;
  p.tokenUrl = base + "/token";
  p.deviceUrl = base + "/device";
  p.clientId = "skylark-test";
  p.scope = "offline_access mail";
  p.caFile = ca;
  return p;
}

// A source for the account; `ahead` seconds are added to the clock.
std::unique_ptr<oauth::GrantTokenSource> Source(const std::string& base, const std::string& ca,
                                                int64_t ahead = 0) {
  oauth::Provider p = LiveProvider(base, ca);
  return std::make_unique<oauth::GrantTokenSource>(p, Env("OAUTH_DIR") + "/", "net", std::make_unique<oauth::CurlPoster>(p.caFile, 20),
                                                   [ahead] { return oauth::SystemSeconds() + ahead; });
}

oauth::GrantStore Store() { return oauth::GrantStore(Env("OAUTH_DIR") + "/", "net", "alice@example.com"); }

void Seed(const std::string& refreshToken) {
  std::string why;
  ASSERT_TRUE(Store().Save({refreshToken, "", 0}, &why)) << why;
}

std::string StoredRefreshToken() {
  oauth::Grant g;
  std::string why;
  EXPECT_EQ(Store().Load(&g, &why), oauth::GrantStore::LoadResult::kLoaded) << why;
  return g.refreshToken;
}

TEST(OAuthLive, RotatedRefreshTokensAreSavedAndSentNext) {
  WriteScript({{"rotate", true}, {"valid", nlohmann::json::array({"rt-seed"})}});
  Seed("rt-seed");
  auto source = Source(Env("OAUTH_URL"), Env("OAUTH_CA"));
  oauth::TokenResult r = source->AccessToken("alice@example.com");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.token.rfind("at-", 0), 0u) << r.token;
  std::string first = StoredRefreshToken();
  EXPECT_NE(first, "rt-seed");
  EXPECT_EQ(first.rfind("rt-", 0), 0u);
  auto sent = TokenRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["form"]["grant_type"], "refresh_token");
  EXPECT_EQ(sent.back()["form"]["refresh_token"], "rt-seed");
  EXPECT_EQ(sent.back()["form"]["scope"], "offline_access mail");

  // Within the hour the cached token serves without a request.
  r = source->AccessToken("alice@example.com");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(TokenRequests().size(), sent.size());
  // Two hours on, the rotated token is the one sent.
  r = Source(Env("OAUTH_URL"), Env("OAUTH_CA"), 7200)->AccessToken("alice@example.com");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(TokenRequests().back()["form"]["refresh_token"], first);
  EXPECT_NE(StoredRefreshToken(), first);
}

TEST(OAuthLive, ARefreshTokenThatIsNotRotatedIsKept) {
  WriteScript({{"rotate", false}, {"valid", nlohmann::json::array({"rt-keep"})}});
  Seed("rt-keep");
  oauth::TokenResult r = Source(Env("OAUTH_URL"), Env("OAUTH_CA"))->AccessToken("alice@example.com");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(StoredRefreshToken(), "rt-keep");
}

TEST(OAuthLive, AnExpiredGrantAsksForANewSignIn) {
  WriteScript({{"valid", nlohmann::json::array({"rt-old"})}, {"revoked", nlohmann::json::array({"rt-old"})}});
  Seed("rt-old");
  oauth::TokenResult r = Source(Env("OAUTH_URL"), Env("OAUTH_CA"))->AccessToken("alice@example.com");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.signInAgain);
  EXPECT_EQ(r.failure,
            "the OAuth2 sign-in for alice@example.com has expired or was revoked (The refresh token has expired or "
            "was revoked.): sign in again with skylark --oauth-login net alice@example.com");
  EXPECT_EQ(StoredRefreshToken(), "rt-old");
}

TEST(OAuthLive, A4KBTokenComesThroughWhole) {
  WriteScript({{"valid", nlohmann::json::array({"rt-big"})}, {"token_pad", 4096}});
  Seed("rt-big");
  oauth::TokenResult r = Source(Env("OAUTH_URL"), Env("OAUTH_CA"))->AccessToken("alice@example.com");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_GT(r.token.size(), 4096u);
  EXPECT_EQ(r.token.substr(r.token.size() - 4096), std::string(4096, 'A'));
}

TEST(OAuthLive, TheProviderMustProveItsName) {
  WriteScript({{"valid", nlohmann::json::array({"rt-tls"})}});
  Seed("rt-tls");
  const size_t before = TokenRequests().size();
  std::string port = Env("OAUTH_URL").substr(Env("OAUTH_URL").rfind(':'));
  struct Case {
    const char* what;
    std::string base, ca;
  };
  const std::vector<Case> cases = {
      {"an authority nobody trusts", Env("OAUTH_URL"), Env("OAUTH_OTHER_CA")},
      {"the system's authorities", Env("OAUTH_URL"), ""},
      {"a name the certificate does not carry", "https://127.0.0.1" + port, Env("OAUTH_CA")},
  };
  for (const Case& c : cases) {
    oauth::TokenResult r = Source(c.base, c.ca)->AccessToken("alice@example.com");
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.failure.rfind("cannot reach the token endpoint " + c.base + "/token: ", 0), 0u)
        << c.what << ": " << r.failure;
    EXPECT_EQ(r.failure.find("rt-tls"), std::string::npos) << c.what;
  }
  // Not one request reached the provider: the refresh token never left.
  EXPECT_EQ(TokenRequests().size(), before);
  EXPECT_EQ(StoredRefreshToken(), "rt-tls");
}

// Asks OAUTH_LOOP times for a token (the script gives tokens too short-lived
// to be cached, so each is a refresh); the integration script kills it at
// random moments.
TEST(OAuthLive, RefreshLoop) {
  const char* loop = std::getenv("OAUTH_LOOP");
  if (!loop) GTEST_SKIP() << "OAUTH_LOOP is not set";
  auto source = Source(Env("OAUTH_URL"), Env("OAUTH_CA"));
  for (int i = 0, n = std::atoi(loop); i < n; ++i) {
    oauth::TokenResult r = source->AccessToken("alice@example.com");
    ASSERT_TRUE(r.ok) << i << ": " << r.failure;
  }
}

}  // namespace

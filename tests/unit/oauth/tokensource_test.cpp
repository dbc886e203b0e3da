// The stored grant as the sessions use it: the cached access token while it
// lives, a refresh within a minute of its end, a rotated refresh token on
// disk before the new access token is handed out, and the failures a
// session must report (with the sign-in hint where only that helps).
#include "oauth/tokensource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth_fixture.h"
#include "support/fake_services.h"

namespace {

using oauth::Grant;
using oauth::GrantStore;
using oauthtest::ScriptedPoster;

// The source gets this as its clock, so time stands still and the expiry checks can be exact to
// the second.
constexpr int64_t kNow = 1800000000;
// The folder name and account in it must match those the Rig uses.
const char kHint[] = "sign in again with skylark --oauth-login net alice@example.com";

// Adds a client secret to the example provider, so that the refresh form can be checked for it.
oauth::Provider TestProvider() {
  oauth::Provider p = oauthtest::ExampleProvider();
  p.clientSecret = "s3cret";
  return p;
}

// The source under test and a separate store work on the same scratch folder, so a test can lay
// down a grant and read the result without going through the source. The folder is declared first
// because the store's initializer needs its path, and so it is also destroyed last.
struct Rig {
  oauthtest::ScratchFolder dir;
  // Borrowed: the source owns the poster, so this is valid as long as the source lives.
  ScriptedPoster* http = nullptr;
  std::unique_ptr<oauth::GrantTokenSource> source;
  GrantStore store{dir.Path(), "net", "alice@example.com"};

  Rig() {
    auto poster = std::make_unique<ScriptedPoster>();
    // Taken before the move below, which leaves the unique_ptr empty.
    http = poster.get();
    source = std::make_unique<oauth::GrantTokenSource>(TestProvider(), dir.Path(), "net", std::move(poster),
                                                       [] { return kNow; });
  }
  // Reads the file anew at each call. A load that fails is recorded as a test failure and an
  // unfilled Grant is returned, because ASSERT cannot be used in a function that returns a value.
  Grant OnDisk() {
    Grant g;
    std::string why;
    EXPECT_EQ(store.Load(&g, &why), GrantStore::LoadResult::kLoaded) << why;
    return g;
  }
};

// The edge is at 60 seconds: with 61 left the cached token is used, with exactly 60 it is
// refreshed.
TEST(OAuthGrantSource, CachedTokenOrRefresh) {
  struct Case {
    const char* what;
    int64_t expiresAt;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"an hour left", kNow + 3600, false},
      {"61 seconds left", kNow + 61, false},
      {"a minute left", kNow + 60, true},
      {"expired", kNow - 10, true},
      {"never cached", 0, true},
  };
  for (const Case& c : cases) {
    // A new rig per case, so the list of posted requests starts empty and its size can be compared
    // with 0 or 1.
    Rig rig;
    std::string why;
    ASSERT_TRUE(rig.store.Save({"RT1", "CACHED", c.expiresAt}, &why)) << why;
    if (c.refreshes)
      rig.http->answers.push_back({200, R"({"access_token":"FRESH","token_type":"Bearer","expires_in":3600})", ""});
    oauth::TokenResult r = rig.source->AccessToken("alice@example.com");
    ASSERT_TRUE(r.ok) << c.what << ": " << r.failure;
    EXPECT_EQ(r.token, c.refreshes ? "FRESH" : "CACHED") << c.what;
    // An ASSERT, since posted[0] is read below.
    ASSERT_EQ(rig.http->posted.size(), c.refreshes ? 1u : 0u) << c.what;
    if (!c.refreshes) continue;
    const auto& form = rig.http->posted[0].form;
    EXPECT_EQ(rig.http->posted[0].url, "https://id.example/token");
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("refresh_token"), "RT1");
    EXPECT_EQ(form.at("client_id"), "app-1");
    EXPECT_EQ(form.at("client_secret"), "s3cret");
    EXPECT_EQ(form.at("scope"), "offline_access mail");
    // The provider kept the refresh token: the one on disk stays, with the
    // new access token cached beside it.
    Grant g = rig.OnDisk();
    EXPECT_EQ(g.refreshToken, "RT1") << c.what;
    EXPECT_EQ(g.accessToken, "FRESH") << c.what;
    // The lifetime of 3600 from the answer, added to the fixed clock.
    EXPECT_EQ(g.expiresAt, kNow + 3600) << c.what;
  }
}

TEST(OAuthGrantSource, ARotatedRefreshTokenIsOnDiskBeforeTheTokenIsHandedOut) {
  Rig rig;
  std::string why;
  // No access token and an expiry of 0 force a refresh on the first call.
  ASSERT_TRUE(rig.store.Save({"RT1", "", 0}, &why));
  rig.http->answers.push_back({200, R"({"access_token":"AT2","expires_in":3599,"refresh_token":"RT2"})", ""});
  oauth::TokenResult r = rig.source->AccessToken("alice@example.com");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.token, "AT2");
  Grant g = rig.OnDisk();
  // RT2 has replaced RT1 on disk by the time AccessToken has returned.
  EXPECT_EQ(g.refreshToken, "RT2");
  EXPECT_EQ(g.expiresAt, kNow + 3599);

  // The next session within the hour needs no request; after it, the
  // rotated token is the one sent.
  r = rig.source->AccessToken("alice@example.com");
  EXPECT_EQ(r.token, "AT2");
  // Still the one request from before: 3599 seconds are left, far over the minute, so AT2 came
  // from the cache.
  EXPECT_EQ(rig.http->posted.size(), 1u);
  // The clock cannot move, so the expiry is moved back to it instead. The source has to see this
  // change made behind its back, which means it must consult the disk on each call and not a copy
  // in memory.
  ASSERT_TRUE(rig.store.Save({g.refreshToken, g.accessToken, kNow}, &why));
  rig.http->answers.push_back({200, R"({"access_token":"AT3","expires_in":3599,"refresh_token":"RT3"})", ""});
  r = rig.source->AccessToken("alice@example.com");
  ASSERT_EQ(rig.http->posted.size(), 2u);
  // RT2 and not RT1: the rotated token was read back and used.
  EXPECT_EQ(rig.http->posted[1].form.at("refresh_token"), "RT2");
  EXPECT_EQ(r.token, "AT3");
}

TEST(OAuthGrantSource, ARotatedTokenThatCannotBeSavedIsNotUsed) {
  Rig rig;
  std::string why;
  ASSERT_TRUE(rig.store.Save({"RT1", "", 0}, &why));
  // Path() is joined without a separator, so it has to end in one.
  const std::string folder = rig.dir.Path() + "oauth";
  // While the request is out, the folder is swapped for a link: the save
  // must refuse to write through it.
  rig.http->onPost = [&] {
    // Runs inside the request, after the source has read RT1 and before it saves RT2. The rename
    // must come first, as symlink fails on a name that exists. The link leads to the real folder,
    // so a save that followed it would succeed and the test would fail.
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0);
    ASSERT_EQ(::symlink((folder + ".real").c_str(), folder.c_str()), 0);
  };
  rig.http->answers.push_back({200, R"({"access_token":"AT2","expires_in":3599,"refresh_token":"RT2"})", ""});
  oauth::TokenResult r = rig.source->AccessToken("alice@example.com");
  EXPECT_FALSE(r.ok);
  // The answer did carry AT2, but it is withheld when RT2 could not be stored.
  EXPECT_EQ(r.token, "");
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(r.failure.rfind("the new refresh token was not saved: ", 0), 0u) << r.failure;
  EXPECT_EQ(r.failure.find("RT2"), std::string::npos);
}

// The hint and the signInAgain flag go together. They are expected when there is no grant or the
// provider says invalid_grant; a rejected client, a dead connection or a bad gateway page is not
// cured by a new sign-in.
TEST(OAuthGrantSource, Failures) {
  struct Case {
    const char* what;
    // When false, no grant is saved and no answer is queued, so the answer field goes unused.
    bool stored;
    // Status, body and transport error. A status of 0 with an error text stands for a server that
    // could not be reached.
    oauth::HttpAnswer answer;
    std::string failure;
    bool signInAgain;
  };
  const std::vector<Case> cases = {
      {"never signed in", false, {}, std::string("no OAuth2 sign-in for alice@example.com: ") + kHint, true},
      {"revoked or expired",
       true,
       {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", ""},
       std::string("the OAuth2 sign-in for alice@example.com has expired or was revoked (Token has been expired or "
                   "revoked.): ") +
           kHint,
       true},
      {"another refusal",
       true,
       {401, R"({"error":"invalid_client"})", ""},
       "the token endpoint refused the refresh for alice@example.com: invalid_client",
       false},
      {"no answer",
       true,
       {0, "", "Connection refused"},
       "cannot reach the token endpoint https://id.example/token: Connection refused",
       false},
      {"a page instead of JSON",
       true,
       {502, "<html>Bad gateway</html>", ""},
       "the token endpoint gave an answer that is not JSON (HTTP 502)",
       false},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::string why;
    if (c.stored) {
      // Without a cached access token the source has to try the refresh, and so meets the scripted
      // answer.
      ASSERT_TRUE(rig.store.Save({"RT-SECRET", "", 0}, &why));
      rig.http->answers.push_back(c.answer);
    }
    oauth::TokenResult r = rig.source->AccessToken("alice@example.com");
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.token, "") << c.what;
    EXPECT_EQ(r.failure, c.failure) << c.what;
    EXPECT_EQ(r.signInAgain, c.signInAgain) << c.what;
    if (c.stored) {
      // No failure may cost the stored refresh token, not even invalid_grant: it stays on disk as
      // it was.
      EXPECT_EQ(rig.OnDisk().refreshToken, "RT-SECRET") << c.what;
    }
  }
}

// The settings build up from step to step, so the order of the checks matters: each failure is
// mended before the next is provoked.
TEST(OAuthGrantSource, TheSettingsChooseTheSource) {
  oauthtest::ScratchFolder dir;
  sktest::FakeSettings s;
  std::string why;
  // No command and no provider: nothing to sign in with.
  EXPECT_EQ(oauth::MakeTokenSource(s, oauth::Protocol::kSmtp, dir.Path(), &why), nullptr);
  EXPECT_EQ(why, "OAuth Client Id is not set");
  s.values["OAuth Provider"] = "yahoo";
  EXPECT_EQ(oauth::MakeTokenSource(s, oauth::Protocol::kSmtp, dir.Path(), &why), nullptr);
  // The client id is still unset here, so the provider name must be checked before it. The name is
  // reported in capitals, and "microsoft" below shows that case does not matter.
  EXPECT_EQ(why, "OAuth Provider YAHOO is none of MICROSOFT and GOOGLE");
  s.values["OAuth Provider"] = "microsoft";
  s.values["OAuth Client Id"] = "id";
  // A URL set by hand overrides the preset, and one without https is refused even though the
  // preset alone would do.
  s.values["OAuth Token URL"] = "http://plain/token";
  EXPECT_EQ(oauth::MakeTokenSource(s, oauth::Protocol::kSmtp, dir.Path(), &why), nullptr);
  EXPECT_EQ(why, "OAuth Token URL is not an https address");
  // With the override gone the preset's token URL applies again, and a source can be made.
  s.values.erase("OAuth Token URL");
  auto grants = oauth::MakeTokenSource(s, oauth::Protocol::kSmtp, dir.Path(), &why);
  ASSERT_NE(grants, nullptr) << why;
  // Both kinds come back as the same interface, so the cast is what tells them apart.
  EXPECT_NE(dynamic_cast<oauth::GrantTokenSource*>(grants.get()), nullptr);
  oauth::TokenResult r = grants->AccessToken("a@b");
  EXPECT_EQ(r.failure, "no OAuth2 sign-in for a@b: sign in again with skylark --oauth-login net a@b");

  // A command for one protocol leaves the other on the grants.
  s.values["Pop3 Token Command"] = "echo $SKYLARK_OAUTH_ACCOUNT";
  s.values["Pop3 Token Shell"] = "YES";
  auto pop3 = oauth::MakeTokenSource(s, oauth::Protocol::kPop3, dir.Path(), &why);
  ASSERT_NE(pop3, nullptr);
  r = pop3->AccessToken("a@b");
  ASSERT_TRUE(r.ok) << r.failure;
  // The account comes back expanded, which shows that both the POP3 command and its shell setting
  // were read.
  EXPECT_EQ(r.token, "a@b");
  auto smtp = oauth::MakeTokenSource(s, oauth::Protocol::kSmtp, dir.Path(), &why);
  // Same settings, other protocol: the POP3 command must not take over SMTP.
  EXPECT_NE(dynamic_cast<oauth::GrantTokenSource*>(smtp.get()), nullptr);
}

// A setting by hand replaces just its own field: in the third case the token URL names contoso,
// while the device and authorize URLs keep the preset's "common". Without a provider, whatever was
// not set stays empty, here the scope and the authorize URL.
TEST(OAuthProvider, PresetsAndSettingsByHand) {
  struct Case {
    std::map<std::string, std::string> values;
    // Empty where there is none, as in the Google preset.
    const char* device;
    const char* token;
    const char* scope;
    const char* auth;
  };
  const std::vector<Case> cases = {
      {{{"OAuth Provider", "MICROSOFT"}, {"OAuth Client Id", "x"}},
       "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "offline_access https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {{{"OAuth Provider", "Google"}, {"OAuth Client Id", "x"}},
       "",
       "https://oauth2.googleapis.com/token",
       "https://mail.google.com/", "https://accounts.google.com/o/oauth2/v2/auth"},
      {{{"OAuth Provider", "MICROSOFT"},
        {"OAuth Client Id", "x"},
        {"OAuth Token URL", "https://login.microsoftonline.com/contoso/oauth2/v2.0/token"},
        {"OAuth Scope", "offline_access https://outlook.office.com/SMTP.Send"}},
       "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
       "https://login.microsoftonline.com/contoso/oauth2/v2.0/token",
       "offline_access https://outlook.office.com/SMTP.Send",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {{{"OAuth Client Id", "x"}, {"OAuth Token URL", "https://id.example/t"}, {"OAuth Device URL", "https://id.example/d"}},
       "https://id.example/d",
       "https://id.example/t",
       "", ""},
  };
  for (const Case& c : cases) {
    sktest::FakeSettings s;
    s.values.insert(c.values.begin(), c.values.end());
    // Set for every case: the CA file must reach the provider with a preset and without one.
    s.values["TLS CA File"] = "/ca.pem";
    oauth::Provider p;
    std::string why;
    ASSERT_TRUE(oauth::ReadProvider(s, &p, &why)) << why;
    EXPECT_EQ(p.deviceUrl, c.device);
    EXPECT_EQ(p.tokenUrl, c.token);
    EXPECT_EQ(p.scope, c.scope);
    EXPECT_EQ(p.authUrl, c.auth);
    EXPECT_EQ(p.caFile, "/ca.pem");
  }
}

TEST(OAuthProvider, TheSecretGoesThroughTheStoredPasswordForm) {
  sktest::FakeSettings s;
  s.values = {{"OAuth Provider", "GOOGLE"}, {"OAuth Client Id", "x"}, {"OAuth Client Secret", "$scrambled"}};
  oauth::Provider p;
  std::string why;
  ASSERT_TRUE(oauth::ReadProvider(s, &p, &why));
  // Without a function to convert it, the stored form is passed on unchanged.
  EXPECT_EQ(p.clientSecret, "$scrambled");
  // The function receives the stored text and its result becomes the secret. The added "plain:"
  // proves it was called, and as p is reused, this read must overwrite the earlier value.
  ASSERT_TRUE(oauth::ReadProvider(s, &p, &why, [](const std::string& stored) { return "plain:" + stored; }));
  EXPECT_EQ(p.clientSecret, "plain:$scrambled");
}

}  // namespace

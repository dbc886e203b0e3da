// The device-code sign-in against a scripted provider: what it asks, how it
// paces its polls, and how each of the provider's answers ends it.
#include "oauth/devicelogin.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth_fixture.h"

namespace {

using oauth::HttpAnswer;

// The 60 second lifetime and the 2 second interval here set the waits the cases expect: the first
// poll comes 2 seconds after this answer.
const HttpAnswer kDevice = {
    200,
    R"({"device_code":"DEV-1","user_code":"WDJB-MJHT","verification_uri":"https://id.example/device",)"
    R"("verification_uri_complete":"https://id.example/device?code=WDJB-MJHT","expires_in":60,"interval":2})",
    ""};
const HttpAnswer kPending = {400, R"({"error":"authorization_pending"})", ""};
// Each slow_down lengthens the wait by 5 seconds for all later polls, whereas
// authorization_pending leaves it as it is.
const HttpAnswer kSlowDown = {400, R"({"error":"slow_down"})", ""};
const HttpAnswer kGranted = {
    200, R"({"access_token":"AT","token_type":"Bearer","expires_in":3600,"refresh_token":"RT"})", ""};

struct Case {
  const char* what;
  std::vector<HttpAnswer> answers;
  bool ok;
  std::string text;                // the result's line (when ok: its start)
  std::vector<int64_t> sleeps;     // the waits before each poll
};

TEST(OAuthDeviceLogin, Outcomes) {
  // The waits follow from interval 2. In the first case pending keeps 2, slow_down makes it 7, and
  // the later pending keeps 7, hence 2, 2, 7, 7. In the lifetime case four slow_downs give 2, 7,
  // 12 and 17, 38 seconds in all; a next wait of 22 would reach the full 60, so the list stops
  // before it.
  const std::vector<Case> cases = {
      {"pending, slow down, granted",
       {kDevice, kPending, kSlowDown, kPending, kGranted},
       true,
       "signed in; the grant is in ",
       {2, 2, 7, 7}},
      {"declined", {kDevice, kPending, {400, R"({"error":"access_denied"})", ""}}, false,
       "the sign-in was declined at the provider", {2, 2}},
      {"the code expired at the provider", {kDevice, {400, R"({"error":"expired_token"})", ""}}, false,
       "the code expired before the sign-in was done: run skylark --oauth-login again", {2}},
      {"the code's lifetime ran out here",
       std::vector<HttpAnswer>{kDevice, kSlowDown, kSlowDown, kSlowDown, kSlowDown},
       false,
       "the code expired before the sign-in was done: run skylark --oauth-login again",
       {2, 7, 12, 17}},
      {"granted without a refresh token",
       {kDevice, {200, R"({"access_token":"AT","expires_in":3600})", ""}},
       false,
       "the provider gave no refresh token (Microsoft needs offline_access in OAuth Scope)",
       {2}},
      {"an unknown application", {{400, R"({"error":"invalid_client","error_description":"AADSTS700016"})", ""}},
       false, "the provider refused the sign-in: invalid_client (AADSTS700016)", {}},
      {"a scope the device flow does not allow",
       {kDevice, {400, R"({"error":"invalid_scope"})", ""}},
       false,
       "the provider refused the sign-in: invalid_scope",
       {2}},
      {"no device endpoint", {{0, "", "Could not resolve host: id.example"}}, false,
       "cannot reach the device endpoint https://id.example/devicecode: Could not resolve host: id.example", {}},
  };
  for (const Case& c : cases) {
    oauthtest::ScratchFolder dir;
    oauthtest::ScriptedPoster http;
    http.answers.assign(c.answers.begin(), c.answers.end());
    oauth::Provider provider = oauthtest::ExampleProvider();
    oauth::GrantStore store(dir.Path(), "net", "alice@example.com");
    // Time is simulated: only the sleep hook moves this clock, so no case really waits. The first
    // case ends at 1000 + 18 = 1018, and its grant must expire at 4618.
    int64_t now = 1000;
    std::vector<int64_t> sleeps;
    char* printed = nullptr;
    size_t printedSize = 0;
    // The stream owns a growing heap buffer, and the pointer and size are reliable only after a
    // flush or close. So the stream is closed before the text is copied, and the buffer is freed
    // after that.
    FILE* out = open_memstream(&printed, &printedSize);
    oauth::DeviceLoginHooks hooks;
    hooks.out = out;
    hooks.clock = [&now] { return now; };
    hooks.sleep = [&](int64_t s) {
      sleeps.push_back(s);
      now += s;
    };
    oauth::DeviceLoginResult r = oauth::DeviceLogin(provider, http, store, "alice@example.com", hooks);
    std::fclose(out);
    std::string shown(printed, printedSize);
    std::free(printed);

    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.text;
    // Only the start is compared, because the line of a successful sign-in goes on after the
    // expected text.
    EXPECT_EQ(r.text.substr(0, c.text.size()), c.text) << c.what;
    EXPECT_EQ(sleeps, c.sleeps) << c.what;
    // Answers left over mean too few requests. Too many are reported by the poster itself, so
    // together the two checks fix the exact number of requests.
    EXPECT_TRUE(http.answers.empty()) << c.what << ": answers left";
    oauth::Grant g;
    std::string why;
    // The folder is new for each case, so a failed sign-in must leave no grant file at all, not
    // even one without a refresh token.
    EXPECT_EQ(store.Load(&g, &why),
              c.ok ? oauth::GrantStore::LoadResult::kLoaded : oauth::GrantStore::LoadResult::kMissing)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(g.refreshToken, "RT");
      EXPECT_EQ(g.accessToken, "AT");
      EXPECT_EQ(g.expiresAt, now + 3600);
    }
    // This must stop the test when it fails, since the first request is read by index just below.
    ASSERT_FALSE(http.posted.empty()) << c.what;
    const auto& ask = http.posted[0];
    EXPECT_EQ(ask.url, "https://id.example/devicecode");
    EXPECT_EQ(ask.form.at("client_id"), "app-1");
    EXPECT_EQ(ask.form.at("scope"), "offline_access mail");
    // Request 0 asks for the device code; every later one is a poll of the token endpoint.
    for (size_t i = 1; i < http.posted.size(); ++i) {
      EXPECT_EQ(http.posted[i].url, "https://id.example/token");
      EXPECT_EQ(http.posted[i].form.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
      EXPECT_EQ(http.posted[i].form.at("device_code"), "DEV-1");
      EXPECT_EQ(http.posted[i].form.count("client_secret"), 0u);
    }
    // With a single request the provider never gave a code, so there is no prompt to look for.
    if (http.posted.size() > 1) {
      EXPECT_NE(shown.find("open https://id.example/device\nand enter the code WDJB-MJHT\n"), std::string::npos)
          << shown;
      // Nothing secret reaches the terminal.
      EXPECT_EQ(shown.find("DEV-1"), std::string::npos);
      EXPECT_EQ(shown.find("RT"), std::string::npos);
    }
  }
}

TEST(OAuthDeviceLogin, RefusesADeviceEndpointThatIsNotHttps) {
  oauthtest::ScratchFolder dir;
  oauthtest::ScriptedPoster http;
  oauth::Provider provider = oauthtest::ExampleProvider();
  provider.deviceUrl = "http://id.example/devicecode";
  oauth::DeviceLoginHooks hooks;
  // Should the address check let this URL through, the test still would not wait for real.
  hooks.sleep = [](int64_t) {};
  oauth::DeviceLoginResult r =
      oauth::DeviceLogin(provider, http, oauth::GrantStore(dir.Path(), "net", "a"), "a", hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "OAuth Device URL is not an https address");
  // The refusal has to come before any request, so that the client's data is not sent over plain
  // HTTP.
  EXPECT_TRUE(http.posted.empty());
}

}  // namespace

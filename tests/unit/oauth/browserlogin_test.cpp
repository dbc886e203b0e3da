// The sign-in through a browser: the PKCE digest against RFC 7636's
// example, the redirect requests the listener takes or turns away, and the
// whole exchange with a "browser" on a thread of its own that follows the
// printed address to the listener.
#include "oauth/browserlogin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oauth_fixture.h"

namespace {

// The challenge is the SHA-256 of the verifier in URL-safe base64 without padding, so 32 bytes
// give 43 characters.
TEST(OAuthBrowserLogin, CodeChallengeOfRfc7636) {
  EXPECT_EQ(oauth::CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Covers both characters that differ from plain base64: the bits 111110 111111 1111(00) are 62,
  // 63 and 60, hence "-", "_" and "8", with no "=" behind them.
  EXPECT_EQ(oauth::Base64Url("\xfb\xff"), "-_8");
}

TEST(OAuthBrowserLogin, RedirectRequests) {
  struct Case {
    const char* line;
    // Tells whether the request is a well-formed redirect, not whether its state is the expected
    // one; that comparison belongs to the exchange and is tested further down.
    bool valid;
    const char* code;
    const char* state;
    const char* error;
  };
  // A redirect needs GET, the path "/", a state, and a code or an error. Without a state the code
  // is still reported but the request is not valid; a code that decodes to "a b" is dropped. When
  // a field comes twice the first one counts, so a later code=D can't replace C.
  const std::vector<Case> cases = {
      {"GET /?state=S1&code=4%2F0Ab HTTP/1.1", true, "4/0Ab", "S1", ""},
      {"GET /?error=access_denied&state=S1 HTTP/1.1", true, "", "S1", "access_denied"},
      {"GET /?code=C HTTP/1.1", false, "C", "", ""},
      {"GET /favicon.ico HTTP/1.1", false, "", "", ""},
      {"GET /other?code=C&state=S HTTP/1.1", false, "", "", ""},
      {"POST /?code=C&state=S HTTP/1.1", false, "", "", ""},
      {"GET /?code=a%20b&state=S HTTP/1.1", false, "", "", ""},
      {"GET /?code=C&state=S&code=D HTTP/1.1", true, "C", "S", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    oauth::Redirect r = oauth::ParseRedirect(c.line);
    EXPECT_EQ(r.valid, c.valid) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.state, c.state) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

// The query fields of an address.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  // In an address without "?", npos + 1 wraps to 0 and the whole text is decoded.
  return oauthtest::DecodeForm(url.substr(url.find('?') + 1));
}

// One GET to 127.0.0.1:port with the given target; the status line back.
std::string Get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty status equals neither expected line, so a failed connect shows up in the caller's
    // checks.
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a connection the listener has already closed from killing the test process
  // with SIGPIPE.
  ssize_t sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  (void)sent;
  char buf[512] = "";
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  // recv gives 0 at a close and -1 on failure; both become an empty reply.
  std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return reply.substr(0, reply.find("\r\n"));
}

// BrowserLogin blocks this thread while it waits for the redirect, so the browser runs on another
// one and learns the address through a pipe that stands in for the terminal.
TEST(OAuthBrowserLogin, TheWholeExchange) {
  struct Case {
    const char* what;
    std::string redirectFields;  // what the provider sends the browser back with
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"granted", "code=CODE-1", true, "signed in; the grant is in "},
      {"declined", "error=access_denied", false, "the sign-in was declined at the provider"},
  };
  for (const Case& c : cases) {
    oauthtest::ScratchFolder dir;
    oauthtest::ScriptedPoster http;
    // Queued for the declined row too, where it must stay unused.
    http.answers.push_back({200, R"({"access_token":"AT","expires_in":3600,"refresh_token":"RT"})", ""});
    oauth::Provider provider = oauthtest::ExampleProvider();
    provider.clientSecret = "s3";
    provider.scope = "https://mail.google.com/";
    oauth::GrantStore store(dir.Path(), "gmail", "ann@gmail.com");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    FILE* out = ::fdopen(pipeFds[1], "w");
    FILE* in = ::fdopen(pipeFds[0], "r");
    // Written by the browser thread and read here only after the join, so no lock is needed.
    std::string url, wrongStatus, rightStatus;
    std::thread browser([&] {
      char line[8192];
      // Ends at the address or at end of file, which comes once the writing end is closed.
      while (std::fgets(line, sizeof line, in)) {
        std::string l(line);
        if (l.rfind("https://", 0) != 0) continue;
        url = l.substr(0, l.find('\n'));
        auto q = QueryOf(url);
        // The port is known only from the printed address. stoi stops at the first character that
        // is no digit, so a path behind the port does no harm.
        int port = std::stoi(q["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
        // Someone else's redirect first: turned away.
        wrongStatus = Get(port, "/?code=EVIL&state=not-ours");
        // Sent after the foreign redirect, so a 200 here also proves that the listener kept
        // waiting after turning one away. The state is the one from the printed address.
        rightStatus = Get(port, "/?" + c.redirectFields + "&state=" + q["state"]);
        break;
      }
    });
    oauth::BrowserLoginHooks hooks;
    hooks.out = out;
    hooks.waitSeconds = 30;
    oauth::DeviceLoginResult r = oauth::BrowserLogin(provider, http, store, "ann@gmail.com", hooks);
    // Must come before the join: if no address was printed, the thread sits in fgets until this
    // close gives it end of file. The reading end stays open until after the join.
    std::fclose(out);
    browser.join();
    std::fclose(in);

    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.text;
    EXPECT_EQ(r.text.substr(0, c.text.size()), c.text) << c.what;
    EXPECT_EQ(wrongStatus, "HTTP/1.1 400 Bad Request") << c.what;
    // A declined sign-in gets 200 as well, because its redirect was a proper one with the right
    // state.
    EXPECT_EQ(rightStatus, "HTTP/1.1 200 OK") << c.what;
    auto q = QueryOf(url);
    EXPECT_EQ(url.substr(0, url.find('?')), "https://id.example/authorize");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["client_id"], "app-1");
    EXPECT_EQ(q["scope"], "https://mail.google.com/");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["login_hint"], "ann@gmail.com");
    // Asked with count, since q[...] would insert the missing key.
    EXPECT_EQ(q.count("client_secret"), 0u) << "the secret is never in the address";
    if (!c.ok) {
      // Without a code there is nothing to exchange, so the token endpoint is not contacted.
      EXPECT_TRUE(http.posted.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(http.posted.size(), 1u);
    const auto& form = http.posted[0].form;
    EXPECT_EQ(form.at("grant_type"), "authorization_code");
    EXPECT_EQ(form.at("code"), "CODE-1");
    // OAuth requires the same redirect_uri in the token request as in the authorization request.
    EXPECT_EQ(form.at("redirect_uri"), q["redirect_uri"]);
    EXPECT_EQ(form.at("client_secret"), "s3");
    // Ties both halves together: the verifier posted now must hash to the challenge that was in
    // the address.
    EXPECT_EQ(oauth::CodeChallenge(form.at("code_verifier")), q["code_challenge"]);
    oauth::Grant g;
    std::string why;
    ASSERT_EQ(store.Load(&g, &why), oauth::GrantStore::LoadResult::kLoaded) << why;
    EXPECT_EQ(g.refreshToken, "RT");
  }
}

TEST(OAuthBrowserLogin, NoBrowserInTime) {
  oauthtest::ScratchFolder dir;
  oauthtest::ScriptedPoster http;
  oauth::Provider provider = oauthtest::ExampleProvider();
  char* printed = nullptr;
  size_t size = 0;
  // The buffer is valid only after a flush or close and belongs to the caller, hence fclose before
  // free.
  FILE* out = open_memstream(&printed, &size);
  oauth::BrowserLoginHooks hooks;
  hooks.out = out;
  // Nobody connects here, so the test lasts about this long.
  hooks.waitSeconds = 1;
  oauth::DeviceLoginResult r =
      oauth::BrowserLogin(provider, http, oauth::GrantStore(dir.Path(), "g", "a"), "a", hooks);
  std::fclose(out);
  std::free(printed);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "no sign-in came back from the browser in time: run skylark --oauth-login again");
  EXPECT_TRUE(http.posted.empty());
}

}  // namespace

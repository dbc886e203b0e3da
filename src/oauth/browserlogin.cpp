/*
 * Signs an account in through a browser on this machine and stores the resulting grant.
 * BrowserLogin draws a random verifier and state, opens a listener on a loopback port, and prints
 * an address carrying the state and the verifier's SHA-256. Request lines then pass through
 * ReadRequestLine and ParseRedirect until one brings the same state back or the time runs out. The
 * code from that redirect is posted to the token endpoint with the verifier itself, and
 * SaveGrantAnswer turns the reply into the result.
 */
#include "oauth/browserlogin.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "oauth/answers.h"
#include "oauth/sasl.h"

namespace oauth {

namespace {

// Tested before each read of up to 2048 bytes, so the buffer can reach 8191 + 2048 = 10239 bytes;
// a request with no line end by then is dropped.
constexpr size_t kMaxRequestLine = 8192;

// Monotonic, so setting the system clock during the wait neither shortens nor lengthens it. The
// values are good for differences, not for dates.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Gives base64url text of that many random bytes: 32 make 43 characters, the shortest verifier RFC
// 7636 takes, and 16 make 22. getrandom may return fewer bytes than asked or be interrupted, hence
// the loop; on failure out is left as it was.
bool RandomText(size_t bytes, std::string* out) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  *out = Base64Url(raw);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "%2F" gives 2 * 16 + 15 = 47, a "/", and "+" gives a blank. A "%" without two hex
// digits after it stays as it is, so bad input is no error here; blanks and control bytes that
// come out of it are refused later by Plain.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// A code or state fit for a form field and a comparison: printable, no
// blanks, bounded.
bool Plain(const std::string& s) {
  if (s.size() > 4096) return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

void Respond(int fd, const char* status, const char* text) {
  std::string r = std::string("HTTP/1.1 ") + status +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nCache-Control: no-store\r\n"
                  "Content-Length: " +
                  std::to_string(std::strlen(text)) + "\r\n\r\n" + text;
  // Without MSG_NOSIGNAL, a browser that has already hung up would end the process with SIGPIPE. A
  // failed send does not change the outcome of the sign-in.
  ssize_t ignored = ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  (void)ignored;
}

// The request line of one connection, read within the time left.
std::string ReadRequestLine(int fd, long long deadline) {
  std::string in;
  while (in.find("\r\n") == std::string::npos && in.size() < kMaxRequestLine) {
    long long left = deadline - NowMs();
    if (left <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    // Waits at most ten seconds for the next bytes, less when the deadline is nearer. A timeout,
    // an error or a closed connection gives an empty line, which ParseRedirect reports as not
    // valid.
    if (::poll(&p, 1, static_cast<int>(left > 10000 ? 10000 : left)) <= 0) return std::string();
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::string();
    in.append(buf, static_cast<size_t>(n));
  }
  size_t end = in.find("\r\n");
  return end == std::string::npos ? std::string() : in.substr(0, end);
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string s = Base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Bytes FB FF are "+/8=" in base64 and "-_8" here, which needs no escaping in an address.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::string CodeChallenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string AuthorizationUrl(const Provider& provider, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge, const std::string& account) {
  std::vector<std::pair<std::string, std::string>> q = {{"response_type", "code"},
                                                        {"client_id", provider.clientId},
                                                        {"redirect_uri", redirectUri},
                                                        {"scope", provider.scope},
                                                        {"state", state},
                                                        {"code_challenge", challenge},
                                                        {"code_challenge_method", "S256"},
                                                        // Google hands out a refresh token only when asked
                                                        // for offline access, and again only with consent.
                                                        {"access_type", "offline"},
                                                        {"prompt", "consent"},
                                                        {"login_hint", account}};
  std::string url = provider.authUrl;
  // An Auth URL that already has a query is extended with "&"; a second "?" would become part of
  // its last value.
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + FormBody(q);
}

// For "GET /?code=a%2Fb&state=x HTTP/1.1" the target is the text between the two blanks, its path
// must be exactly "/", and code becomes "a/b". valid needs a state together with a code or an
// error; whether the state is the right one is left to the caller.
Redirect ParseRedirect(std::string_view line) {
  Redirect r;
  if (line.substr(0, 4) != "GET ") return r;
  line.remove_prefix(4);
  size_t end = line.find(' ');
  std::string_view target = line.substr(0, end);
  if (target.empty() || target[0] != '/') return r;
  size_t q = target.find('?');
  if (target.substr(0, q) != "/") return r;
  std::map<std::string, std::string> fields;
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      size_t eq = pair.find('=');
      // Pairs are split before they are decoded, so a "%26" inside a value does not cut it.
      // emplace keeps the first of a repeated name, and a pair without "=" is passed over.
      if (eq != std::string_view::npos) fields.emplace(PercentDecode(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  r.code = fields["code"];
  r.state = fields["state"];
  r.error = fields["error"];
  // A fresh Redirect, so that no field of a refused request reaches the caller.
  if (!Plain(r.code) || !Plain(r.state) || !Plain(r.error)) return Redirect();
  r.valid = !r.state.empty() && (!r.code.empty() || !r.error.empty());
  return r;
}

DeviceLoginResult BrowserLogin(const Provider& provider, IHttpPoster& http, const GrantStore& store,
                               const std::string& account, const BrowserLoginHooks& hooks) {
  if (provider.authUrl.compare(0, 8, "https://") != 0)
    return {false, provider.authUrl.empty() ? "OAuth Auth URL is not set" : "OAuth Auth URL is not an https address"};
  std::string verifier, state;
  if (!RandomText(32, &verifier) || !RandomText(16, &state)) return {false, "no random bytes for the sign-in"};

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname then writes it into a, from
  // which the redirect address is built.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = std::string("cannot listen on 127.0.0.1 for the browser: ") + std::strerror(errno);
    if (listener >= 0) ::close(listener);
    return {false, why};
  }
  const std::string redirectUri = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  std::fprintf(hooks.out, "To sign in %s, open this address in a browser on this machine:\n%s\nWaiting for the sign-in...\n",
               account.c_str(), AuthorizationUrl(provider, redirectUri, state, CodeChallenge(verifier), account).c_str());
  std::fflush(hooks.out);

  // Requests that are not the redirect (a favicon, a page with another
  // state: someone else's) are turned away and the wait goes on.
  Redirect redirect;
  const long long deadline = NowMs() + static_cast<long long>(hooks.waitSeconds) * 1000;
  while (!redirect.valid) {
    long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left)) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Redirect r = ParseRedirect(ReadRequestLine(fd, deadline));
    // redirect is set only for a request with this run's state. A provider's error ends the wait
    // as well, and is told apart from a code after the loop.
    if (r.valid && r.state == state) {
      Respond(fd, "200 OK", r.error.empty() ? "skylark: signed in; this page may be closed.\n"
                                             : "skylark: the sign-in was not completed.\n");
      redirect = r;
    } else {
      Respond(fd, "400 Bad Request", "skylark: not the sign-in this program is waiting for.\n");
    }
    ::close(fd);
  }
  ::close(listener);
  if (!redirect.valid) return {false, "no sign-in came back from the browser in time: run skylark --oauth-login again"};
  if (redirect.error == "access_denied") return {false, "the sign-in was declined at the provider"};
  if (!redirect.error.empty()) return {false, "the provider refused the sign-in: " + redirect.error};

  // redirect_uri must be the same text as in the address the user opened (RFC 6749 4.1.3), port
  // included. The verifier leaves the program here for the first time; the provider hashes it and
  // compares the result with the challenge.
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", redirect.code},
                                                           {"redirect_uri", redirectUri},
                                                           {"client_id", provider.clientId},
                                                           {"code_verifier", verifier}};
  if (!provider.clientSecret.empty()) form.emplace_back("client_secret", provider.clientSecret);
  HttpAnswer reply = http.PostForm(provider.tokenUrl, FormBody(form));
  if (reply.status == 0) return {false, "cannot reach the token endpoint " + provider.tokenUrl + ": " + reply.errorText};
  // Wall-clock seconds, since the expiry is stored for later runs, to which a NowMs value would
  // mean nothing.
  return SaveGrantAnswer(ParseTokenAnswer(reply.body, reply.status), reply.status, store, SystemSeconds());
}

}  // namespace oauth

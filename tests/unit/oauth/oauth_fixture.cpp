/*
 * Gives the tests a temporary folder, a fixed provider and an HTTP poster that needs no network.
 * The poster decodes each form body into its fields, records it, and then hands out the next
 * scripted answer in order. A request beyond the script fails the running test.
 */
#include "oauth_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace oauthtest {

ScratchFolder::ScratchFolder() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string.
  std::string templ = std::string(SK_BINARY_DIR) + "/oauth-test-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (!made) std::abort();
  path_ = std::string(made) + "/";
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

oauth::Provider ExampleProvider() {
  oauth::Provider p;
  p.deviceUrl = "https://id.example/devicecode";
  p.authUrl = "https://id.example/authorize";
  p.tokenUrl = "https://id.example/token";
  p.clientId = "app-1";
  p.scope = "offline_access mail";
  return p;
}

std::map<std::string, std::string> DecodeForm(const std::string& form) {
  std::map<std::string, std::string> out;
  auto decode = [](const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      // An escape needs both digits present; a cut-off one is kept as plain text.
      if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        r += s[i] == '+' ? ' ' : s[i];
      }
    }
    return r;
  };
  size_t pos = 0;
  while (pos <= form.size() && !form.empty()) {
    size_t amp = form.find('&', pos);
    if (amp == std::string::npos) amp = form.size();
    std::string pair = form.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

oauth::HttpAnswer ScriptedPoster::PostForm(const std::string& url, const std::string& form) {
  posted.push_back({url, DecodeForm(form)});
  // Runs after the request is recorded, so the hook can already see it in posted.
  if (onPost) onPost();
  if (answers.empty()) {
    ADD_FAILURE() << "an unexpected request to " << url;
    return {0, "", "no answer scripted"};
  }
  oauth::HttpAnswer a = answers.front();
  answers.pop_front();
  return a;
}

}  // namespace oauthtest

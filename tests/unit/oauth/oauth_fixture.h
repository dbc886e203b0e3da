// Shared by the OAuth2 tests: a scratch folder, and an HTTP poster that
// answers from a script and records what it was sent.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "oauth/http.h"
#include "oauth/provider.h"

namespace oauthtest {

// A fresh folder under the build tree, removed with the object. Path ends
// in "/".
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};


struct Posted {
  std::string url;
  std::map<std::string, std::string> form;  // decoded fields
};

class ScriptedPoster : public oauth::IHttpPoster {
 public:
  std::deque<oauth::HttpAnswer> answers;
  std::vector<Posted> posted;
  // Called with each request before it is answered (to look at the disk).
  std::function<void()> onPost;

  oauth::HttpAnswer PostForm(const std::string& url, const std::string& form) override;
};

// A provider at id.example with all three endpoints, client app-1, scope
// "offline_access mail".
oauth::Provider ExampleProvider();

// A form body decoded into its fields.
std::map<std::string, std::string> DecodeForm(const std::string& form);

}  // namespace oauthtest

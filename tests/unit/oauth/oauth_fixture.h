// Shared by the OAuth2 tests: a scratch folder, settings held in a map, and
// an HTTP poster that answers from a script and records what it was sent.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/services.h"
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

class MapSettings : public ISettings {
 public:
  std::map<std::string, std::string> values;
  std::string service = "net";

  std::string GetServiceString(const std::string& key, const std::string& def) const override;
  int GetServiceInt(const std::string& key, int def) const override;
  bool GetServiceBool(const std::string& key, bool def) const override;
  bool WriteServiceString(const std::string& key, const std::string& value) override;
  const std::string& ServiceName() const override { return service; }
  const std::string& ServiceDir() const override { return empty_; }
  const std::string& MessageBase() const override { return empty_; }
  const std::string& SocketLogging() const override { return empty_; }
  const std::vector<std::string>& Pop3Accounts() const override { return none_; }
  const std::vector<std::string>& Pop3Passwords() const override { return none_; }
  const std::vector<std::string>& Pop3Users() const override { return none_; }

 private:
  std::string empty_;
  std::vector<std::string> none_;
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

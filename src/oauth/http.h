// HTTPS form posts to the provider's endpoints. The interface is what the
// sign-in and refresh steps are written against, so that they can be tested
// with a scripted answer list; CurlPoster is the real one.
#pragma once

#include <string>

namespace oauth {

struct HttpAnswer {
  // 0 when no answer came (errorText says why).
  long status = 0;
  std::string body;
  std::string errorText;
};

class IHttpPoster {
 public:
  virtual ~IHttpPoster() = default;
  // POSTs an application/x-www-form-urlencoded body and gives the answer.
  virtual HttpAnswer PostForm(const std::string& url, const std::string& form) = 0;
};

// libcurl: https only, the peer's certificate chain and name verified
// (against caFile when one is given), no redirects followed (a token
// request is never sent on), bounded in time and in the answer's size.
class CurlPoster : public IHttpPoster {
 public:
  explicit CurlPoster(std::string caFile, long timeoutSeconds = 30);
  HttpAnswer PostForm(const std::string& url, const std::string& form) override;

 private:
  std::string caFile_;
  long timeoutSeconds_;
};

}  // namespace oauth

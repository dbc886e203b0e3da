/*
 * Posts a form over HTTPS with libcurl and returns either the status and body or a line saying why
 * there is none. PostForm blocks and uses a fresh handle for each call; Collect gathers the body
 * through a Sink on PostForm's stack and breaks off an answer that grows too large.
 */
#include "oauth/http.h"

#include <curl/curl.h>

#include <mutex>

#include "oauth/answers.h"

namespace oauth {

namespace {

struct Sink {
  std::string* body;
  bool overflow = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before appending, so body stays within the bound: with 60000 bytes held, a piece of
  // 10000 is refused whole.
  if (sink->body->size() + n > kMaxAnswerBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

CurlPoster::CurlPoster(std::string caFile, long timeoutSeconds)
    : caFile_(std::move(caFile)), timeoutSeconds_(timeoutSeconds) {
  static std::once_flag once;
  // libcurl's global set-up has to come before the first handle, and runs once however many
  // posters are made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer CurlPoster::PostForm(const std::string& url, const std::string& form) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.errorText = "cannot set up an HTTPS request";
    return answer;
  }
  char error[CURL_ERROR_SIZE] = "";
  Sink sink{&answer.body};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back as its 3xx status, so the form and the secrets in it are not sent on to
  // another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  // libcurl keeps this pointer without copying, so form must live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "skylark/1.0");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds_);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds_ < 15 ? timeoutSeconds_ : 15L);
  // One thread with its own timers: no SIGALRM for the resolver.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    // Part of a body may have arrived before the failure. status is written only after a success;
    // the sign-in code reads 0 as no answer.
    answer.body.clear();
    answer.errorText = sink.overflow ? std::string("an answer larger than 64 KB")
                                     : std::string(error[0] ? error : curl_easy_strerror(rc));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace oauth

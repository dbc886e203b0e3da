// Server challenge lines through the SASL failure-challenge reader, as they
// come and again base64-encoded (so that the JSON reading is reached by most
// inputs, not only by valid base64). The line for the log must stay
// printable whatever the server sent; and base64 that decodes must spell
// its bytes the one way the encoder writes them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth/sasl.h"

namespace {

void Check(std::string_view challenge) {
  oauth::FailureChallenge c = oauth::ReadFailureChallenge(challenge);
  if (c.json && !c.decoded) abort();
  for (char ch : c.Describe())
    if (ch < 0x20 || ch >= 0x7f) abort();
  if (c.Describe().size() > 700) abort();
  std::string bytes;
  if (oauth::UnBase64(challenge, &bytes) && oauth::Base64(bytes) != challenge) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  Check(raw);
  Check(oauth::Base64(raw));
  return 0;
}

// Feeds server bytes to the POP3 collector's pure pieces: reply dispatch in
// every state, STAT parsing, UIDL keys and the remembered-message file
// reader. Message lines go through the shared data-line decoder, which has
// a target of its own.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/pmlfile.h"
#include "mail/pop3proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Every state, the data-line ones and one past the last included.
  const uint32_t state = data[0] % (kPop3StlsSent + 2);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The table answers the same for a line as for the kind the engine's
  // reader gives it.
  if (Pop3Dispatch(state, rest) != Pop3Dispatch(state, dialogue::StatusReplyReader::Classify(rest))) __builtin_trap();
  (void)ParseStatCount(rest);
  if (rest.size() >= 4) (void)UidlKey(rest);

  char path[] = "/tmp/pop3fuzzXXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    if (write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size())) {
      PmlMap ids;
      (void)ReadPmlFile(path, ids);
    }
    close(fd);
    unlink(path);
  }
  return 0;
}

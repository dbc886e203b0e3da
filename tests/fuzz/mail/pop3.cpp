// Feeds server bytes to the POP3 collector's pure pieces: reply dispatch in
// every state, STAT parsing, the line-end converter over pieces of the sizes
// line requests deliver, and the remembered-message file reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mail/pmlfile.h"
#include "mail/pop3proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t state = data[0] % 12;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)Pop3Dispatch(state, rest);
  (void)ParseStatCount(rest);
  if (rest.size() >= 4) (void)UidlKey(rest);

  // Pieces end after CR LF or at 253 bytes, as the 256-byte line requests
  // cut them (so a CR may end one piece and its LF begin the next). What
  // is stored never holds a CR and is never longer than what came.
  Pop3LineConverter conv;
  conv.Reset();
  std::vector<char> piece;
  for (size_t i = 0; i < rest.size();) {
    piece.clear();
    while (i < rest.size() && piece.size() < 253) {
      char c = rest[i++];
      piece.push_back(c);
      if (c == '\n' && piece.size() >= 2 && piece[piece.size() - 2] == '\r') break;
    }
    bool end = false;
    size_t n = conv.Convert(piece.data(), piece.size(), &end);
    if (n > piece.size()) abort();
    if (std::memchr(piece.data(), '\r', n) != nullptr) abort();
    if (end && n != 0) abort();
    if (end) conv.Reset();
  }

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

// Feeds a reply script's bytes through the line reader, then every line
// through the keyword match and each command's field readers and splitters.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/replyscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  // Small inputs fit the pipe buffer; larger ones are cut there.
  size_t n = size < 60000 ? size : 60000;
  if (write(fds[1], data, n) != static_cast<ssize_t>(n)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  replyscript::LineReader reader(fds[0]);
  std::string line;
  bool error = false;
  while (reader.ReadLine(line, error)) {
    // CR, LF and CR LF all end a line: none is ever part of one.
    if (line.find_first_of("\r\n") != std::string::npos) abort();
    size_t pos = 0;
    replyscript::MatchCommand(line, pos);
    if (pos > line.size()) abort();
    for (int i = 0; i < 6; ++i) {
      size_t before = pos;
      std::string field = replyscript::ReadStringField(line, pos);
      if (pos > line.size() || pos < before) abort();
      std::string first, cc;
      bool hasCc = false;
      replyscript::SplitMailRecipients(field, first, cc, hasCc);
      (void)replyscript::SplitAttachRecipients(field);
      (void)replyscript::ReadIntField(line, pos);
      if (pos > line.size()) abort();
    }
    if (error) break;
  }
  close(fds[0]);
  return 0;
}

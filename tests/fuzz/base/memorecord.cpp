// Feeds arbitrary scratchpad bytes to the reader that finds the last
// complete memo record, as start-up does with what a killed run left. What
// it keeps must read back whole, and every record in it must be as long as
// its header says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/memorecord.h"

namespace {

int MemFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("scratchpad", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = MemFile(data, size);
  long end = memo::LastCompleteRecordEnd(fd);
  close(fd);
  if (end < 0 || static_cast<size_t>(end) > size) abort();

  // The kept part is whole records, one after another.
  std::string_view kept(reinterpret_cast<const char*>(data), static_cast<size_t>(end));
  while (!kept.empty()) {
    unsigned long length = 0;
    size_t header = 0;
    if (!memo::ParseHeader(kept, &length, &header)) abort();
    if (kept.size() - header < length) abort();
    kept.remove_prefix(header + length);
  }

  // Cut back to it, the file has nothing more to cut.
  fd = MemFile(data, static_cast<size_t>(end));
  if (memo::LastCompleteRecordEnd(fd) != end) abort();
  close(fd);

  // Header parsing on its own never claims more header than there is text.
  unsigned long length = 0;
  size_t header = 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (memo::ParseHeader(text, &length, &header) && header > text.size()) abort();
  return 0;
}

// Feeds arbitrary bytes, as a received message's file, to the header reader
// start-up uses on what a killed run left, and to the scratchpad journal
// reader. A header is whole, a well-formed start or broken, the same read
// all at once as piece by piece from a file; a whole one says no more than
// the bytes hold and reads back the same once written again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/rxspool.h"

namespace {

int MemFile(std::string_view data) {
  int fd = memfd_create("spool", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  rxspool::Header h;
  rxspool::HeaderScan scan = rxspool::ScanHeader(text, &h);
  if (scan == rxspool::HeaderScan::kWhole) {
    if (h.length > size) abort();
    // Written again, it reads back the same.
    std::string again = rxspool::FormatHeader(h.service, h.recipients);
    rxspool::Header back;
    if (!rxspool::ParseHeader(again, &back) || back.length != again.size() || back.service != h.service ||
        back.recipients != h.recipients)
      abort();
    // Each recipient's mark sits where a filed mark would go.
    if (h.filed.size() != h.recipients.size() || h.markOffsets.size() != h.recipients.size()) abort();
    for (size_t i = 0; i < h.recipients.size(); ++i) {
      if (h.markOffsets[i] >= h.length) abort();
      if (text[h.markOffsets[i]] != (h.filed[i] ? '!' : ':')) abort();
    }
    // Whatever follows it does not change it.
    rxspool::Header h2;
    if (rxspool::ScanHeader(text.substr(0, h.length), &h2) != scan || h2.length != h.length) abort();
  } else if (scan == rxspool::HeaderScan::kPartial) {
    // A well-formed start stays one when cut shorter.
    if (size > 0 && rxspool::ScanHeader(text.substr(0, size - 1), nullptr) != rxspool::HeaderScan::kPartial) abort();
  }

  // From a file: the same verdict.
  int fd = MemFile(text);
  rxspool::Header fromFile;
  rxspool::HeaderRead read = rxspool::ReadHeader(fd, &fromFile);
  close(fd);
  if ((read == rxspool::HeaderRead::kWhole) != (scan == rxspool::HeaderScan::kWhole)) abort();
  if (read == rxspool::HeaderRead::kWhole && (fromFile.length != h.length || fromFile.recipients != h.recipients))
    abort();

  // The journal reader: every entry it gives is one the bytes hold.
  std::string user;
  std::vector<rxspool::JournalEntry> entries;
  if (rxspool::ParseJournal(text, &user, &entries)) {
    std::string rebuilt = rxspool::FormatJournalStart(user);
    for (const rxspool::JournalEntry& e : entries) {
      if (e.offset < 0) abort();
      rebuilt += rxspool::FormatJournalEntry(e.offset, e.source);
    }
    if (rebuilt.size() > size) abort();
  }
  return 0;
}

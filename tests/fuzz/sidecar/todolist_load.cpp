// Feeds arbitrary bytes to the to-do list reader as the contents of
// import.dat; whatever it accepts must write back and read again the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sidecar/internal.h"

using namespace sidecar;

namespace {

// Serves the buffer through a read-style callback: `at` counts the bytes already handed out, and
// once it reaches `size` the callback returns 0, as read() does at end of file.
ParseResult Parse(const uint8_t* data, size_t size, PagedStore& store) {
  size_t at = 0;
  // Odd piece sizes, as a file may arrive in.
  return ParseToDoList(
      [&](uint8_t* buf, size_t n) -> ssize_t {
        size_t k = n < size - at ? n : size - at;
        // With room for at least 97 bytes in each call, a 200-byte input arrives as 97, 97 and 6.
        if (k > 97) k = 97;
        std::memcpy(buf, data + at, k);
        at += k;
        return static_cast<ssize_t>(k);
      },
      store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
  ParseResult r = Parse(data, size, store);
  // Refused input ends the run here; the checks below hold only for a list that was accepted
  // whole.
  if (r != ParseResult::kOk) return 0;
  for (size_t i = 0; i < store.Count(); ++i) {
    const uint8_t* rec = store.Get(i);
    if (!rec) abort();
    std::string path = RecordPath(rec);
    if (path.empty() || path.size() > kPathField) abort();
    // Extracting the path and comparing it in place must agree on where the path field ends.
    if (!RecordPathEquals(rec, path)) abort();
    if (RecordSource(rec).size() > kSourceField || RecordDestination(rec).size() > kDestField) abort();
    (void)RecordType(rec);
  }
  std::string written;
  if (!WriteToDoList(store, [&](const uint8_t* d, size_t n) {
        written.append(reinterpret_cast<const char*>(d), n);
        return true;
      }))
    abort();
  PagedStore again(kRecordSize, kRecordsPerPage, kResidentPages);
  if (Parse(reinterpret_cast<const uint8_t*>(written.data()), written.size(), again) != ParseResult::kOk) abort();
  // Equal counts come first, so that one index is valid in both stores below.
  if (again.Count() != store.Count()) abort();
  for (size_t i = 0; i < store.Count(); ++i) {
    // The explicit length keeps NUL bytes, so whole records are compared, not just their text up
    // to the first NUL.
    std::string a(reinterpret_cast<const char*>(store.Get(i)), kRecordSize);
    std::string b(reinterpret_cast<const char*>(again.Get(i)), kRecordSize);
    if (a != b) abort();
  }
  return 0;
}

// Feeds arbitrary bytes to the scratchpad readers of ingest32 --maildir, as
// each kind of scratchpad. Every entry must lie inside the data, in order
// and without overlap, so filing never reads outside the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/padreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto read : {padreader::ReadMemoRecords, padreader::ReadRnewsBatch, padreader::ReadArticleScratchpad}) {
    std::vector<padreader::Entry> entries;
    bool whole = read(in, entries);
    size_t end = 0;
    for (const auto& e : entries) {
      if (e.offset < end || e.offset > size || e.length > size - e.offset) abort();
      end = e.offset + e.length;
    }
    if (whole && end != size) abort();
    padreader::BatchGroup(in, entries);
  }
  return 0;
}

// The DNS answer parser and the cache it feeds, over arbitrary datagrams.
// The first two bytes are taken as the expected identifier so the fuzzer
// reaches past the identifier check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/dnsmx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDnsDatagramSize) size = kDnsDatagramSize;
  DnsCacheClear();  // each input on its own: merging happens within one answer
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  DnsParseResult r = ParseDnsAnswer(data, static_cast<int>(size), id);
  for (const DnsRecord& rec : r.records) {
    if (rec.owner.size() > kDnsMaxName || rec.target.size() > kDnsMaxName) __builtin_trap();
  }
  DnsAbsorbAnswer(r);
  for (const DnsRecord& rec : r.records) {
    CMxCandidateList list;
    Resolve(rec.owner.c_str(), &list, -1);
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1].preference > list[i].preference) __builtin_trap();
  }
  std::string text;
  for (int pos = 0; pos < static_cast<int>(size); pos += 7) DecodeDnsName(data, static_cast<int>(size), pos, text);
  return 0;
}

// The DNS answer parser and the cache it feeds, over arbitrary datagrams.
// The first two bytes are taken as the expected identifier so the fuzzer
// reaches past the identifier check.
//
// Whatever the bytes: names stay within 255 characters, candidate lists in
// order, and an answer keeps only records that speak for its question's
// name (owned by it) or are addresses of the exchangers its kept MX records
// name; the reply check and the parser agree on the question.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/dnsmx.h"

namespace {

bool Same(std::string a, std::string b) {
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (!b.empty() && b.back() == '.') b.pop_back();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDnsDatagramSize) size = kDnsDatagramSize;
  DnsCacheClear();  // each input on its own: merging happens within one answer
  const int length = static_cast<int>(size);
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  DnsParseResult r = ParseDnsAnswer(data, length, id);

  std::string asked;
  int qn = size >= 12 ? DecodeDnsName(data, length, 12, asked) : -1;
  if (r.error == 0) {
    // Only an answer with its one question is usable at all.
    if (qn < 0 || data[4] != 0 || data[5] != 1) __builtin_trap();
    uint16_t type = 12 + qn + 2 <= length ? static_cast<uint16_t>((data[12 + qn] << 8) | data[12 + qn + 1]) : 0;
    // (A name we ask for is text: one holding a NUL is never ours.)
    bool text = asked.find('\0') == std::string::npos;
    if (text && 12 + qn + 4 <= length && (data[2] & 0x80) && !DnsReplyMatches(data, length, id, asked.c_str(), type) &&
        data[12 + qn + 2] == 0 && data[12 + qn + 3] == 1)
      __builtin_trap();
    for (const DnsRecord& rec : r.records) {
      if (rec.owner.size() > kDnsMaxName || rec.target.size() > kDnsMaxName) __builtin_trap();
      if (Same(rec.owner, asked)) continue;
      bool exchanger = false;
      for (const DnsRecord& mx : r.records)
        exchanger |= mx.type == kDnsTypeMX && Same(mx.owner, asked) && Same(mx.target, rec.owner);
      if (rec.type != kDnsTypeA || !exchanger) __builtin_trap();
    }
  }
  DnsAbsorbAnswer(r);
  for (const DnsRecord& rec : r.records) {
    CMxCandidateList list;
    Resolve(rec.owner.c_str(), &list, -1);
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1].preference > list[i].preference) __builtin_trap();
    DnsCachedExchanges(rec.owner.c_str());
  }
  std::string text;
  for (int pos = 0; pos < length; pos += 7) DecodeDnsName(data, length, pos, text);
  return 0;
}

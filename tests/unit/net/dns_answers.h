// DNS answers built byte by byte for the resolver's tests, the candidate
// list a lookup leaves, and the fixture that keeps the cache of one test
// from the next.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/dnsmx.h"

namespace sktest {

using Bytes = std::vector<uint8_t>;

inline uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Builds DNS answers byte by byte.
struct Answer {
  Bytes b;
  Answer(uint16_t id, uint8_t flagsHigh, uint8_t flagsLow, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    u16(id);
    b.push_back(flagsHigh);
    b.push_back(flagsLow);
    u16(qd);
    u16(an);
    u16(ns);
    u16(ar);
  }
  static Answer Ok(uint16_t id, uint16_t an, uint16_t ar = 0) { return Answer(id, 0x81, 0x80, 1, an, 0, ar); }
  Answer& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Answer& u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    return u16(static_cast<uint16_t>(v));
  }
  Answer& name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      b.push_back(static_cast<uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    b.push_back(0);
    return *this;
  }
  Answer& pointer(int offset) {
    b.push_back(static_cast<uint8_t>(0xC0 | (offset >> 8)));
    b.push_back(static_cast<uint8_t>(offset));
    return *this;
  }
  Answer& question(const std::string& n) {
    name(n);
    u16(15);
    return u16(1);
  }
  Answer& a(const std::string& owner, const char* ip) {
    name(owner);
    u16(1).u16(1).u32(60).u16(4);
    uint32_t v = Ip(ip);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
    return *this;
  }
  Answer& mx(const std::string& owner, uint16_t pref, const std::string& exchange) {
    name(owner);
    Answer tmp(0, 0, 0, 0, 0, 0, 0);
    tmp.b.clear();
    tmp.name(exchange);
    u16(15).u16(1).u32(60).u16(static_cast<uint16_t>(tmp.b.size() + 2)).u16(pref);
    b.insert(b.end(), tmp.b.begin(), tmp.b.end());
    return *this;
  }
  Answer& cname(const std::string& owner, const std::string& target) {
    name(owner);
    Answer tmp(0, 0, 0, 0, 0, 0, 0);
    tmp.b.clear();
    tmp.name(target);
    u16(5).u16(1).u32(60).u16(static_cast<uint16_t>(tmp.b.size()));
    b.insert(b.end(), tmp.b.begin(), tmp.b.end());
    return *this;
  }
};

inline std::string Addr(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The candidate list Resolve makes for name, as host/preference/address.
inline std::vector<std::string> Candidates(const char* name) {
  CMxCandidateList list;
  Resolve(name, &list, -1);
  std::vector<std::string> out;
  for (auto& c : list.Entries()) out.push_back(c.host + "/" + std::to_string(c.preference) + "/" + Addr(c.address));
  return out;
}

// Each test starts and ends with an empty cache.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override { DnsCacheClear(); }
  void TearDown() override { DnsCacheClear(); }
  int Absorb(const Answer& a, uint16_t id = 0x1234) { return DnsAbsorbAnswer(ParseDnsAnswer(a.b.data(), int(a.b.size()), id)); }
};

}  // namespace sktest

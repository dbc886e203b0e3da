#include "net/dnsmx.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "platform/eventloop.h"
#include "platform/wserrors.h"

namespace {

constexpr int kMaxQueryName = kDnsDatagramSize - 16;  // 496
constexpr int kMaxActiveQueries = 2;
constexpr int kMaxPointerJumps = 64;
constexpr int kMaxResolveDepth = 4;
constexpr unsigned kRetryTimer = 1;

bool gNameServerSet = false;
uint32_t gNameServerAddress = 0;
uint16_t gNameServerPort = 53;
unsigned gRetryMs = 3000;

std::vector<DnsRecord>& Cache() {
  static std::vector<DnsRecord> cache;
  return cache;
}
std::vector<CDnsQuerySocket*>& Active() {
  static std::vector<CDnsQuerySocket*> active;
  return active;
}
std::deque<CDnsRequest*>& Waiting() {
  static std::deque<CDnsRequest*> waiting;
  return waiting;
}
int gLookupDepth = 0;

// Names compare without regard to case; "mail.test." is "mail.test".
bool SameName(const std::string& a, const std::string& b) {
  size_t la = a.size(), lb = b.size();
  if (la && a[la - 1] == '.') --la;
  if (lb && b[lb - 1] == '.') --lb;
  return la == lb && strncasecmp(a.c_str(), b.c_str(), la) == 0;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Identifiers come from the kernel's random source: a guessable sequence
// would let a forged answer through the identifier check.
uint16_t RandomIdentifier() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  static std::random_device rd;
  return static_cast<uint16_t>(rd());
}

}  // namespace

// ---------------------------------------------------------------------------
// Bytes

int DnsEncodedNameLength(const char* name) {
  if (!name) return -1;
  std::string s(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return 1;  // the root: the single zero byte
  int total = 1;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    size_t len = (dot == std::string::npos ? s.size() : dot) - start;
    // An empty label would end the name early inside the query.
    if (len == 0 || len > 63) return -1;
    total += 1 + static_cast<int>(len);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return total <= kMaxQueryName ? total : -1;
}

int BuildMxQuery(const char* name, uint16_t id, uint8_t* out, int outSize, uint16_t type) {
  int n = DnsEncodedNameLength(name);
  if (n < 0 || outSize < 16 + n) return -1;
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(id >> 8);
  *p++ = static_cast<uint8_t>(id);
  *p++ = 0x01;  // recursion desired
  *p++ = 0x00;
  const uint16_t counts[4] = {1, 0, 0, 0};
  for (uint16_t c : counts) {
    *p++ = static_cast<uint8_t>(c >> 8);
    *p++ = static_cast<uint8_t>(c);
  }
  std::string s(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  size_t start = 0;
  while (start < s.size()) {
    size_t dot = s.find('.', start);
    size_t end = dot == std::string::npos ? s.size() : dot;
    *p++ = static_cast<uint8_t>(end - start);
    std::memcpy(p, s.data() + start, end - start);
    p += end - start;
    start = end + 1;
  }
  *p++ = 0;
  *p++ = static_cast<uint8_t>(type >> 8);
  *p++ = static_cast<uint8_t>(type);
  *p++ = 0;
  *p++ = 1;  // IN
  return static_cast<int>(p - out);
}

int DecodeDnsName(const uint8_t* data, int length, int pos, std::string& text) {
  text.clear();
  int p = pos;
  int encoded = -1;
  int jumps = 0;
  for (;;) {
    if (p < 0 || p >= length) return -1;
    uint8_t b = data[p];
    if (b == 0) return encoded >= 0 ? encoded : p + 1 - pos;
    if (b >= 64) {
      if ((b & 0xC0) != 0xC0 || p + 1 >= length) return -1;
      int offset = ((b & 0x3F) << 8) | data[p + 1];
      if (offset >= 500) return -1;
      if (encoded < 0) encoded = p + 2 - pos;
      // Pointers that lead round in a circle would never end.
      if (++jumps > kMaxPointerJumps) return -1;
      p = offset;
      continue;
    }
    if (p + 1 + b > length) return -1;
    size_t grown = text.size() + (text.empty() ? 0 : 1) + b;
    if (grown > static_cast<size_t>(kDnsMaxName)) return -1;
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(data + p + 1), b);
    p += 1 + b;
  }
}

DnsParseResult ParseDnsAnswer(const uint8_t* data, int length, uint16_t id) {
  DnsParseResult r;
  if (!data || length < 12) {
    r.error = platform::WSATRY_AGAIN;
    return r;
  }
  uint16_t questions = Get16(data + 4);
  if (Get16(data) != id || questions > 1 || !(data[2] & 0x80)) {
    r.error = platform::WSATRY_AGAIN;
    return r;
  }
  uint16_t answers = Get16(data + 6);
  if ((data[3] & 0x0F) != 0 || answers == 0) {
    r.error = platform::WSANO_DATA;
    r.noData = (data[3] & 0x0F) == 0;
    return r;
  }
  int pos = 12;
  std::string name;
  if (questions == 1) {
    int n = DecodeDnsName(data, length, pos, name);
    if (n < 0) {
      r.error = platform::WSATRY_AGAIN;
      return r;
    }
    pos += n + 4;
  }
  int total = answers + Get16(data + 8) + Get16(data + 10);
  for (int i = 0; i < total; ++i) {
    if (pos >= length) {
      r.stoppedEarly = true;
      break;
    }
    DnsRecord rec;
    int n = DecodeDnsName(data, length, pos, rec.owner);
    if (n < 0 || pos + n + 10 > length) {
      r.stoppedEarly = true;
      break;
    }
    const uint8_t* f = data + pos + n;
    rec.type = Get16(f);
    uint16_t cls = Get16(f + 2);
    int dataLength = Get16(f + 8);
    int dataPos = pos + n + 10;
    if (rec.type > 255 || cls != 1 || dataPos + dataLength > kDnsDatagramSize) {
      r.stoppedEarly = true;
      break;
    }
    pos = dataPos + dataLength;
    if (pos > length) {
      r.stoppedEarly = true;
      break;
    }
    switch (rec.type) {
      case kDnsTypeA:
        if (dataLength != 4) break;  // not an IPv4 address
        std::memcpy(&rec.address, data + dataPos, 4);
        r.records.push_back(std::move(rec));
        break;
      case kDnsTypeNS:
      case kDnsTypeCNAME:
      case kDnsTypePTR:
        if (DecodeDnsName(data, length, dataPos, rec.target) >= 0) r.records.push_back(std::move(rec));
        break;
      case kDnsTypeMX:
        if (dataLength < 3) break;
        rec.preference = Get16(data + dataPos);
        if (DecodeDnsName(data, length, dataPos + 2, rec.target) >= 0) r.records.push_back(std::move(rec));
        break;
      default:
        break;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Cache

bool DnsCacheAdd(const DnsRecord& record) {
  for (DnsRecord& c : Cache()) {
    if (!SameName(c.owner, record.owner)) continue;
    if (record.type == kDnsTypeA) {
      if (c.type == kDnsTypeA && c.address == record.address) return false;
    } else if (record.type == kDnsTypeMX) {
      if (c.type == kDnsTypeMX && SameName(c.target, record.target)) {
        if (record.preference < c.preference) c.preference = record.preference;
        return false;
      }
    } else if (c.type == record.type && SameName(c.target, record.target)) {
      return false;
    }
  }
  Cache().push_back(record);
  return true;
}

void DnsCacheClear() { Cache().clear(); }
size_t DnsCacheSize() { return Cache().size(); }

int DnsAbsorbAnswer(const DnsParseResult& parsed) {
  if (parsed.error) return parsed.error;
  int addresses = 0;
  for (const DnsRecord& r : parsed.records)
    if (DnsCacheAdd(r) && r.type == kDnsTypeA) ++addresses;
  if (parsed.stoppedEarly && addresses == 0) return platform::WSATRY_AGAIN;
  return 0;
}

void CMxCandidateList::Add(const std::string& host, int preference, uint32_t address) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->address != address) continue;
    if (it->preference == preference) return;
    entries_.erase(it);
    break;
  }
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const CMxCandidate& c) { return c.preference > preference; });
  entries_.insert(at, CMxCandidate{host, preference, address});
}

int Resolve(const char* name, CMxCandidateList* list, int preference) {
  if (!name) return 0;
  const std::string key(name);
  int count = 0;
  ++gLookupDepth;
  // Recursion never adds to the cache, so indexing stays valid.
  const std::vector<DnsRecord>& cache = Cache();
  for (size_t i = 0; i < cache.size(); ++i) {
    const DnsRecord& r = cache[i];
    if (!SameName(r.owner, key)) continue;
    switch (r.type) {
      case kDnsTypeA:
        ++count;
        if (list) list->Add(r.owner, preference, r.address);
        break;
      case kDnsTypeCNAME:
      case kDnsTypePTR:
        if (gLookupDepth < kMaxResolveDepth) count += Resolve(r.target.c_str(), list, preference);
        break;
      case kDnsTypeMX:
        if (preference == -1 && gLookupDepth < kMaxResolveDepth)
          count += Resolve(r.target.c_str(), list, r.preference);
        break;
      default:
        break;
    }
  }
  --gLookupDepth;
  return count;
}

std::vector<std::string> DnsCachedExchanges(const char* name) {
  std::vector<std::string> exchanges;
  if (!name) return exchanges;
  for (const DnsRecord& r : Cache())
    if (r.type == kDnsTypeMX && SameName(r.owner, name)) exchanges.push_back(r.target);
  return exchanges;
}

bool SetNameServer(const char* address) {
  if (!address) return false;
  std::string text(address);
  uint16_t port = 53;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    long p = std::strtol(digits.c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    text.resize(colon);
  }
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  gNameServerAddress = a.s_addr;
  gNameServerPort = port;
  gNameServerSet = true;
  return true;
}

void SetDnsRetryInterval(unsigned ms) { gRetryMs = ms ? ms : 1; }

// ---------------------------------------------------------------------------
// Requests

CDnsRequest::~CDnsRequest() { CDnsQuerySocket::Forget(this); }

void CDnsRequest::StartLookup(const char* name, uint16_t type) {
  if (pending_) return;  // one lookup at a time per request
  if (name) {
    name_ = name;
    hasName_ = true;
  }
  type_ = type;
  noData_ = false;
  if (!hasName_) {
    OnLookupComplete(platform::WSAEFAULT);
    return;
  }
  // Names that cannot be put into a query are refused before any is built.
  if (DnsEncodedNameLength(name_.c_str()) < 0) {
    OnLookupComplete(platform::WSATRY_AGAIN);
    return;
  }
  if (Resolve(name_.c_str(), nullptr, -1) > 0) {
    OnLookupComplete(0);
    return;
  }
  pending_ = true;
  CDnsQuerySocket::StartQuery(this);
}

void CDnsRequest::Complete(int error) {
  pending_ = false;
  query_ = nullptr;
  OnLookupComplete(error);
}

// ---------------------------------------------------------------------------
// Query sockets

CDnsQuerySocket::CDnsQuerySocket(CDnsRequest* request) : request_(request) {}

CDnsQuerySocket::~CDnsQuerySocket() {
  Loop().KillTimers(this);
  auto& a = Active();
  a.erase(std::remove(a.begin(), a.end(), this), a.end());
}

size_t CDnsQuerySocket::ActiveCount() { return Active().size(); }
size_t CDnsQuerySocket::WaitingCount() { return Waiting().size(); }

void CDnsQuerySocket::Forget(CDnsRequest* request) {
  auto& w = Waiting();
  w.erase(std::remove(w.begin(), w.end(), request), w.end());
  for (CDnsQuerySocket* q : Active())
    if (q->request_ == request) q->request_ = nullptr;
}

void CDnsQuerySocket::StartQuery(CDnsRequest* request) {
  if (Active().size() >= static_cast<size_t>(kMaxActiveQueries)) {
    Waiting().push_back(request);
    return;
  }
  CDnsQuerySocket* q = new (std::nothrow) CDnsQuerySocket(request);
  if (!q) {
    request->Complete(platform::WSAENOBUFS);
    return;
  }
  Active().push_back(q);
  request->query_ = q;
  q->Begin();  // may finish (and delete q) at once
}

bool CDnsQuerySocket::Begin() {
  if (!gNameServerSet) {
    Finish(platform::WSAEDESTADDRREQ);
    return false;
  }
  id_ = RandomIdentifier();
  queryLength_ = BuildMxQuery(request_->Name().c_str(), id_, datagram_, sizeof datagram_, request_->Type());
  if (queryLength_ < 0) {
    Finish(platform::WSATRY_AGAIN);
    return false;
  }
  if (!Create(SOCK_DGRAM) || !Bind(htonl(INADDR_ANY), 0)) {
    Finish(platform::WSAGetLastError());
    return false;
  }
  // No answer within the interval: ask once more, then give up.
  Loop().SetTimer(this, kRetryTimer, gRetryMs, [this]() { OnTimer(); });
  SendQuery();
  return true;
}

void CDnsQuerySocket::SendQuery() {
  int n = SendTo(datagram_, queryLength_, gNameServerAddress, gNameServerPort);
  if (n == queryLength_) {
    sent_ = true;
    return;  // the read notification brings the answer
  }
  if (n < 0) {
    int e = platform::WSAGetLastError();
    if (e == platform::WSAEWOULDBLOCK) return;  // repeated on the write notification
    Finish(e);
    return;
  }
  Finish(platform::WSAENOBUFS);
}

void CDnsQuerySocket::OnSend(int error) {
  if (finished_ || sent_) return;
  if (error) {
    Finish(error);
    return;
  }
  SendQuery();
}

void CDnsQuerySocket::OnTimer() {
  if (finished_) return;
  if (++silences_ >= 2) {
    Finish(platform::WSATRY_AGAIN);
    return;
  }
  sent_ = false;
  SendQuery();
}

void CDnsQuerySocket::OnReceive(int error) {
  if (finished_) return;
  if (error) {
    Finish(error);
    return;
  }
  uint8_t answer[kDnsDatagramSize];
  uint32_t from = 0;
  uint16_t port = 0;
  int n = ReceiveFrom(answer, sizeof answer, &from, &port);
  if (n < 0) {
    int e = platform::WSAGetLastError();
    if (e != platform::WSAEWOULDBLOCK) Finish(e);
    return;
  }
  // Only the name server we asked may answer.
  if (from != gNameServerAddress || port != gNameServerPort) return;
  DnsParseResult parsed = ParseDnsAnswer(answer, n, id_);
  if (request_) request_->noData_ = parsed.noData;
  Finish(DnsAbsorbAnswer(parsed));
}

void CDnsQuerySocket::Finish(int error) {
  if (finished_) return;
  finished_ = true;
  Loop().KillTimers(this);
  Close();
  CDnsRequest* request = request_;
  request_ = nullptr;
  if (request) request->Complete(error);
  delete this;
  // Our place is free: the oldest waiting request goes next.
  while (!Waiting().empty() && Active().size() < static_cast<size_t>(kMaxActiveQueries)) {
    CDnsRequest* next = Waiting().front();
    Waiting().pop_front();
    StartQuery(next);
  }
}

#include "net/dnsmx.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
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
// While Resolve follows an MX record: the domain it belongs to, whose
// answer may have brought its exchangers' addresses.
const std::string* gVouching = nullptr;

// Names compare without regard to case; "mail.test." is "mail.test".
bool SameName(const std::string& a, const std::string& b) {
  size_t la = a.size(), lb = b.size();
  if (la && a[la - 1] == '.') --la;
  if (lb && b[lb - 1] == '.') --lb;
  if (la != lb) return false;
  // Byte by byte: a label may hold a NUL, which must not end the comparison.
  for (size_t i = 0; i < la; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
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

// The records of an answer that speak for the name asked: those owned by the
// name or by a name on its chain of aliases, and the addresses of the
// exchanges named by the MX records among them. The chain is followed
// through the answer's own CNAME records, whatever order they come in; a
// circle of aliases ends when no new name joins.
//
// What the chain says is kept as said of the name asked (its links beyond
// the first are dropped): the cache is shared by every later lookup, and an
// answer for one name that aliases it to another must not leave records
// behind for that other name, which was never asked about.
void KeepWhatSpeaksFor(const std::string& asked, std::vector<DnsRecord>& all, std::vector<DnsRecord>& kept) {
  std::vector<std::string> chain{asked};
  auto onChain = [&chain](const std::string& n) {
    return std::any_of(chain.begin(), chain.end(), [&n](const std::string& c) { return SameName(c, n); });
  };
  for (bool grown = true; grown;) {
    grown = false;
    for (const DnsRecord& rec : all) {
      if (rec.type == kDnsTypeCNAME && onChain(rec.owner) && !onChain(rec.target)) {
        chain.push_back(rec.target);
        grown = true;
      }
    }
  }
  std::vector<std::string> exchanges;
  for (const DnsRecord& rec : all)
    if (rec.type == kDnsTypeMX && onChain(rec.owner)) exchanges.push_back(rec.target);
  auto isExchange = [&exchanges](const std::string& n) {
    return std::any_of(exchanges.begin(), exchanges.end(), [&n](const std::string& e) { return SameName(e, n); });
  };
  for (DnsRecord& rec : all) {
    if (onChain(rec.owner)) {
      if (!SameName(rec.owner, asked)) {
        if (rec.type == kDnsTypeCNAME) continue;
        rec.owner = asked;
      }
      kept.push_back(std::move(rec));
    } else if (rec.type == kDnsTypeA && isExchange(rec.owner)) {
      rec.source = asked;
      kept.push_back(std::move(rec));
    }
  }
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

bool DnsReplyMatches(const uint8_t* data, int length, uint16_t id, const char* name, uint16_t type) {
  if (!data || !name || length < 12) return false;
  if (Get16(data) != id || !(data[2] & 0x80) || Get16(data + 4) != 1) return false;
  std::string asked;
  int n = DecodeDnsName(data, length, 12, asked);
  if (n < 0 || 12 + n + 4 > length) return false;
  const uint8_t* f = data + 12 + n;
  return SameName(asked, name) && Get16(f) == type && Get16(f + 2) == 1;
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
  // Without its question an answer cannot say whom it speaks for.
  if (questions != 1) {
    r.error = platform::WSATRY_AGAIN;
    return r;
  }
  int pos = 12;
  std::string asked;
  int qn = DecodeDnsName(data, length, pos, asked);
  if (qn < 0) {
    r.error = platform::WSATRY_AGAIN;
    return r;
  }
  pos += qn + 4;
  std::vector<DnsRecord> all;
  // A server whose answer did not fit the datagram says so (TC) and may cut
  // it anywhere: the whole records before the cut are as good as any, and
  // the end of the data is simply where the answer ends.
  r.truncated = (data[2] & 0x02) != 0;
  auto stop = [&r](bool atTheCut) { r.stoppedEarly = !(atTheCut && r.truncated); };
  int total = answers + Get16(data + 8) + Get16(data + 10);
  for (int i = 0; i < total; ++i) {
    if (pos >= length) {
      stop(true);
      break;
    }
    DnsRecord rec;
    int n = DecodeDnsName(data, length, pos, rec.owner);
    if (n < 0 || pos + n + 10 > length) {
      stop(n >= 0);
      break;
    }
    const uint8_t* f = data + pos + n;
    rec.type = Get16(f);
    uint16_t cls = Get16(f + 2);
    int dataLength = Get16(f + 8);
    int dataPos = pos + n + 10;
    if (rec.type > 255 || cls != 1 || dataPos + dataLength > kDnsDatagramSize) {
      stop(rec.type <= 255 && cls == 1 && dataPos + dataLength > length);
      break;
    }
    pos = dataPos + dataLength;
    if (pos > length) {
      stop(true);
      break;
    }
    switch (rec.type) {
      case kDnsTypeA:
        if (dataLength != 4) break;  // not an IPv4 address
        std::memcpy(&rec.address, data + dataPos, 4);
        all.push_back(std::move(rec));
        break;
      case kDnsTypeNS:
      case kDnsTypeCNAME:
      case kDnsTypePTR:
        if (DecodeDnsName(data, length, dataPos, rec.target) >= 0) all.push_back(std::move(rec));
        break;
      case kDnsTypeMX:
        if (dataLength < 3) break;
        rec.preference = Get16(data + dataPos);
        if (DecodeDnsName(data, length, dataPos + 2, rec.target) >= 0) all.push_back(std::move(rec));
        break;
      default:
        break;
    }
  }
  KeepWhatSpeaksFor(asked, all, r.records);
  return r;
}

// ---------------------------------------------------------------------------
// Cache

bool DnsCacheAdd(const DnsRecord& record) {
  for (DnsRecord& c : Cache()) {
    if (!SameName(c.owner, record.owner)) continue;
    if (record.type == kDnsTypeA) {
      if (c.type != kDnsTypeA || c.address != record.address) continue;
      // The same address: an answer for the name itself makes it the
      // name's own; one vouched for by another domain adds that domain.
      if (c.source.empty()) return false;
      if (record.source.empty()) {
        c.source.clear();
        return false;
      }
      if (SameName(c.source, record.source)) return false;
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
  const std::string* vouching = gVouching;
  if (gLookupDepth == 0) gVouching = nullptr;
  ++gLookupDepth;
  // Recursion never adds to the cache, so indexing stays valid.
  const std::vector<DnsRecord>& cache = Cache();
  for (size_t i = 0; i < cache.size(); ++i) {
    const DnsRecord& r = cache[i];
    if (!SameName(r.owner, key)) continue;
    switch (r.type) {
      case kDnsTypeA:
        // An exchanger's address that came with another domain's answer
        // serves that domain's mail only (or a name asked for itself).
        if (!r.source.empty() && gLookupDepth > 1 && !(gVouching && SameName(r.source, *gVouching))) break;
        ++count;
        if (list) list->Add(r.owner, preference, r.address);
        break;
      case kDnsTypeCNAME:
      case kDnsTypePTR:
        if (gLookupDepth < kMaxResolveDepth) count += Resolve(r.target.c_str(), list, preference);
        break;
      case kDnsTypeMX:
        if (preference == -1 && gLookupDepth < kMaxResolveDepth) {
          const std::string* outer = gVouching;
          gVouching = &r.owner;
          count += Resolve(r.target.c_str(), list, r.preference);
          gVouching = outer;
        }
        break;
      default:
        break;
    }
  }
  --gLookupDepth;
  gVouching = vouching;
  return count;
}

namespace {

void CollectExchanges(const std::string& name, int depth, std::vector<const DnsRecord*>& found) {
  for (const DnsRecord& r : Cache()) {
    if (!SameName(r.owner, name)) continue;
    if (r.type == kDnsTypeMX)
      found.push_back(&r);
    else if ((r.type == kDnsTypeCNAME || r.type == kDnsTypePTR) && depth + 1 < kMaxResolveDepth)
      CollectExchanges(r.target, depth + 1, found);
  }
}

}  // namespace

std::vector<std::string> DnsCachedExchanges(const char* name) {
  std::vector<std::string> exchanges;
  if (!name) return exchanges;
  std::vector<const DnsRecord*> found;
  CollectExchanges(name, 0, found);
  std::stable_sort(found.begin(), found.end(),
                   [](const DnsRecord* a, const DnsRecord* b) { return a->preference < b->preference; });
  for (const DnsRecord* r : found) exchanges.push_back(r->target);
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
  // The cache answers an MX lookup by whatever leads to an address; the
  // address of an exchange is asked for unless the name's own answer is in
  // already (one that came with another domain's exchangers does not serve
  // the domain that asks now).
  bool cached = false;
  if (type_ == kDnsTypeMX) {
    cached = Resolve(name_.c_str(), nullptr, -1) > 0;
  } else {
    for (const DnsRecord& r : Cache())
      cached |= r.type == type_ && r.source.empty() && SameName(r.owner, name_);
  }
  if (cached) {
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
  Loop().SetTimer(this, kRetryTimer, request_->QueryRetryInterval(), [this]() { OnTimer(); });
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
  // Only the name server we asked may answer, and only to what we asked:
  // a datagram from elsewhere, or with another identifier or question, is
  // not the reply (it may be a forgery racing the real one), and the query
  // goes on waiting for its reply until its time-out.
  if (from != gNameServerAddress || port != gNameServerPort) return;
  if (!request_) {
    Finish(0);  // nobody waits for it any more
    return;
  }
  if (!DnsReplyMatches(answer, n, id_, request_->Name().c_str(), request_->Type())) return;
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

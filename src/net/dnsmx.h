// The mail-exchanger resolver: a small DNS client of our own. One MX query
// over UDP to the configured name server per lookup (at most two at a time,
// the rest wait their turn), every record of every answer kept in a
// process-wide cache, and from that cache the candidate addresses of a mail
// domain in order of preference.
//
// The byte-level pieces (query building, name decoding, answer parsing) are
// pure functions over bytes so they can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/asyncsocket.h"

// Record types the resolver keeps.
enum : uint16_t { kDnsTypeA = 1, kDnsTypeNS = 2, kDnsTypeCNAME = 5, kDnsTypePTR = 12, kDnsTypeMX = 15 };

constexpr int kDnsDatagramSize = 512;
constexpr int kDnsMaxName = 255;

struct DnsRecord {
  uint16_t type = 0;
  std::string owner;
  uint32_t address = 0;     // A: IPv4 address, network order
  uint16_t preference = 0;  // MX
  std::string target;       // NS, CNAME, PTR: host name; MX: exchange
  // A: the domain whose answer brought it, when that is not the address's
  // own name (an exchanger's address from the additional section). Such an
  // address serves that domain's mail, and a lookup of the name itself;
  // the mail of other domains naming the same exchanger waits for an
  // answer that speaks for it. Empty: the name's own record.
  std::string source;
};

// Checks that name can be asked for: labels of 1 to 63 characters (one
// trailing dot allowed, the empty name is the root) and an encoded form that
// fits a query datagram. Returns the encoded length, or -1.
int DnsEncodedNameLength(const char* name);

// Writes the MX query for name with the given identifier into out (or the
// query of another type: A for an exchange named without its address);
// returns its length (16 + encoded name), or -1 when the name is refused.
int BuildMxQuery(const char* name, uint16_t id, uint8_t* out, int outSize, uint16_t type = kDnsTypeMX);

// Decodes the name at pos of a datagram of length bytes into text. Returns
// the name's encoded length at pos (up to and including its zero byte or its
// first pointer), or -1 when the name is malformed: a bad length byte, a
// pointer to offset 500 or beyond, a pointer loop, more than 255
// characters, or bytes past the end of the data.
int DecodeDnsName(const uint8_t* data, int length, int pos, std::string& text);

// Whether a datagram is the reply to the query sent: a response carrying the
// query's identifier and exactly its one question (the name without regard
// to case, the type, class IN). Anyone on the path can send a datagram to
// our port; what fails this is not a reply at all, and the query goes on
// waiting for the real one.
bool DnsReplyMatches(const uint8_t* data, int length, uint16_t id, const char* name, uint16_t type);

// The result of parsing an answer.
struct DnsParseResult {
  int error = 0;             // 11002 or 11004 when the answer is unusable as a whole
  bool noData = false;       // 11004 for a name that exists without records of the type asked for
  bool stoppedEarly = false;  // a record could not be parsed or ran past the data
  bool truncated = false;     // the server cut the answer to fit (TC): its end is no fault
  std::vector<DnsRecord> records;  // the records taken, in answer order
};

// Parses an answer to the query with identifier id. An answer speaks only
// for the name it was asked about: of its records (whatever their section)
// only those are taken whose owner is the question's name or lies on that
// name's chain of aliases, and the address records of the exchanges its
// taken MX records name. Anything else it carries (records of other
// domains, stray addresses) is left out, so no answer can plant records
// for a name nobody asked about. An answer without exactly one question
// cannot say whom it speaks for, and is unusable (11002).
DnsParseResult ParseDnsAnswer(const uint8_t* data, int length, uint16_t id);

// The record cache. Add returns true when the record was new (an MX record
// that only lowers a cached preference counts as not new).
bool DnsCacheAdd(const DnsRecord& record);
void DnsCacheClear();
size_t DnsCacheSize();
// The completion code of an answer once its records are in the cache.
int DnsAbsorbAnswer(const DnsParseResult& parsed);

// One candidate address for a mail domain.
struct CMxCandidate {
  std::string host;
  int preference;  // -1: an address of the name itself, no preference
  uint32_t address;
};

// Candidates in ascending order of preference; equal preferences keep the
// order they were added in.
class CMxCandidateList {
 public:
  void Add(const std::string& host, int preference, uint32_t address);
  const std::vector<CMxCandidate>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const CMxCandidate& operator[](size_t i) const { return entries_[i]; }
  void clear() { entries_.clear(); }

 private:
  std::vector<CMxCandidate> entries_;
};

// Counts (and adds to list when given) the addresses the cache gives for
// name; the top-level call passes preference -1.
int Resolve(const char* name, CMxCandidateList* list, int preference);
// The exchanges the cache holds MX records of name for, following name's
// aliases as Resolve does: in ascending order of preference, equal ones in
// cache order.
std::vector<std::string> DnsCachedExchanges(const char* name);

// The name server: a dotted IPv4 address, optionally followed by ":port"
// (53 when absent). False when the text is not such an address.
bool SetNameServer(const char* address);
// How long a query waits for its answer, unless its request is told
// otherwise, before it is sent once more, and again before it gives up.
constexpr unsigned kDnsRetryMs = 3000;

class CDnsQuerySocket;

class CDnsRequest {
 public:
  CDnsRequest() = default;
  virtual ~CDnsRequest();
  CDnsRequest(const CDnsRequest&) = delete;
  CDnsRequest& operator=(const CDnsRequest&) = delete;

  // Looks up name (or the name given before). OnLookupComplete is called
  // exactly once per lookup, possibly before this returns, with 0 or: 10014
  // no name at all; 11002 a name that cannot be asked for, an unusable
  // answer, or no answer after the query was sent twice; 11004 no records
  // or an error response; 10039 no name server set; 10055 a partial send;
  // or the error of a failed send or receive. A request already waiting
  // for its answer ignores a second start.
  void StartLookup(const char* name = nullptr, uint16_t type = kDnsTypeMX);
  virtual void OnLookupComplete(int error) = 0;
  const std::string& Name() const { return name_; }
  uint16_t Type() const { return type_; }
  // The last lookup ended with 11004 because the name exists but has no
  // record of the type asked for (NODATA), not because it does not exist.
  bool NoData() const { return noData_; }
  bool Pending() const { return pending_; }
  // How long each query of this request waits for its answer before it is
  // sent once more, and again before the lookup gives up with 11002 (0
  // counts as 1). Taken when a query is sent, so it is the request's own:
  // no other request's lookups see it.
  void SetQueryRetryInterval(unsigned ms) { retryMs_ = ms ? ms : 1; }
  unsigned QueryRetryInterval() const { return retryMs_; }

 private:
  friend class CDnsQuerySocket;
  void Complete(int error);

  std::string name_;
  uint16_t type_ = kDnsTypeMX;
  bool noData_ = false;
  bool hasName_ = false;
  bool pending_ = false;
  unsigned retryMs_ = kDnsRetryMs;
  CDnsQuerySocket* query_ = nullptr;
};

class CDnsQuerySocket : public platform::AsyncSocket {
 public:
  explicit CDnsQuerySocket(CDnsRequest* request);
  ~CDnsQuerySocket() override;

  // Starts a query for the request (or for the oldest waiting one).
  static void StartQuery(CDnsRequest* request);
  static size_t ActiveCount();
  static size_t WaitingCount();
  // Forgets a request that is being destroyed.
  static void Forget(CDnsRequest* request);

  void OnSend(int error) override;
  void OnReceive(int error) override;
  uint16_t Identifier() const { return id_; }

 private:
  bool Begin();
  void SendQuery();
  void Finish(int error);
  void OnTimer();

  CDnsRequest* request_;
  uint8_t datagram_[kDnsDatagramSize] = {};
  int queryLength_ = 0;
  uint16_t id_ = 0;
  int silences_ = 0;
  bool sent_ = false;
  bool finished_ = false;
};

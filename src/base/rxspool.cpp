#include "base/rxspool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileutil.h"

namespace rxspool {
namespace {

constexpr std::string_view kMagic = "#skylark-rx ";

void AppendCounted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out.append(text);
  out += '\n';
}

// Reads "<n>:<n bytes>\n" at the front of data; with filed, a "!" in place
// of the colon is taken too, and said.
HeaderScan TakeCounted(std::string_view& data, std::string* out, bool* filed = nullptr) {
  size_t n = 0;
  size_t i = 0;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
    if (i >= 9) return HeaderScan::kMalformed;
    n = n * 10 + static_cast<size_t>(data[i] - '0');
    ++i;
  }
  if (i == data.size()) return HeaderScan::kPartial;
  if (i == 0 || (data[i] != ':' && (!filed || data[i] != '!'))) return HeaderScan::kMalformed;
  if (filed) *filed = data[i] == '!';
  if (data.size() - (i + 1) < n + 1) return HeaderScan::kPartial;
  data.remove_prefix(i + 1);
  if (data[n] != '\n') return HeaderScan::kMalformed;
  out->assign(data.substr(0, n));
  data.remove_prefix(n + 1);
  return HeaderScan::kWhole;
}

// A header this long is no header this program wrote: a hundred thousand
// recipients of the longest address still fit.
constexpr size_t kHeaderLimit = 64u << 20;

}  // namespace

std::string FormatHeader(const std::string& service, const std::vector<std::string>& recipients) {
  std::string out(kMagic);
  out += kUnfinished;
  out += ' ';
  AppendCounted(out, service);
  for (const std::string& r : recipients) AppendCounted(out, r);
  out += '\n';
  return out;
}

bool ParseHeader(std::string_view data, Header* header) {
  return ScanHeader(data, header) == HeaderScan::kWhole;
}

HeaderScan ScanHeader(std::string_view data, Header* header) {
  const size_t total = data.size();
  const std::string_view text = data;
  const size_t prefix = std::min(data.size(), kMagic.size());
  if (data.substr(0, prefix) != kMagic.substr(0, prefix)) return HeaderScan::kMalformed;
  if (data.size() < kMagic.size() + 2) return HeaderScan::kPartial;
  data.remove_prefix(kMagic.size());
  char state = data[0];
  if ((state != kUnfinished && state != kAccepted && state != kDelivered) || data[1] != ' ')
    return HeaderScan::kMalformed;
  data.remove_prefix(2);
  Header h;
  h.state = state;
  if (HeaderScan r = TakeCounted(data, &h.service); r != HeaderScan::kWhole) return r;
  for (;;) {
    if (data.empty()) return HeaderScan::kPartial;
    if (data[0] == '\n') {
      data.remove_prefix(1);
      break;
    }
    std::string r;
    bool filed = false;
    size_t at = total - data.size();
    if (HeaderScan got = TakeCounted(data, &r, &filed); got != HeaderScan::kWhole) return got;
    h.recipients.push_back(std::move(r));
    h.filed.push_back(filed);
    // The mark's place: after the count's digits.
    size_t digits = 0;
    while (text[at + digits] >= '0' && text[at + digits] <= '9') ++digits;
    h.markOffsets.push_back(at + digits);
  }
  h.length = total - data.size();
  if (header) *header = std::move(h);
  return HeaderScan::kWhole;
}

HeaderRead ReadHeader(int fd, Header* header) {
  std::string head;
  size_t want = kHeaderPiece;
  for (;;) {
    // Each look reads as much again as there is: a long header is
    // scanned a few times, not once per piece.
    const size_t had = head.size();
    head.resize(had + want);
    ssize_t got = platform::ReadFull(fd, head.data() + had, want, static_cast<off_t>(had));
    if (got < 0) return HeaderRead::kReadError;
    head.resize(had + static_cast<size_t>(got));
    switch (ScanHeader(head, header)) {
      case HeaderScan::kWhole:
        return HeaderRead::kWhole;
      case HeaderScan::kMalformed:
        return head.size() < kMagic.size() || head.compare(0, kMagic.size(), kMagic) != 0 ? HeaderRead::kNotOurs
                                                                                          : HeaderRead::kMalformed;
      case HeaderScan::kPartial:
        break;
    }
    // The file ended inside its header.
    if (static_cast<size_t>(got) < want) {
      return head.size() < kMagic.size() ? HeaderRead::kNotOurs : HeaderRead::kMalformed;
    }
    if (head.size() >= kHeaderLimit) return HeaderRead::kMalformed;
    want = std::min(head.size(), kHeaderLimit - head.size());
  }
}

bool SetState(int fd, char state) { return ::pwrite(fd, &state, 1, kStateOffset) == 1; }

bool MarkFiled(int fd, const Header& header, size_t i) {
  if (i >= header.markOffsets.size()) return false;
  const char mark = '!';
  return ::pwrite(fd, &mark, 1, static_cast<off_t>(header.markOffsets[i])) == 1;
}

void MarkDelivered(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char head[kStateOffset + 1];
  ssize_t got = platform::ReadFull(fd, head, sizeof head, 0);
  if (got == static_cast<ssize_t>(sizeof head) && std::string_view(head, kMagic.size()) == kMagic)
    (void)SetState(fd, kDelivered);
  ::close(fd);
}

std::string JournalPath(const std::string& scratchpad) { return scratchpad + ".sources"; }

std::string FormatJournalStart(const std::string& user) {
  std::string out = user;
  out += '\0';
  return out;
}

std::string FormatJournalEntry(long offset, const std::string& source) {
  std::string out = std::to_string(offset);
  out += '\0';
  out += source;
  out += '\0';
  return out;
}

bool ParseJournal(std::string_view data, std::string* user, std::vector<JournalEntry>* entries) {
  size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return false;
  if (user) user->assign(data.substr(0, nul));
  data.remove_prefix(nul + 1);
  std::vector<JournalEntry> out;
  for (;;) {
    size_t end = data.find('\0');
    if (end == std::string_view::npos) break;
    std::string_view number = data.substr(0, end);
    if (number.empty() || number.size() > 18) return false;
    long offset = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
      offset = offset * 10 + (c - '0');
    }
    size_t pathEnd = data.find('\0', end + 1);
    // Cut off while it was written: its record never began.
    if (pathEnd == std::string_view::npos) break;
    out.push_back({offset, std::string(data.substr(end + 1, pathEnd - end - 1))});
    data.remove_prefix(pathEnd + 1);
  }
  if (entries) *entries = std::move(out);
  return true;
}

bool TrimJournal(const std::string& scratchpad, long end) {
  const std::string path = JournalPath(scratchpad);
  std::string data;
  if (!platform::ReadRegularFile(path, data)) return errno == ENOENT;
  std::string user;
  std::vector<JournalEntry> entries;
  bool ok = ParseJournal(data, &user, &entries);
  if (ok) {
    std::string kept = FormatJournalStart(user);
    for (const JournalEntry& e : entries)
      if (e.offset < end) kept += FormatJournalEntry(e.offset, e.source);
    // In place: cut to what stays, which is a beginning of what is there.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && data.compare(0, kept.size(), kept) == 0 && ::ftruncate(fd, static_cast<off_t>(kept.size())) == 0;
    if (fd >= 0) ::close(fd);
  }
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace rxspool

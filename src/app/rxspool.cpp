#include "app/rxspool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "app/Internet.h"
#include "app/parselst.h"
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

// Reads "<n>:<n bytes>\n" at the front of data.
bool TakeCounted(std::string_view& data, std::string* out) {
  size_t n = 0;
  size_t i = 0;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
    if (i >= 9) return false;
    n = n * 10 + static_cast<size_t>(data[i] - '0');
    ++i;
  }
  if (i == 0 || i >= data.size() || data[i] != ':') return false;
  data.remove_prefix(i + 1);
  if (data.size() < n + 1 || data[n] != '\n') return false;
  out->assign(data.substr(0, n));
  data.remove_prefix(n + 1);
  return true;
}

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
  const size_t total = data.size();
  if (data.size() < kMagic.size() + 2 || data.substr(0, kMagic.size()) != kMagic) return false;
  data.remove_prefix(kMagic.size());
  char state = data[0];
  if ((state != kUnfinished && state != kAccepted && state != kDelivered) || data[1] != ' ') return false;
  data.remove_prefix(2);
  Header h;
  h.state = state;
  if (!TakeCounted(data, &h.service)) return false;
  for (;;) {
    if (data.empty()) return false;
    if (data[0] == '\n') {
      data.remove_prefix(1);
      break;
    }
    std::string r;
    if (!TakeCounted(data, &r)) return false;
    h.recipients.push_back(std::move(r));
  }
  h.length = total - data.size();
  *header = std::move(h);
  return true;
}

bool SetState(int fd, char state) { return ::pwrite(fd, &state, 1, kStateOffset) == 1; }

void MarkDelivered(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char head[kStateOffset + 1];
  ssize_t got = platform::ReadFull(fd, head, sizeof head, 0);
  if (got == static_cast<ssize_t>(sizeof head) && std::string_view(head, kMagic.size()) == kMagic)
    (void)SetState(fd, kDelivered);
  ::close(fd);
}

}  // namespace rxspool

void CInternetApp::RecoverReceivedMessages() {
  for (const std::string& name : platform::ListFilesWithSuffix(spoolDir_, ".dat")) {
    // The receiver's files only: "smtp" and four digits, as it names them.
    if (name.size() != 12 || name.compare(0, 4, "smtp") != 0 || name.compare(8, 4, ".dat") != 0) continue;
    const std::string path = spoolDir_ + name;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    std::string head(std::min<size_t>(static_cast<size_t>(st.st_size), rxspool::kMaxHeader), '\0');
    ssize_t got = platform::ReadFull(fd, head.data(), head.size(), 0);
    rxspool::Header h;
    // Other files of this prefix (the delivery list's scratchpads) have no
    // such header and are left alone.
    if (got < 0 || !rxspool::ParseHeader(std::string_view(head.data(), static_cast<size_t>(got)), &h) ||
        h.service != serviceName_ || h.state == rxspool::kDelivered) {
      ::close(fd);
      continue;
    }
    if (h.state == rxspool::kUnfinished) {
      // Cut off in the middle of its data: never acknowledged, so the
      // sender still has it.
      ::close(fd);
      if (::unlink(path.c_str()) == 0)
        SK_LOGTEXT(kLogInfo, 0, "Removed %s of an interrupted run: an unfinished received message", path.c_str());
      continue;
    }
    ::close(fd);
    try {
      ParseList().Add(std::make_unique<CMemoItem>(path, h.recipients, static_cast<long>(h.length)));
    } catch (const std::bad_alloc&) {
      SK_LOGTEXT(kLogError, 0, "Out of memory !!!");
      return;
    }
    SK_LOGTEXT(kLogInfo, 0, "Recovered %s of an interrupted run: a received message for %zu recipients",
               path.c_str(), h.recipients.size());
  }
}

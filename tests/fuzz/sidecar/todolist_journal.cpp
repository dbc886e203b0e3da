// The to-do list's journal against any state a crash or another program can
// leave: a journal of a rewrite from some list to another is written the
// library's way, and then the list is cut off part way through the rewrite,
// replaced by other bytes, or the journal damaged. The next load must
// finish a cut-off rewrite, leave any other list as it is, and never leave
// a journal behind.
// Input: mode, a 2-byte place, a record count, then the old list's bytes
// and the other bytes (split in the middle).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sidecar/internal.h"

using namespace sidecar;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char t[] = "/tmp/sk_fuzz_journal_XXXXXX";
    if (!mkdtemp(t)) std::abort();
    return std::string(t) + "/";
  }();
  return dir;
}

void Put(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

std::string Get(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int mode = data[0] % 3;
  const size_t place = data[1] | static_cast<size_t>(data[2]) << 8;
  const int records = data[3] % 8;
  const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string oldList = rest.substr(0, rest.size() / 2);
  const std::string other = rest.substr(rest.size() / 2);

  const std::string list = Dir() + "import.dat";
  const std::string journal = list + ".journal";
  Put(list, oldList);
  unlink(journal.c_str());
  {
    PagedStore store(kRecordSize, kRecordsPerPage, kResidentPages);
    uint8_t rec[kRecordSize];
    for (int i = 0; i < records; ++i) {
      if (!MakeRecord(rec, "/r" + std::to_string(i), "S", "u", static_cast<uint32_t>(i))) std::abort();
      if (!store.Append(rec)) std::abort();
    }
    int fd = open(list.c_str(), O_RDWR);
    int jfd = open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || jfd < 0) std::abort();
    JournalHead head;
    if (!WriteJournal(jfd, fd, store, head)) std::abort();
    close(jfd);
    close(fd);
  }
  const std::string written = Get(journal);
  if (written.size() < 40) std::abort();
  uint64_t newSize = 0;
  for (int b = 0; b < 8; ++b) newSize |= static_cast<uint64_t>(static_cast<uint8_t>(written[16 + b])) << (8 * b);
  const std::string newList = written.substr(40, newSize);
  if (newList.size() < oldList.size()) std::abort();  // a rewrite never shortens the file

  std::string expectedA, expectedB;
  if (mode == 0) {
    // Cut off part way: the new bytes up to the cut, the old ones after it.
    const size_t cut = place % (newList.size() + 1);
    Put(list, newList.substr(0, cut) + (cut < oldList.size() ? oldList.substr(cut) : ""));
    expectedA = expectedB = newList;
  } else if (mode == 1) {
    // Another program's list since; unless it happens to be a state the
    // cut-off rewrite could have left, it stays.
    Put(list, other);
    expectedA = other;
    expectedB = newList;
  } else {
    std::string damaged = written;
    damaged[place % damaged.size()] ^= static_cast<char>(1 + (data[3] >> 3));
    Put(journal, damaged);
    expectedA = expectedB = oldList;
  }

  ToDoFile file;
  file.Load(list, false);
  file.Close();
  const std::string after = Get(list);
  if (after != expectedA && after != expectedB) std::abort();
  if (access(journal.c_str(), F_OK) == 0) std::abort();
  return 0;
}

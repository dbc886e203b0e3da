#include "base/memorecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fileutil.h"

namespace memo {
namespace {

constexpr std::string_view kPrefix = "Memo #";
// What a placeholder holds from its "(" on: a zero count, ")" and eleven
// blanks, so that any 32-bit count fits when it is patched in.
constexpr std::string_view kPlaceholderTail = "(0)           \n";
// The width a patch covers: everything after "(" up to the line feed.
constexpr size_t kPatchWidth = kPlaceholderTail.size() - 2;
// No header is longer than this: the prefix, two counts of at most twenty
// digits, the punctuation and the blanks a placeholder leaves. Anything
// longer is not a header, so a file of junk is never read far for one.
constexpr size_t kMaxHeader = 96;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatHeader(int memoNumber, unsigned long length) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "Memo #%d (%lu)\n", memoNumber, length);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FormatPlaceholder(int memoNumber) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "Memo #%d ", memoNumber);
  std::string header(buf, n > 0 ? static_cast<size_t>(n) : 0);
  header += kPlaceholderTail;
  return header;
}

size_t PatchOffset(std::string_view placeholder) {
  size_t p = placeholder.find('(');
  return p == std::string_view::npos ? placeholder.size() : p + 1;
}

std::string FormatPatch(unsigned long length) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lu)", length);
  std::string patch(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (patch.size() < kPatchWidth) patch.append(kPatchWidth - patch.size(), ' ');
  return patch;
}

bool ParseHeader(std::string_view data, unsigned long* length, size_t* headerLength) {
  if (data.size() > kMaxHeader) data = data.substr(0, kMaxHeader);
  if (data.substr(0, kPrefix.size()) != kPrefix) return false;
  size_t i = kPrefix.size();
  size_t digits = 0;
  while (i < data.size() && IsDigit(data[i]) && digits < 20) ++i, ++digits;
  if (digits == 0 || i + 2 > data.size() || data[i] != ' ' || data[i + 1] != '(') return false;
  i += 2;
  unsigned long value = 0;
  digits = 0;
  while (i < data.size() && IsDigit(data[i])) {
    unsigned long d = static_cast<unsigned long>(data[i] - '0');
    if (value > (static_cast<unsigned long>(-1) - d) / 10) return false;  // no length this large
    value = value * 10 + d;
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= data.size() || data[i] != ')') return false;
  ++i;
  while (i < data.size() && data[i] == ' ') ++i;
  if (i >= data.size() || data[i] != '\n') return false;
  if (length) *length = value;
  if (headerLength) *headerLength = i + 1;
  return true;
}

long LastCompleteRecordEnd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const off_t size = st.st_size;
  char buf[kMaxHeader];
  off_t pos = 0;
  while (pos < size) {
    ssize_t n = platform::ReadFull(fd, buf, sizeof buf, pos);
    if (n < 0) return -1;
    std::string_view here(buf, static_cast<size_t>(n));
    unsigned long length = 0;
    size_t headerLength = 0;
    if (!ParseHeader(here, &length, &headerLength)) return static_cast<long>(pos);
    const off_t textStart = pos + static_cast<off_t>(headerLength);
    if (length == 0 && here.substr(0, headerLength).ends_with(kPlaceholderTail)) {
      // A header patched with a length of 0 reads the same as one never
      // patched. Only what follows tells them apart: an empty record is
      // followed by the next header (or nothing), a record cut off by its
      // first text bytes.
      if (textStart == size) return static_cast<long>(size);
      char next[kMaxHeader];
      ssize_t m = platform::ReadFull(fd, next, sizeof next, textStart);
      if (m < 0) return -1;
      if (!ParseHeader(std::string_view(next, static_cast<size_t>(m)), nullptr, nullptr))
        return static_cast<long>(pos);
      pos = textStart;
      continue;
    }
    if (static_cast<unsigned long>(size - textStart) < length) return static_cast<long>(pos);
    pos = textStart + static_cast<off_t>(length);
  }
  return static_cast<long>(pos);
}

}  // namespace memo

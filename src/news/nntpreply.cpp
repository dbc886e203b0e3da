#include "news/nntpreply.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "net/lineproto.h"

namespace {

const char* SkipSpace(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  return p;
}

bool IsBlankByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%ld" field of the code: blanks, a sign, at least one digit. Out of
// range values stop at the limits, as strtol does.
bool ScanLong(const char*& p, long& value) {
  const char* start = SkipSpace(p);
  const char* digits = start + ((*start == '-' || *start == '+') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(start, &end, 10);
  p = end;
  return true;
}

// One article number: blanks, then digits only up to the next blank or the
// end. Leading zeros do not count against the ten places; past them the
// number is read no further, so no count can overflow.
nntp::GroupReply::Fault ScanArticleNumber(const char*& p, long& value) {
  p = SkipSpace(p);
  const char* start = p;
  int significant = 0;
  value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value == 0 && *p == '0') continue;
    if (++significant > 10) continue;
    value = value * 10 + (*p - '0');
  }
  if (p == start || (*p && !IsBlankByte(*p))) return nntp::GroupReply::kBadNumbers;
  return significant > 10 ? nntp::GroupReply::kPastTenDigits : nntp::GroupReply::kNone;
}

}  // namespace

std::string nntp::ReplyText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

bool nntp::ParseGroupReply(std::string_view line, GroupReply& reply) {
  // The line may hold NUL bytes: only what comes before the first counts,
  // as for any scan of a C string.
  std::string text(line.substr(0, line.find('\0')));
  const char* p = text.c_str();
  reply = GroupReply();
  long code = 0;
  if (!ScanLong(p, code)) return false;
  reply.code = static_cast<int>(std::clamp<long>(code, INT32_MIN, INT32_MAX));
  if (reply.code != 211 || p != SkipSpace(text.c_str()) + 3) return false;
  long numbers[3] = {};
  // The worst fault of the three fields counts: a field that is no number
  // at all says more than one that is too long.
  GroupReply::Fault fault = GroupReply::kNone;
  for (long& n : numbers) {
    GroupReply::Fault f = ScanArticleNumber(p, n);
    if (f == GroupReply::kBadNumbers) {
      reply.fault = f;
      return false;
    }
    if (f != GroupReply::kNone) fault = f;
  }
  if (fault != GroupReply::kNone) {
    reply.fault = fault;
    return false;
  }
  // The range runs upwards; an empty group may show last = first - 1.
  if (numbers[2] + 1 < numbers[1]) {
    reply.fault = GroupReply::kBadNumbers;
    return false;
  }
  p = SkipSpace(p);
  const char* name = p;
  while (*p && !IsBlankByte(*p)) ++p;
  size_t length = static_cast<size_t>(p - name);
  // The name must fit the status buffer with its zero.
  if (length == 0 || length >= kStatusBufferSize) {
    reply.fault = GroupReply::kBadName;
    return false;
  }
  reply.count = numbers[0];
  reply.first = numbers[1];
  reply.last = numbers[2];
  reply.group.assign(name, length);
  reply.fault = GroupReply::kNone;
  return true;
}

bool nntp::IsStatusLine(std::string_view line) {
  if (line.size() < 5 || line.substr(line.size() - 2) != "\r\n") return false;
  if (line.find('\0') != std::string_view::npos) return false;
  for (size_t i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return line[3] == ' ' || line.size() == 5;
}

bool nntp::ReplyArticleNumber(std::string_view line, long& number) {
  if (line.size() < 4 || line[3] != ' ') return false;
  size_t p = 4;
  while (p < line.size() && line[p] == ' ') ++p;
  size_t start = p;
  number = 0;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
    if (p - start >= 10) return false;
    number = number * 10 + (line[p] - '0');
    ++p;
  }
  return p > start && (p == line.size() || line[p] == ' ' || line[p] == '\r');
}

int nntp::ReplyClass(std::string_view line) { return lineproto::ClassifyReply(line).Class(); }

dialogue::Reply nntp::ReplyLineReader::Judge(std::string_view line) {
  lineproto::Reply r = lineproto::ClassifyReply(line);
  dialogue::Reply reply;
  reply.code = r.code;
  switch (r.Class()) {
    case 2: reply.kind = dialogue::ReplyKind::Positive; break;
    case 3: reply.kind = dialogue::ReplyKind::Intermediate; break;
    case 4:
    case 5: reply.kind = dialogue::ReplyKind::Negative; break;
    default: reply.kind = dialogue::ReplyKind::Other; break;
  }
  reply.line = line;
  return reply;
}

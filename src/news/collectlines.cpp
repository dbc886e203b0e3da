/*
 * Finds group names, article numbers and message identifiers in text the caller already holds, and
 * builds the lines written back. ParseForumLine returns offsets into its buffer, so a caller can
 * put a new number over the old one. The functions share no state and do no input or output.
 */
#include "news/collectlines.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t kNumberDigits = 10;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

nntp::ForumLine nntp::ParseForumLine(std::string_view buffer) {
  ForumLine line;
  size_t start = 0;
  while (start < buffer.size() && !IsLetter(buffer[start])) ++start;
  if (start == buffer.size()) return line;
  size_t lineEnd = buffer.find_first_of("\r\n", start);
  if (lineEnd == std::string_view::npos) lineEnd = buffer.size();
  line.lineEnd = lineEnd;
  line.kind = ForumLine::kMalformed;
  size_t space = buffer.find(' ', start);
  if (space == std::string_view::npos || space >= lineEnd) return line;
  size_t number = space + 1;
  // The size test comes first, so that both digit tests stay inside the buffer. In "comp.x
  // 0000000042" number is 7 and the last place is 16, so at least 17 bytes are needed.
  if (number + kNumberDigits - 1 >= buffer.size() || !IsDigit(buffer[number]) ||
      !IsDigit(buffer[number + kNumberDigits - 1]))
    return line;
  // The ten places are written back in place: a line end among them would
  // be overwritten, and the next line with it.
  if (buffer.substr(number, kNumberDigits).find_first_of("\r\n") != std::string_view::npos) return line;
  line.kind = ForumLine::kGroup;
  line.group.assign(buffer.substr(start, space - start));
  line.numberOffset = number;
  long value = 0;
  for (size_t i = number; i < number + kNumberDigits && IsDigit(buffer[i]); ++i) value = value * 10 + (buffer[i] - '0');
  line.number = value;
  size_t textEnd = buffer.find_first_of("\r\n", number);
  line.textEnd = textEnd == std::string_view::npos ? buffer.size() : textEnd;
  return line;
}

std::string nntp::RewriteNewsgroups(std::string_view group, std::string_view value) {
  std::string result(group);
  bool found = false;
  std::string others;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string_view entry = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Only the comparison is trimmed; the other entries keep their blanks. Group "b" with "a, b,
    // c" gives "b,a, c".
    if (!found && Trimmed(entry) == group) {
      found = true;
    } else if (!Trimmed(entry).empty()) {
      if (!others.empty()) others += ',';
      others += entry;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (!others.empty()) {
    result += ',';
    result += others;
  }
  return result;
}

std::string nntp::RnewsWholeCountLine(long count) {
  char text[32];
  // With a 64-bit long the longest text is 9 + 20 + 2 characters, which with the closing NUL just
  // fills the 32 bytes.
  std::snprintf(text, sizeof text, "#! rnews %-9ld\r\n", count);
  return text;
}

std::string nntp::RnewsHeaderCountLine(long count) {
  char text[32];
  std::snprintf(text, sizeof text, "#! rnews %ld\r\n", count);
  return text;
}

long nntp::FirstToAsk(long stored, long first, long last, int limit) {
  // With last 500 and limit 100 this gives 401, or 450 when first is 450.
  if (stored == 0) return std::max(last - static_cast<long>(limit) + 1, first);
  return std::max(stored + 1, first);
}

// On success id is a view into line, so it lives no longer than that text; on failure it is left
// as it was.
bool nntp::ReplyMessageId(std::string_view line, std::string_view& id) {
  size_t open = line.find('<');
  if (open == std::string_view::npos) return false;
  size_t close = line.find('>', open + 1);
  if (close == std::string_view::npos) return false;
  id = line.substr(open + 1, close - open - 1);
  return true;
}


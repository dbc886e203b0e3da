#include "base/padreader.h"

#include <algorithm>

#include "base/memorecord.h"
#include "base/textcase.h"

namespace padreader {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most 18 digits (no overflow), else false.
bool Number(std::string_view digits, size_t& value) {
  if (digits.empty() || digits.size() > 18) return false;
  value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// The line at pos without its LF (and a CR before it); next is after it.
bool Line(std::string_view data, size_t pos, std::string_view& line, size_t& next) {
  size_t lf = data.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line = data.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  next = lf + 1;
  return true;
}

}  // namespace

bool ReadMemoRecords(std::string_view data, std::vector<Entry>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    unsigned long length = 0;
    size_t header = 0;
    if (!memo::ParseHeader(data.substr(pos), &length, &header)) return false;
    if (length > data.size() - pos - header) return false;
    out.push_back({pos + header, length, {}});
    pos += header + length;
  }
  return true;
}

bool ReadRnewsBatch(std::string_view data, std::vector<Entry>& out) {
  constexpr std::string_view kCount = "#! rnews ";
  size_t pos = 0;
  while (pos < data.size()) {
    std::string_view line;
    size_t next = 0;
    if (!Line(data, pos, line, next) || line.substr(0, kCount.size()) != kCount) return false;
    std::string_view rest = line.substr(kCount.size());
    // The count of a whole article is padded with blanks to nine places.
    size_t digits = 0;
    while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
    if (rest.find_first_not_of(' ', digits) != std::string_view::npos) return false;
    size_t length = 0;
    if (!Number(rest.substr(0, digits), length) || length > data.size() - next) return false;
    out.push_back({next, length, {}});
    pos = next + length;
  }
  return true;
}

bool ReadArticleScratchpad(std::string_view data, std::vector<Entry>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    std::string_view line;
    size_t next = 0;
    if (!Line(data, pos, line, next) || line != "==========") return false;
    std::string_view summary;
    if (!Line(data, next, summary, next)) return false;
    // "group #n, from sender, len chars, date": the sender may hold
    // anything, so the length is the number before the last " chars, ".
    size_t hash = summary.find(" #");
    size_t chars = summary.rfind(" chars, ");
    if (hash == std::string_view::npos || chars == std::string_view::npos || chars < hash) return false;
    size_t start = chars;
    while (start > 0 && IsDigit(summary[start - 1])) --start;
    size_t length = 0;
    if (!Number(summary.substr(start, chars - start), length)) return false;
    std::string group(summary.substr(0, hash));
    // The summary writes the group with its first "." as "/".
    if (size_t slash = group.find('/'); slash != std::string::npos) group[slash] = '.';
    if (!Line(data, next, line, next)) return false;
    if (line.substr(0, 11) == "Comment to " && !Line(data, next, line, next)) return false;
    if (line != "----------") return false;
    if (length > data.size() - next) return false;
    out.push_back({next, length, std::move(group)});
    pos = next + length;
  }
  return true;
}

std::vector<std::string> NewsgroupsOf(std::string_view article) {
  std::vector<std::string> groups;
  size_t pos = 0;
  while (pos < article.size()) {
    size_t lf = article.find('\n', pos);
    size_t end = lf == std::string_view::npos ? article.size() : lf;
    std::string_view line = article.substr(pos, end - pos);
    if (line.empty() || line == "\r") break;  // the end of the header
    if (StartsWithNoCase(line, "Newsgroups:")) {
      std::string value(line.substr(11));
      // Folded continuation lines belong to the value.
      size_t more = end + 1;
      while (lf != std::string_view::npos && more < article.size() &&
             (article[more] == ' ' || article[more] == '\t')) {
        lf = article.find('\n', more);
        size_t e = lf == std::string_view::npos ? article.size() : lf;
        value += article.substr(more, e - more);
        more = e + 1;
      }
      std::string cur;
      for (char c : value) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r') {
          if (!cur.empty()) groups.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      if (!cur.empty()) groups.push_back(cur);
      return groups;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return groups;
}

std::string BatchGroup(std::string_view data, const std::vector<Entry>& entries) {
  if (entries.empty()) return "";
  std::vector<std::string> candidates = NewsgroupsOf(data.substr(entries[0].offset, entries[0].length));
  if (candidates.empty()) return "";
  std::vector<std::string> common = candidates;
  for (size_t i = 1; i < entries.size() && !common.empty(); ++i) {
    std::vector<std::string> groups = NewsgroupsOf(data.substr(entries[i].offset, entries[i].length));
    common.erase(std::remove_if(common.begin(), common.end(),
                                [&](const std::string& g) {
                                  return std::find(groups.begin(), groups.end(), g) == groups.end();
                                }),
                 common.end());
  }
  return common.empty() ? candidates[0] : common[0];
}

}  // namespace padreader

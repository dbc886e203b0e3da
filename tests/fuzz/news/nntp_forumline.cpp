// Forum-file lines come from the reader's file and Newsgroups values from
// the network: the line reader must never point outside its buffer or call
// something a group that the overwrite in place would damage, and the
// rewrite must keep every other group, in order, with the collected one
// first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "news/nntpgwait.h"

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Entries(std::string_view value) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    out.push_back(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = std::min<size_t>(data[0], input.size());
  // The collector reads at most 255 bytes of the file at a time.
  std::string_view buffer = input.substr(0, std::min<size_t>(split, 255));
  std::string_view value = input.substr(split);

  nntp::ForumLine line = nntp::ParseForumLine(buffer);
  if (line.kind == nntp::ForumLine::kGroup) {
    // The ten digits are overwritten in place: they must be where the
    // reader says, after the name and its one space, inside the buffer.
    Check(!line.group.empty() && IsLetter(line.group[0]));
    Check(line.group.find(' ') == std::string::npos);
    Check(line.numberOffset >= line.group.size() + 1 && line.numberOffset + 10 <= buffer.size());
    Check(buffer.substr(line.numberOffset - 1 - line.group.size(), line.group.size()) == line.group);
    Check(buffer[line.numberOffset - 1] == ' ');
    Check(IsDigit(buffer[line.numberOffset]) && IsDigit(buffer[line.numberOffset + 9]));
    Check(line.number >= 0 && line.number <= 9999999999L);
    // All ten places lie on the line: writing the number back must never
    // reach its line end or the next line.
    Check(line.textEnd >= line.numberOffset + 10 && line.textEnd <= buffer.size());
  }

  // The rewrite, with the group from the line when there is one.
  std::string group = line.kind == nntp::ForumLine::kGroup ? line.group : std::string(Trim(buffer.substr(0, 20)));
  if (group.empty() || group.find(',') != std::string::npos) return 0;
  std::string out = nntp::RewriteNewsgroups(group, value);
  Check(out.compare(0, group.size(), group) == 0);
  // What follows the group is the value's other entries, in their order:
  // the first one that names the group (blanks aside) and blank ones go.
  std::vector<std::string_view> want;
  bool dropped = false;
  for (std::string_view e : Entries(value)) {
    if (!dropped && Trim(e) == group) {
      dropped = true;
      continue;
    }
    if (!Trim(e).empty()) want.push_back(e);
  }
  std::string rest = out.substr(group.size());
  if (want.empty()) {
    Check(rest.empty());
  } else {
    Check(!rest.empty() && rest[0] == ',');
    std::vector<std::string_view> got = Entries(std::string_view(rest).substr(1));
    Check(got == want);
  }
  return 0;
}

/*
 * Indexes profile text in one pass and then answers lookups from the index. The constructor
 * records each section as byte offsets, notes damaged lines and sorts the section numbers by name.
 * Find turns a name into such a number by binary search, and Value, Get and Numbered walk that
 * section's lines through EachLine. Values come back as views into the stored text except from
 * Get, which copies, so the IniText must outlive those views. Offsets are 32 bits wide, which
 * limits the size of the text.
 */
#include "news/initext.h"

#include <algorithm>
#include <utility>

namespace killfile {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Bytes compare as unsigned, so those above 127 sort after ASCII whatever the sign of char. The
// sort in the constructor and the search in Find both depend on this one order.
bool LessNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(Lower(a[i]));
    const unsigned char y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string_view ReadForm(std::string_view v, size_t maxLen) {
  // The size test keeps a lone quote from counting as both ends of a pair. Quotes go before the
  // cut: "abcd" in quotes with maxLen 3 gives abc.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v.substr(0, std::min(v.size(), maxLen));
}

// s must be a real section index: kNone would index past sections_. Callers test for it first.
template <typename Fn>
void IniText::EachLine(uint32_t s, Fn fn) const {
  std::string_view all = text_;
  size_t pos = sections_[s].begin;
  const size_t end = sections_[s].end;
  while (pos < end) {
    size_t nl = all.find('\n', pos);
    size_t next = (nl == std::string_view::npos || nl >= end) ? end : nl + 1;
    fn(platform::ParseProfileLine(all.substr(pos, next - pos)));
    pos = next;
  }
}

IniText::IniText(std::string text) : text_(std::move(text)) {
  std::string_view all = text_;
  uint32_t lineNo = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    ++lineNo;
    size_t nl = all.find('\n', pos);
    size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
    std::string_view line = all.substr(pos, next - pos);
    // Only a line that begins with "[" can be a header.
    size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos && line[first] == '[') {
      IniLine p = platform::ParseProfileLine(line);
      if (p.kind == IniLine::kSection) {
        // The section before ends where this header line starts. The last one keeps the end it was
        // given below, the end of the text.
        if (!sections_.empty()) sections_.back().end = static_cast<uint32_t>(pos);
        // The subtraction needs p.name to be a view into text_, not a copy.
        sections_.push_back(Section{static_cast<uint32_t>(p.name.data() - all.data()),
                                    static_cast<uint32_t>(p.name.size()), static_cast<uint32_t>(next),
                                    static_cast<uint32_t>(all.size()), false});
      }
    }
    // A NUL byte ends the text for the reader's own programs, and a CR
    // without LF ends the line for some of them: the line does not mean
    // to them what it means here. (A CR that ends the file is harmless.)
    const bool nul = line.find('\0') != std::string_view::npos;
    bool bareCr = false;
    // The line includes its LF, so a CR with no byte after it can only end the whole text. "a\r\n"
    // passes, "a\rb\n" does not.
    for (size_t cr = line.find('\r'); cr != std::string_view::npos && !bareCr; cr = line.find('\r', cr + 1))
      bareCr = cr + 1 < line.size() && line[cr + 1] != '\n';
    if (nul || bareCr) {
      // A header was added above before this test, so damage in a header line counts against the
      // section it opens. Lines before the first header get kNone.
      const uint32_t section = sections_.empty() ? kNone : static_cast<uint32_t>(sections_.size() - 1);
      if (section != kNone) sections_[section].broken = true;
      bad_.push_back(BadLine{lineNo, section, nul});
    }
    pos = next;
  }
  byName_.resize(sections_.size());
  for (uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
  // The sort must be stable: of [Group1] and a later [GROUP1], the first in the file stays in
  // front, and lower_bound in Find lands on it.
  std::stable_sort(byName_.begin(), byName_.end(),
                   [this](uint32_t a, uint32_t b) { return LessNoCase(Name(a), Name(b)); });
}

uint32_t IniText::Find(std::string_view name) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                             [this](uint32_t s, std::string_view n) { return LessNoCase(Name(s), n); });
  if (it == byName_.end() || !EqualNoCase(Name(*it), name)) return kNone;
  return *it;
}

bool IniText::Value(uint32_t s, std::string_view key, std::string_view* value) const {
  bool found = false;
  EachLine(s, [&](const IniLine& p) {
    // The walk cannot stop early, so found makes later keys of the same name do nothing.
    if (found || p.kind != IniLine::kPair || !EqualNoCase(p.name, key)) return;
    *value = p.value;
    found = true;
  });
  return found;
}

std::string IniText::Get(uint32_t s, std::string_view key, std::string_view def, size_t maxLen) const {
  // The default is cut like a value but keeps its quotes. It serves only for a missing section or
  // key: a key with an empty value gives an empty string.
  std::string_view value = def.substr(0, std::min(def.size(), maxLen));
  std::string_view v;
  if (s != kNone && Value(s, key, &v)) value = ReadForm(v, maxLen);
  return std::string(value);
}

std::vector<std::string_view> IniText::Numbered(uint32_t s, std::string_view prefix, size_t maxLen) const {
  std::vector<std::string_view> byNumber;  // [k - 1]
  std::vector<bool> seen;
  if (s == kNone) return byNumber;
  auto prefixed = [&](const IniLine& p) {
    return p.kind == IniLine::kPair && p.name.size() > prefix.size() &&
           EqualNoCase(p.name.substr(0, prefix.size()), prefix);
  };
  // A run from 1 to k needs k keys, so this count bounds the result and the array, whatever
  // numbers the file holds. With Filter1, Filter2 and Filter9 it is 3, and the 9 is dropped.
  size_t pairs = 0;
  EachLine(s, [&](const IniLine& p) { pairs += prefixed(p); });
  byNumber.resize(pairs);
  seen.resize(pairs);
  EachLine(s, [&](const IniLine& p) {
    if (!prefixed(p)) return;
    // Exactly the digits of a number from 1 on, as "%d" writes it: the
    // key must be the one asked for.
    std::string_view digits = p.name.substr(prefix.size());
    // prefixed let through only names longer than the prefix, so digits[0] exists. "Filter01" is
    // refused here, and ten digits cannot overflow k.
    if (digits[0] < '1' || digits[0] > '9' || digits.size() > 10) return;
    uint64_t k = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return;
      k = k * 10 + static_cast<uint64_t>(c - '0');
    }
    // A number past the count of such keys can never be reached without
    // a gap.
    if (k > pairs || seen[k - 1]) return;
    seen[k - 1] = true;
    byNumber[k - 1] = p.value;
  });
  size_t k = 0;
  while (k < pairs && seen[k] && !ReadForm(byNumber[k], maxLen).empty()) {
    byNumber[k] = ReadForm(byNumber[k], maxLen);
    ++k;
  }
  byNumber.resize(k);
  return byNumber;
}

std::string ReadValue(std::string_view fileText, std::string_view section, std::string_view key,
                      std::string_view def, size_t maxLen) {
  IniText ini{std::string(fileText)};
  return ini.Get(ini.Find(section), key, def, maxLen);
}

std::vector<std::string> ReadNumbered(std::string_view fileText, std::string_view section,
                                      std::string_view prefix, size_t maxLen) {
  IniText ini{std::string(fileText)};
  std::vector<std::string> out;
  // Each value is copied, since the views point into ini's text, which is gone on return.
  for (std::string_view v : ini.Numbered(ini.Find(section), prefix, maxLen)) out.emplace_back(v);
  return out;
}

}  // namespace killfile

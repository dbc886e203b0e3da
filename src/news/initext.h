// The killfile's text, indexed once: where each section lies, found by name
// with a search instead of a walk through the file (a killfile may hold
// tens of thousands of sections). Every value must come out exactly as the
// profile functions would read it from the same file, so the reader's own
// editor and this program agree on what the killfile says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace killfile {

// Profile section and key names compare without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);
bool LessNoCase(std::string_view a, std::string_view b);

// What a read gives for a value as written: one pair of quotes off, cut.
std::string_view ReadForm(std::string_view v, size_t maxLen);

// One line of the file, read as the profile functions read it.
using IniLine = platform::ProfileLine;

// Keys are found by walking the one section's lines: each section is read
// once.
class IniText {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct BadLine {
    uint32_t line;      // 1-based
    uint32_t section;   // the section it belongs to, or kNone
    bool nul;           // else a CR without LF
  };

  explicit IniText(std::string text);

  const std::string& Text() const { return text_; }
  const std::vector<BadLine>& BadLines() const { return bad_; }
  std::string_view Name(uint32_t s) const { return std::string_view(text_).substr(sections_[s].nameBegin, sections_[s].nameLength); }
  bool Broken(uint32_t s) const { return sections_[s].broken; }

  // The first section of that name in the file, or kNone.
  uint32_t Find(std::string_view name) const;
  // The value as written (trimmed, quotes on) of the first key of that name.
  bool Value(uint32_t s, std::string_view key, std::string_view* value) const;
  std::string Get(uint32_t s, std::string_view key, std::string_view def, size_t maxLen) const;
  // The values of prefix1, prefix2, ... up to the first missing or empty
  // one, in one walk through the section.
  std::vector<std::string_view> Numbered(uint32_t s, std::string_view prefix, size_t maxLen) const;

 private:
  struct Section {
    uint32_t nameBegin, nameLength;  // byte offsets of the name in the text
    uint32_t begin, end;             // and of the section's body
    bool broken;                     // a line of it holds a NUL or bare CR
  };

  template <typename Fn>
  void EachLine(uint32_t s, Fn fn) const;

  std::string text_;
  std::vector<Section> sections_;  // in file order
  std::vector<uint32_t> byName_;   // section indexes by name, file order among equals
  std::vector<BadLine> bad_;
};

// A value of the killfile as it is read from the file's text. The first is
// one key; the second the keys prefix1, prefix2, ... up to the first that
// is missing or empty. For tests.
std::string ReadValue(std::string_view fileText, std::string_view section, std::string_view key,
                      std::string_view def, size_t maxLen);
std::vector<std::string> ReadNumbered(std::string_view fileText, std::string_view section,
                                      std::string_view prefix, size_t maxLen);

}  // namespace killfile

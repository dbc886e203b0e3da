// Private profile (INI) files with the semantics the reader's own files use:
// sections and keys compare case-insensitively, the first match wins, values
// are trimmed and lose one pair of surrounding double quotes, and an absent
// key gives the caller's default. A write changes the one line in place (or
// adds it, creating the section or file when needed), keeps every other line,
// comment and the file's line-end style, and replaces the file through a
// temporary file and rename so a crash never leaves half a file behind.
//
// A file is read once and kept parsed; it is read again only when its
// status (device, inode, size, modification and change times) shows that it
// changed, by another program or by a write through these functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The longest value a read returns; longer values are cut.
inline constexpr size_t kProfileReadLimit = 4095;

std::string GetProfileString(const std::string& file, std::string_view section,
                             std::string_view key, std::string_view def,
                             size_t maxLen = kProfileReadLimit);

// Leading blanks, an optional sign and decimal digits; anything else (or an
// absent key) gives def.
int GetProfileInt(const std::string& file, std::string_view section, std::string_view key, int def);
// How GetProfileInt reads a value's text: blanks, a sign and digits (what
// follows them is ignored), else def; wraps like 32-bit arithmetic.
int ProfileIntValue(std::string_view text, int def);
// One line of a profile file as the profile functions read it: a section
// header (its name trimmed), a key=value pair (both trimmed, surrounding
// quotes still on the value), or anything else (comments, blank and
// malformed lines).
struct ProfileLine {
  enum Kind { kOther, kSection, kPair } kind = kOther;
  std::string_view name;
  std::string_view value;
};
ProfileLine ParseProfileLine(std::string_view text);
// How a YES/NO value's text is read: by case-sensitive substrings, in this
// order, as the reader writes and has always read these values ("YES",
// "NO", "1", "0"); "yes" in lower case is none of them and gives def.
bool ProfileBoolValue(std::string_view text, bool def);

// value == nullptr removes the key. Returns false when the file could not be
// written, and without touching it when the write would make lines that read
// back otherwise: a line break anywhere, "=" in the key, "]" in the section;
// or when the file is marked read-only (no write permission bit, or none
// that lets us write it), even where its folder would let us replace it.
bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        const char* value);

// Whether a settings file can be used: absent (every lookup gives its
// default, as intended for a fresh installation), readable, or present but
// unusable (not a regular file, or not readable): the defaults are used
// then too, which the caller will want to say.
enum class ProfileFileState { kMissing, kReadable, kUnreadable };
ProfileFileState CheckProfileFile(const std::string& file);

// Keys of one section in file order (first spelling of each), and the
// section names of a file.
std::vector<std::string> GetProfileKeys(const std::string& file, std::string_view section);
std::vector<std::string> GetProfileSections(const std::string& file);

}  // namespace platform

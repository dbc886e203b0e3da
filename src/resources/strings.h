// The numbered string table: the program's own texts, compiled in from
// skylark.str, and the parser shared with the language files, which use the
// same format.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace resources {

// Texts are at most this long; longer ones are cut when read.
inline constexpr size_t kMaxTextLength = 255;

using StringTable = std::map<unsigned, std::string>;

// Parses the text of a string table: "number text" per line, "#" comments,
// escapes \n \r \t \\. Malformed lines are skipped; the first text of a
// number wins.
StringTable ParseStringTable(std::string_view text);

// The program's own table.
const StringTable& BuiltinStrings();

// The built-in text of id, or nullptr.
const std::string* BuiltinText(unsigned id);

// The printf conversions of a format in order ("%s", "%ld", ...; "%%" is
// not one). A translation may replace a text only when this is the same for
// both, so a translated text can never read an argument of another type.
std::string Conversions(std::string_view format);
bool SameConversions(std::string_view a, std::string_view b);

}  // namespace resources

/*
 * Turns numbered text lines into a lookup table and compares the printf conversions of two
 * formats. The compiled-in text is parsed once, on first use, by the same ParseStringTable that
 * other tables go through. Lookups then read that one constant table, so the pointers BuiltinText
 * hands out stay valid until static objects are destroyed at exit.
 */
#include "resources/strings.h"

#include <cstdlib>

namespace resources {
namespace {

const char kBuiltinText[] =
#include "strings_data.inc"
    ;

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default:
          // An unknown escape keeps its backslash, as does a lone backslash at the end of the
          // text.
          out += '\\';
          out += n;
      }
      continue;
    }
    out += c;
  }
  // The cut comes after unescaping and counts bytes, so "\n" uses one of the 255.
  if (out.size() > kMaxTextLength) out.resize(kMaxTextLength);
  return out;
}

}  // namespace

StringTable ParseStringTable(std::string_view text) {
  StringTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t i = 0;
    // At most nine digits are read, which keeps the number within 32 bits; a tenth digit stands
    // where the space must be, so that line is skipped.
    unsigned long id = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i < 9) id = id * 10 + static_cast<unsigned>(line[i++] - '0');
    if (i == 0 || i >= line.size() || line[i] != ' ') continue;
    // emplace leaves an existing entry alone, which is what makes the first text of a number win.
    // "12 " stores an empty text, while "12" without the space is skipped.
    table.emplace(static_cast<unsigned>(id), Unescape(line.substr(i + 1)));
  }
  return table;
}

const StringTable& BuiltinStrings() {
  static const StringTable table = ParseStringTable(kBuiltinText);
  return table;
}

const std::string* BuiltinText(unsigned id) {
  const StringTable& t = BuiltinStrings();
  auto it = t.find(id);
  return it == t.end() ? nullptr : &it->second;
}

// Each conversion is reduced to what decides its arguments and closed with ';'. "%-5ld of %i%%"
// gives "%ld;%d;": the flag and width are dropped, %i becomes %d, and %% adds nothing. "%*d" stays
// "%*d;" because it takes two arguments.
std::string Conversions(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    // Flags, width and precision do not change the argument's type, but a
    // '*' takes an argument of its own, so it is kept.
    size_t j = i + 1;
    std::string conv = "%";
    while (j < f.size() && std::string_view("-+ #0123456789.*'").find(f[j]) != std::string_view::npos) {
      if (f[j] == '*') conv += '*';
      ++j;
    }
    while (j < f.size() && std::string_view("hlLqjzt").find(f[j]) != std::string_view::npos) conv += f[j++];
    // A format that ends inside a conversion is marked with '?', so a lone "%" gives "%?;" and
    // differs from a format without conversions.
    if (j < f.size()) conv += f[j];
    else conv += '?';
    // %i and %d read the same argument.
    if (conv.back() == 'i') conv.back() = 'd';
    out += conv;
    out += ';';
    i = j;
  }
  return out;
}

bool SameConversions(std::string_view a, std::string_view b) { return Conversions(a) == Conversions(b); }

}  // namespace resources

// Private profile (INI) files. The whole file is read on every call: the
// files are small, and another program of the suite may have changed them
// since the last call, so nothing is cached.
#include "platform/profile.h"

#include "platform/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Writers within one process take turns, so two threads never replace the
// file from the same old text.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

bool ReadWhole(const std::string& file, std::string& out) { return ReadRegularFile(file, out); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// One physical line of the file: its text without the line end, and the
// line end itself ("", "\n" or "\r\n") so a rewrite gives back the same bytes.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> SplitLines(std::string_view all) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({all.substr(pos), {}});
      break;
    }
    size_t textEnd = nl;
    if (textEnd > pos && all[textEnd - 1] == '\r') --textEnd;
    lines.push_back({all.substr(pos, textEnd - pos), all.substr(textEnd, nl + 1 - textEnd)});
    pos = nl + 1;
  }
  return lines;
}

enum class Kind { kOther, kSection, kPair };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string_view name;   // section name or key
  std::string_view value;  // trimmed, quotes still on
};

Parsed ParseLine(std::string_view text) {
  Parsed p;
  std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';' || t.front() == '#') return p;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return p;  // malformed: skipped
    p.kind = Kind::kSection;
    p.name = Trim(t.substr(1, close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;  // malformed: skipped
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return p;
  p.kind = Kind::kPair;
  p.name = key;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

// The first section of that name: [begin, end) line indexes of its body, or
// begin == npos when there is none.
struct SectionSpan {
  size_t header = std::string::npos;
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
};

SectionSpan FindSection(const std::vector<Line>& lines, std::string_view section) {
  SectionSpan s;
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = ParseLine(lines[i].text);
    if (p.kind != Kind::kSection) continue;
    if (s.begin != std::string::npos) {
      s.end = i;
      return s;
    }
    if (EqualNoCase(p.name, section)) {
      s.header = i;
      s.begin = i + 1;
    }
  }
  if (s.begin != std::string::npos) s.end = lines.size();
  return s;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v.remove_prefix(1);
    v.remove_suffix(1);
  }
  return v;
}

// The file's own line end: that of its first line that has one; a new file
// gets the one of this platform.
std::string_view LineEndOf(const std::vector<Line>& lines) {
  for (const Line& l : lines)
    if (!l.end.empty()) return l.end;
  return "\n";
}

// Replaces file with text: a temporary file beside it, flushed to disk, then
// renamed over the old one. A symbolic link in the place of the file is
// replaced, never followed.
bool ReplaceFile(const std::string& file, const std::string& text) {
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::string tmpl = file + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}

}  // namespace

std::string GetProfileString(const std::string& file, std::string_view section, std::string_view key,
                             std::string_view def, size_t maxLen) {
  std::string all;
  std::string_view result = def;
  if (ReadWhole(file, all)) {
    std::vector<Line> lines = SplitLines(all);
    SectionSpan s = FindSection(lines, section);
    if (s.begin != std::string::npos) {
      for (size_t i = s.begin; i < s.end; ++i) {
        Parsed p = ParseLine(lines[i].text);
        if (p.kind == Kind::kPair && EqualNoCase(p.name, key)) {
          result = Unquote(p.value);
          break;
        }
      }
    }
  }
  if (result.size() > maxLen) result = result.substr(0, maxLen);
  return std::string(result);
}

int GetProfileInt(const std::string& file, std::string_view section, std::string_view key, int def) {
  std::string v = GetProfileString(file, section, key, "");
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i >= v.size() || v[i] < '0' || v[i] > '9') return def;
  // Digits after the first non-digit are ignored; the value wraps like the
  // 32-bit arithmetic it stands in for.
  uint32_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10u + static_cast<uint32_t>(v[i] - '0');
  if (neg) n = 0u - n;
  return static_cast<int>(n);
}

bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        const char* value) {
  // A line break in any part, an "=" in the key or a "]" in the section
  // would write lines that read back as other keys or sections (a value
  // could set a path of its own): such a write is refused, the file kept.
  auto breaks = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
  if (breaks(section) || section.find(']') != std::string_view::npos || breaks(key) ||
      key.find('=') != std::string_view::npos || Trim(key).empty() || (value && breaks(value)))
    return false;
  std::lock_guard<std::mutex> lock(WriteMutex());
  std::string all;
  if (!ReadWhole(file, all) && errno != ENOENT) return false;
  std::vector<Line> lines = SplitLines(all);
  const std::string eol(LineEndOf(lines));
  SectionSpan s = FindSection(lines, section);

  auto pairText = [&](std::string_view k) {
    std::string t(k);
    t += '=';
    t += value;
    return t;
  };

  // Rebuild the text: every line as it was, but for the one changed.
  std::string out;
  out.reserve(all.size() + key.size() + (value ? std::strlen(value) : 0) + 16);
  auto emit = [&](std::string_view text, std::string_view end) {
    out.append(text);
    out.append(end);
  };

  if (s.begin == std::string::npos) {
    if (!value) return true;  // nothing to remove
    for (const Line& l : lines) emit(l.text, l.end);
    if (!lines.empty() && lines.back().end.empty() && !lines.back().text.empty()) out += eol;
    out += '[';
    out.append(section);
    out += ']';
    out += eol;
    out += pairText(key);
    out += eol;
    return ReplaceFile(file, out);
  }

  size_t found = std::string::npos;
  for (size_t i = s.begin; i < s.end; ++i) {
    Parsed p = ParseLine(lines[i].text);
    if (p.kind == Kind::kPair && EqualNoCase(p.name, key)) {
      found = i;
      break;
    }
  }
  if (found == std::string::npos && !value) return true;

  // A new key goes after the last non-empty line of its section, so the
  // blank line that separates sections stays where it was.
  size_t insertAfter = s.header;
  if (found == std::string::npos) {
    for (size_t i = s.begin; i < s.end; ++i)
      if (!Trim(lines[i].text).empty()) insertAfter = i;
  }

  for (size_t i = 0; i < lines.size(); ++i) {
    if (!value && i > found && i < s.end) {
      // Removing a key removes its later duplicates too, so that it then
      // reads as absent rather than as the next duplicate.
      Parsed p = ParseLine(lines[i].text);
      if (p.kind == Kind::kPair && EqualNoCase(p.name, key)) continue;
    }
    if (i == found) {
      if (value) {
        // Keep the key's own spelling and any indentation before it.
        std::string_view t = lines[i].text;
        size_t lead = 0;
        while (lead < t.size() && (t[lead] == ' ' || t[lead] == '\t')) ++lead;
        Parsed p = ParseLine(t);
        std::string text(t.substr(0, lead));
        text += pairText(p.name);
        emit(text, lines[i].end);
      }
      continue;
    }
    emit(lines[i].text, lines[i].end);
    if (found == std::string::npos && i == insertAfter) {
      if (lines[i].end.empty()) out += eol;
      out += pairText(key);
      out += eol;
    }
  }
  return ReplaceFile(file, out);
}

std::vector<std::string> GetProfileKeys(const std::string& file, std::string_view section) {
  std::vector<std::string> keys;
  std::string all;
  if (!ReadWhole(file, all)) return keys;
  std::vector<Line> lines = SplitLines(all);
  SectionSpan s = FindSection(lines, section);
  if (s.begin == std::string::npos) return keys;
  for (size_t i = s.begin; i < s.end; ++i) {
    Parsed p = ParseLine(lines[i].text);
    if (p.kind != Kind::kPair) continue;
    bool seen = false;
    for (const std::string& k : keys)
      if (EqualNoCase(k, p.name)) seen = true;
    if (!seen) keys.emplace_back(p.name);
  }
  return keys;
}

std::vector<std::string> GetProfileSections(const std::string& file) {
  std::vector<std::string> names;
  std::string all;
  if (!ReadWhole(file, all)) return names;
  for (const Line& l : SplitLines(all)) {
    Parsed p = ParseLine(l.text);
    if (p.kind != Kind::kSection) continue;
    bool seen = false;
    for (const std::string& n : names)
      if (EqualNoCase(n, p.name)) seen = true;
    if (!seen) names.emplace_back(p.name);
  }
  return names;
}

}  // namespace platform

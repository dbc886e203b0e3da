// Private profile (INI) files. A file is read and indexed once and kept
// while it stays the same: every lookup looks at the file's status (device,
// inode, size, times to the nanosecond) and reads it again only when that
// changed, since another program of the suite may rewrite it at any time.
// A session makes some forty lookups, and a settings file may be large.
#include "platform/profile.h"

#include "platform/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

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

using Kind = ProfileLine;
using Parsed = ProfileLine;
Parsed ParseLine(std::string_view text) { return ParseProfileLine(text); }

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

// ---------------------------------------------------------------------------
// The parsed files

// What tells one version of a file from another without reading it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static Identity Of(const struct stat& st) {
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
  }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A file's text with where its sections are. A section is looked for by
// name the first time it is asked for, and its keys indexed then: a large
// file costs one pass and a small list of places, not a map of everything
// in it.
struct ParsedFile {
  struct Section {
    size_t nameBegin = 0;  // byte offsets of the name in the text
    size_t nameLength = 0;
    size_t begin = 0;      // and of the section's body
    size_t end = 0;
  };
  // lower-case key -> value as written (trimmed, quotes still on); the
  // first of duplicates wins
  using Keys = std::unordered_map<std::string, std::string_view>;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::string text;
  std::vector<Section> sections;                    // in file order
  std::unordered_map<std::string, size_t> lookedUp;  // lower-case name -> first section, or kNone
  std::unordered_map<size_t, Keys> keys;            // by section, once looked in

  explicit ParsedFile(std::string t) : text(std::move(t)) {
    std::string_view all = text;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
      // Only a line that begins with "[" can be a header.
      size_t first = pos;
      while (first < next && IsBlank(all[first])) ++first;
      if (first < next && all[first] == '[') {
        Parsed p = ParseLine(all.substr(pos, next - pos));
        if (p.kind == Kind::kSection) {
          if (!sections.empty()) sections.back().end = pos;
          sections.push_back(Section{static_cast<size_t>(p.name.data() - all.data()), p.name.size(), next,
                                     all.size()});
        }
      }
      pos = next;
    }
  }

  std::string_view Name(const Section& s) const { return std::string_view(text).substr(s.nameBegin, s.nameLength); }

  // Calls fn(parsed line) for each line of a section's body, in order.
  template <typename Fn>
  void EachLine(const Section& s, Fn fn) const {
    std::string_view all = text;
    size_t pos = s.begin;
    while (pos < s.end) {
      size_t nl = all.find('\n', pos);
      size_t next = (nl == std::string_view::npos || nl >= s.end) ? s.end : nl + 1;
      fn(ParseLine(all.substr(pos, next - pos)));
      pos = next;
    }
  }

  // The first section of that name (kNone when there is none).
  size_t Find(std::string_view section) {
    std::string lower = LowerCopy(section);
    auto it = lookedUp.find(lower);
    if (it != lookedUp.end()) return it->second;
    size_t found = kNone;
    for (size_t i = 0; i < sections.size() && found == kNone; ++i)
      if (EqualNoCase(Name(sections[i]), section)) found = i;
    lookedUp.emplace(std::move(lower), found);
    return found;
  }

  bool Lookup(std::string_view section, std::string_view key, std::string_view* value) {
    size_t i = Find(section);
    if (i == kNone) return false;
    auto made = keys.try_emplace(i);
    Keys& known = made.first->second;
    if (made.second) {
      EachLine(sections[i], [&](const Parsed& p) {
        if (p.kind == Kind::kPair) known.emplace(LowerCopy(p.name), p.value);
      });
    }
    auto v = known.find(LowerCopy(key));
    if (v == known.end()) return false;
    *value = v->second;
    return true;
  }
};

// Timestamps are only as fine as the file system keeps them. A file whose
// last change falls within that grain of the moment it was read may change
// again, in place and at the same size, without its status showing it: such
// a version is read again on the next lookup instead of being trusted.
bool ChangedTooRecently(const struct stat& st, const struct timespec& readStart) {
  int64_t grainNs = 20'000'000;
  struct timespec res {};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0)
    grainNs = std::max<int64_t>(grainNs, 2 * (res.tv_sec * 1'000'000'000LL + res.tv_nsec));
  // Whole seconds only: a file system that keeps no more than that (or two
  // seconds, as FAT does).
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) grainNs = 2'000'000'000LL;
  auto ns = [](const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  int64_t changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return changed + grainNs > ns(readStart);
}

class ProfileCache {
 public:
  // The parsed file, read again when its status changed; nullptr with
  // errno set when it cannot be read. The caller holds Mutex().
  std::shared_ptr<ParsedFile> Load(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      int e = errno;
      Forget(file);
      errno = e;
      return nullptr;
    }
    auto it = entries_.find(file);
    if (it != entries_.end() && it->second.trusted && it->second.id == Identity::Of(st)) {
      Touch(it);
      return it->second.parsed;
    }
    // The old version goes before the new one is read, so a large file is
    // never held twice.
    Forget(file);
    struct timespec readStart {};
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    std::string text;
    if (!ReadRegularFile(file, text, SIZE_MAX, &st)) {
      int e = errno;
      Forget(file);
      errno = e;
      return nullptr;
    }
    return Store(file, std::move(text), st, !ChangedTooRecently(st, readStart));
  }

  // Our own write: the text we wrote, under the status of the file we put
  // in place.
  void Wrote(const std::string& file, std::string text, const struct stat& st) {
    Store(file, std::move(text), st, true);
  }

  void Forget(const std::string& file) {
    auto it = entries_.find(file);
    if (it == entries_.end()) return;
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }

 private:
  struct Entry {
    Identity id;
    bool trusted = false;
    std::shared_ptr<ParsedFile> parsed;
    std::list<std::string>::iterator place;
  };
  // A few files are enough: the settings file, the reader's, and the users'
  // files read one after another at start-up.
  static constexpr size_t kMaxFiles = 8;

  void Touch(std::unordered_map<std::string, Entry>::iterator it) {
    order_.splice(order_.begin(), order_, it->second.place);
  }

  std::shared_ptr<ParsedFile> Store(const std::string& file, std::string text, const struct stat& st,
                                    bool trusted) {
    Forget(file);
    auto parsed = std::make_shared<ParsedFile>(std::move(text));
    while (entries_.size() >= kMaxFiles) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(file);
    Entry& e = entries_[file];
    e.id = Identity::Of(st);
    e.trusted = trusted;
    e.parsed = parsed;
    e.place = order_.begin();
    return parsed;
  }

  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
};

// A static object, not a leaked one: the add-on library holds a cache of
// its own, which must go when the library is unloaded.
ProfileCache& Cache() {
  static ProfileCache cache;
  return cache;
}

// Replaces file with text: a temporary file beside it, flushed to disk, then
// renamed over the old one. A symbolic link in the place of the file is
// replaced, never followed. A file marked read-only (no write permission
// for anyone, or none for us) is left as it is, even where the folder would
// let us replace it: the owner asked for it not to change. On success the
// cache takes the text under the new file's status.
bool ReplaceFile(const std::string& file, std::string text) {
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
      errno = EACCES;
      return false;
    }
    mode = st.st_mode & 07777;
  }

  std::string tmpl = file + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (ok && ::rename(name.data(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  // Taken after the rename, which changes the file's status too.
  struct stat now {};
  bool known = ok && ::fstat(fd, &now) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && known)
    Cache().Wrote(file, std::move(text), now);
  else
    Cache().Forget(file);
  return ok;
}

}  // namespace

ProfileLine ParseProfileLine(std::string_view text) {
  ProfileLine p;
  std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';' || t.front() == '#') return p;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return p;  // malformed: skipped
    p.kind = ProfileLine::kSection;
    p.name = Trim(t.substr(1, close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;  // malformed: skipped
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return p;
  p.kind = ProfileLine::kPair;
  p.name = key;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

std::string GetProfileString(const std::string& file, std::string_view section, std::string_view key,
                             std::string_view def, size_t maxLen) {
  std::lock_guard<std::mutex> lock(ProfileCache::Mutex());
  std::shared_ptr<ParsedFile> parsed = Cache().Load(file);
  std::string_view result = def;
  std::string_view value;
  if (parsed && parsed->Lookup(section, key, &value)) result = Unquote(value);
  if (result.size() > maxLen) result = result.substr(0, maxLen);
  return std::string(result);
}

bool ProfileBoolValue(std::string_view v, bool def) {
  if (v.find("YES") != std::string_view::npos) return true;
  if (v.find("NO") != std::string_view::npos) return false;
  if (v.find('1') != std::string_view::npos) return true;
  if (v.find('0') != std::string_view::npos) return false;
  return def;
}

int ProfileIntValue(std::string_view v, int def) {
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

int GetProfileInt(const std::string& file, std::string_view section, std::string_view key, int def) {
  return ProfileIntValue(GetProfileString(file, section, key, ""), def);
}

ProfileFileState CheckProfileFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(ProfileCache::Mutex());
  if (Cache().Load(file)) return ProfileFileState::kReadable;
  return (errno == ENOENT || errno == ENOTDIR) ? ProfileFileState::kMissing : ProfileFileState::kUnreadable;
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
  // Writers within one process take turns, so two threads never replace the
  // file from the same old text.
  std::lock_guard<std::mutex> lock(ProfileCache::Mutex());
  std::shared_ptr<ParsedFile> parsed = Cache().Load(file);
  if (!parsed && errno != ENOENT) return false;
  std::string_view all = parsed ? std::string_view(parsed->text) : std::string_view();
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
    lines.clear();
    parsed.reset();
    return ReplaceFile(file, std::move(out));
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
  lines.clear();
  parsed.reset();
  return ReplaceFile(file, std::move(out));
}

std::vector<std::string> GetProfileKeys(const std::string& file, std::string_view section) {
  std::vector<std::string> keys;
  std::lock_guard<std::mutex> lock(ProfileCache::Mutex());
  std::shared_ptr<ParsedFile> parsed = Cache().Load(file);
  if (!parsed) return keys;
  size_t s = parsed->Find(section);
  if (s == ParsedFile::kNone) return keys;
  parsed->EachLine(parsed->sections[s], [&](const Parsed& p) {
    if (p.kind != Kind::kPair) return;
    bool seen = false;
    for (const std::string& k : keys)
      if (EqualNoCase(k, p.name)) seen = true;
    if (!seen) keys.emplace_back(p.name);
  });
  return keys;
}

std::vector<std::string> GetProfileSections(const std::string& file) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(ProfileCache::Mutex());
  std::shared_ptr<ParsedFile> parsed = Cache().Load(file);
  if (!parsed) return names;
  for (const ParsedFile::Section& s : parsed->sections) {
    bool seen = false;
    for (const std::string& n : names)
      if (EqualNoCase(n, parsed->Name(s))) seen = true;
    if (!seen) names.emplace_back(parsed->Name(s));
  }
  return names;
}

}  // namespace platform

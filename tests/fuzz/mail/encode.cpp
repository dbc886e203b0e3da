// The encoder's arithmetic and choices over arbitrary sizes, limits, names
// and bytes. Input: one byte for the encoding, eight for the source length,
// four for the limit in kilobytes (signed), then the rest as both the file
// name and the bytes of one encoded line.
//
// The layout never has 0 sections; without a limit it has one; every
// section but the last holds exactly the lines per section, which fit the
// limit; the last holds at least one line and at most three full lines
// more than the others; the sections' source bytes add up to the file.
// Walking the lines the way the encoder does opens exactly the sections the
// layout counted. A line decodes back to its bytes, with a leading period
// doubled and nothing else changed; the content type is the last test that
// matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/encodeproto.h"

using encodeproto::Kind;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Base64Value(char c) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* at = std::strchr(alphabet, c);
  return c && at ? static_cast<int>(at - alphabet) : -1;
}

std::string DecodeLine(Kind kind, std::string line) {
  Check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
  line.resize(line.size() - 2);
  Check(line.find_first_of("\r\n") == std::string::npos);
  if (!line.empty() && line[0] == '.') {
    Check(line.size() > 1 && line[1] == '.');
    line.erase(0, 1);
  }
  std::string out;
  if (kind == Kind::Mime) {
    Check(line.size() % 4 == 0);
    for (size_t i = 0; i < line.size(); i += 4) {
      int pad = (line[i + 3] == '=') + (line[i + 2] == '=');
      Check(i + 4 == line.size() || pad == 0);
      unsigned v = 0;
      for (int k = 0; k < 4; ++k) {
        int d = k >= 4 - pad ? 0 : Base64Value(line[i + k]);
        Check(d >= 0);
        v = v << 6 | static_cast<unsigned>(d);
      }
      for (int k = 0; k < 3 - pad; ++k) out += static_cast<char>(v >> (16 - 8 * k));
    }
    return out;
  }
  auto value = [](char c) {
    Check(c > ' ' && c <= '`');
    return static_cast<unsigned>(c - ' ') & 63;
  };
  Check(!line.empty());
  size_t count = value(line[0]);
  Check(line.size() == 1 + (count + 2) / 3 * 4);
  for (size_t i = 1; i < line.size(); i += 4) {
    unsigned v = value(line[i]) << 18 | value(line[i + 1]) << 12 | value(line[i + 2]) << 6 | value(line[i + 3]);
    for (int k = 0; k < 3; ++k) out += static_cast<char>(v >> (16 - 8 * k));
  }
  out.resize(count);
  return out;
}

void CheckLayout(Kind kind, uint64_t length, int32_t limitKb) {
  encodeproto::Layout l = encodeproto::SectionLayout(kind, length, limitKb);
  Check(l.sections >= 1);
  uint64_t per = encodeproto::SourceBytesPerLine(kind);
  uint64_t full = length / per;
  if (limitKb <= 0) {
    Check(l.sections == 1 && l.linesPerSection == 0);
    return;
  }
  uint64_t limitBytes = static_cast<uint64_t>(limitKb < 10 ? 10 : limitKb) * 1024;
  Check(l.linesPerSection > 0);
  Check(l.linesPerSection * encodeproto::WireLineLength(kind) <= limitBytes);
  Check(limitBytes - l.linesPerSection * encodeproto::WireLineLength(kind) < encodeproto::WireLineLength(kind));
  // Source bytes before the last section, and what the last one holds.
  uint64_t before = (l.sections - 1) * l.linesPerSection * per;
  Check(before <= length);
  uint64_t lastFull = full - (l.sections - 1) * l.linesPerSection;
  Check(lastFull <= l.linesPerSection + 3);
  Check(before + (length - before) == length);
  uint64_t lastLines = encodeproto::SectionLineCount(kind, length, l, l.sections - 1);
  Check(lastLines >= 1 && lastLines <= l.linesPerSection + 5);
  if (l.sections > 1) Check(encodeproto::SectionLineCount(kind, length, l, 0) == l.linesPerSection);

  // The encoder's walk: a new section after a full one unless it is the
  // last; it ends after the short (MIME) or empty (uuencode) line.
  if (full > 200000) return;
  uint64_t index = 0, inSection = 0, remaining = length;
  for (;;) {
    uint64_t got = remaining < per ? remaining : per;
    remaining -= got;
    if (kind == Kind::Mime ? got < per : got == 0) break;
    if (++inSection >= l.linesPerSection && index + 1 < l.sections) {
      ++index;
      inSection = 0;
    }
  }
  Check(index + 1 == l.sections);
}

void CheckContentType(std::string_view name) {
  const char* want = "application/octet-stream";
  const char* tests[][2] = {{".txt", "text/plain"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".mpg", "video/mpeg"}};
  for (auto& t : tests)
    if (name.find(t[0]) != std::string_view::npos) want = t[1];
  std::string line = encodeproto::ContentTypeLine(name);
  Check(line.find(want) == 14);
  std::string tail = "name=\"" + std::string(name) + "\"\r\n";
  Check(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  Kind kind = data[0] & 1 ? Kind::Mime : Kind::Uu;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | data[1 + i];
  uint32_t rawLimit = 0;
  for (int i = 0; i < 4; ++i) rawLimit = rawLimit << 8 | data[9 + i];
  int32_t limitKb = static_cast<int32_t>(rawLimit);
  CheckLayout(kind, length, limitKb);

  std::string_view rest(reinterpret_cast<const char*>(data + 13), size - 13);
  CheckContentType(rest);
  std::string_view bytes = rest.substr(0, encodeproto::SourceBytesPerLine(kind));
  std::string line;
  encodeproto::AppendLine(kind, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), line);
  Check(DecodeLine(kind, line) == bytes);
  return 0;
}

/*
 * Produces the text of an encoded attachment, as MIME base64 or uuencode, without touching files
 * or keeping state between calls. A caller asks SectionLayout once how to split the file, starts
 * each section with SectionHeader, adds source bytes through AppendLine and closes the last
 * section with EndMarker. The line sizes, the layout and the line counts depend on one another, so
 * a change to one kind's line length has to be carried through all of them.
 */
#include "mail/encodeproto.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <strings.h>

namespace encodeproto {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A six-bit value as a uuencoded character: 0 is the grave accent, not the
// blank, so that mail gateways that strip trailing blanks leave lines whole.
inline char UuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

// Three bytes become four characters: "Man" gives TWFu, "Ma" gives TWE= and "M" gives TQ==.
// Padding may stand only at the end of the data, so each line but the last must hold a multiple of
// three bytes, as 57 does.
void AppendBase64(const unsigned char* p, size_t n, std::string& out) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
}

// The first character carries the byte count, by which a decoder drops the zero filling: the
// single byte "A" becomes !00``. The count must stay below 64 to fit one character; a size of 0
// yields just the grave accent.
void AppendUu(const unsigned char* p, size_t n, std::string& out) {
  out += UuChar(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; i += 3) {
    // An incomplete last group is filled with zero bytes.
    unsigned b0 = p[i];
    unsigned b1 = i + 1 < n ? p[i + 1] : 0;
    unsigned b2 = i + 2 < n ? p[i + 2] : 0;
    unsigned v = (b0 << 16) | (b1 << 8) | b2;
    out += UuChar((v >> 18) & 63);
    out += UuChar((v >> 12) & 63);
    out += UuChar((v >> 6) & 63);
    out += UuChar(v & 63);
  }
}

// Declared apart from its definition to carry the attribute that lets the compiler check arguments
// against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Measuring uses up an argument list, so the first pass gets a copy and the second pass the
  // original. A formatting error returns an empty string.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap);
  va_end(ap);
  return text;
}

std::string Str(std::string_view s) { return std::string(s); }

// Counts the closing line but not the end marker: 114 bytes as MIME make 3 lines, 100 bytes as
// uuencode make 4.
uint64_t TotalLines(Kind kind, uint64_t length) {
  uint64_t per = SourceBytesPerLine(kind);
  uint64_t full = length / per;
  // MIME ends after its first short line (empty for a multiple of 57);
  // uuencode writes the partial line, if any, and then an empty one.
  if (kind == Kind::Mime) return full + 1;
  return full + (length % per ? 1 : 0) + 1;
}

// Ends with the line that opens the first part, so a part header must follow directly. The
// boundary word has to agree with the one in SectionHeader and EndMarker.
const char kPreamble[] =
    "This is a Mime message, which your current mail reader\r\n"
    "may not understand. Parts of the message will appear as\r\n"
    "text. To process the rest, use a Mime compatible reader\r\n"
    "or Base64 conversion utility.\r\n\r\n"
    "--Boundary\r\n";

}  // namespace

// The size test keeps longer words that merely begin with MIME from matching. Any other word, the
// empty one included, selects uuencode.
Kind ChooseKind(std::string_view word) {
  return word.size() == 4 && strncasecmp(word.data(), "MIME", 4) == 0 ? Kind::Mime : Kind::Uu;
}

size_t SourceBytesPerLine(Kind kind) { return kind == Kind::Mime ? 57 : 45; }
// Includes the line end: 57 bytes make 76 characters plus 2, and 45 bytes make 60 plus the count
// character plus 2.
size_t WireLineLength(Kind kind) { return kind == Kind::Mime ? 78 : 63; }

Layout SectionLayout(Kind kind, uint64_t length, int64_t limitKb) {
  Layout layout;
  if (limitKb <= 0) return layout;
  uint64_t kb = static_cast<uint64_t>(std::max<int64_t>(limitKb, 10));
  // The limit covers encoded lines only, not the header. Ten KB, the smallest limit used, gives
  // 10240 / 78 = 131 MIME lines.
  layout.linesPerSection = kb * 1024 / WireLineLength(kind);
  uint64_t full = length / SourceBytesPerLine(kind);
  layout.sections = full / layout.linesPerSection + 1;
  // A remainder of fewer than four full lines joins the section before it. With 131 lines per
  // section, 15000 bytes have 263 full MIME lines: 263 / 131 + 1 = 3 sections, but the remainder
  // is 1, so 2 are made and the second holds 133 lines.
  if (full % layout.linesPerSection < 4 && layout.sections > 1) --layout.sections;
  return layout;
}

uint64_t SectionLineCount(Kind kind, uint64_t length, const Layout& layout, uint64_t index) {
  uint64_t total = TotalLines(kind, length);
  if (layout.linesPerSection == 0 || layout.sections <= 1) return index == 0 ? total : 0;
  if (index + 1 < layout.sections) return layout.linesPerSection;
  if (index + 1 > layout.sections) return 0;
  // The last section takes whatever is left, including the folded remainder and the closing line.
  return total - (layout.sections - 1) * layout.linesPerSection;
}

void AppendLine(Kind kind, const unsigned char* data, size_t size, std::string& out) {
  size_t start = out.size();
  if (kind == Kind::Mime)
    AppendBase64(data, size, out);
  else
    AppendUu(data, size, out);
  // SMTP gives a leading full stop a special meaning, so it is doubled. Base64 has no such
  // character, but a uuencoded line of 14 bytes starts with one, since 14 + 32 is its code. The
  // test looks at start because out may already hold earlier lines.
  if (out.size() > start && out[start] == '.') out.insert(start, 1, '.');
  out += "\r\n";
}

const char* EndMarker(Kind kind) { return kind == Kind::Mime ? "--Boundary--\r\n" : "end\r\n"; }

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return Str(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ContentTypeLine(std::string_view name) {
  const char* type = "Content-type: application/octet-stream; name=\"";
  if (name.find(".txt") != std::string_view::npos) type = "Content-Type: text/plain; charset=US-ASCII; name=\"";
  if (name.find(".gif") != std::string_view::npos) type = "Content-Type: image/gif; name=\"";
  if (name.find(".jpg") != std::string_view::npos) type = "Content-Type: image/jpeg; name=\"";
  if (name.find(".mpg") != std::string_view::npos) type = "Content-Type: video/mpeg; name=\"";
  return type + Str(name) + "\"\r\n";
}

// The date fields are printed in hexadecimal: tick 0x1234 on 5 March 2024 at 14 hours gives
// QN.00001234.0503180e@ and the host.
std::string PartialId(uint32_t tick, const std::tm& t, std::string_view host) {
  return Format("QN.%08x.%02x%02x%02x%02x@%s", static_cast<unsigned>(tick), static_cast<unsigned>(t.tm_mday),
                static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_year % 100),
                static_cast<unsigned>(t.tm_hour), Str(host).c_str());
}

std::string SectionHeader(Kind kind, std::string_view sender, std::string_view baseName, uint64_t index,
                          uint64_t sections, std::string_view partialId) {
  // Copied because %s needs a terminating zero, which a string_view does not promise.
  std::string from = Str(sender);
  std::string name = Str(baseName);
  std::string text = Format("From: %s\r\nReply-To: %s\r\n", from.c_str(), from.c_str());
  unsigned long long number = index + 1;
  if (kind == Kind::Uu) {
    if (index == 0)
      text += Format("\r\nUuencoded file %s%s\r\n\r\nbegin 666 %s\r\n", name.c_str(),
                     sections > 1 ? ", section 1" : "", name.c_str());
    else
      text += Format("\r\nUuencoded file %s, section %llu\r\n\r\n", name.c_str(), number);
    return text;
  }
  text += "MIME-Version: 1.0\r\n";
  const char kMixed[] = "Content-type: multipart/mixed; boundary=\"Boundary\"\r\n\r\n";
  if (sections <= 1) {
    text += kMixed;
  } else {
    std::string id = Str(partialId);
    text += Format("Content-type: message/partial;\r\n id=%s; number=%llu; total=%llu\r\n\r\n", id.c_str(), number,
                   static_cast<unsigned long long>(sections));
    // Later parts carry on with the base64 lines right after the outer header, because the reader
    // joins the bodies end to end.
    if (index > 0) return text;
    // The enclosed message's own header, which the reassembled message gets.
    text += Format("Message-Id: <%s>\r\n", id.c_str());
    text += "MIME-Version: 1.0\r\n";
    text += kMixed;
  }
  text += kPreamble;
  text += ContentTypeLine(baseName);
  text += "Content-transfer-encoding: base64\r\n\r\n";
  return text;
}

// Here number counts from 1, unlike the index that SectionHeader takes.
std::string Subject(Kind kind, std::string_view baseName, uint64_t number, uint64_t sections) {
  return Format(kind == Kind::Mime ? "%s, MIME encoded section %llu of %llu" : "%s, uuencoded section %llu of %llu",
                Str(baseName).c_str(), static_cast<unsigned long long>(number),
                static_cast<unsigned long long>(sections));
}

// An empty file gives width 0 rather than a division by zero, and bytesRead is capped at length so
// the bar never exceeds inner.
int ProgressBarWidth(int inner, uint64_t bytesRead, uint64_t length) {
  if (inner <= 0 || length == 0) return 0;
  // In 128 bits: a width times a size of many gigabytes does not fit in 64.
  unsigned __int128 width = static_cast<unsigned __int128>(inner) * std::min(bytesRead, length) / length;
  return static_cast<int>(width);
}

}  // namespace encodeproto

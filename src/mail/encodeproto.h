// The attachment encoder's pure pieces: which encoding a script word picks,
// how a file is cut into sections under a size limit, the base64 and
// uuencode line formats, the header text each section file begins with, the
// content type a file name gets, the partial identifier and the subjects.
// The encoder itself (encodedl) only reads, writes and queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace encodeproto {

enum class Kind { Mime, Uu };

// "MIME" in any letter case is MIME base64; every other word is uuencode.
Kind ChooseKind(std::string_view word);

// Source bytes per encoded line (57 or 45) and an encoded full line's
// length with its CR LF (78 or 63).
size_t SourceBytesPerLine(Kind kind);
size_t WireLineLength(Kind kind);

struct Layout {
  // Lines per section; 0 when there is no limit (one section).
  uint64_t linesPerSection = 0;
  uint64_t sections = 1;
};

// The sections of a source of `length` bytes under a limit of `limitKb`
// kilobytes (0 or less: no limit; 1 to 9 count as 10). A remainder of
// fewer than 4 full lines goes into the previous section rather than a
// section of its own.
Layout SectionLayout(Kind kind, uint64_t length, int64_t limitKb);

// Encoded lines written into section `index` (from 0) of a source of
// `length` bytes, counting the short last line (MIME) or the partial and
// the empty last line (uuencode), but not the headers or the end marker.
uint64_t SectionLineCount(Kind kind, uint64_t length, const Layout& layout, uint64_t index);

// One encoded line of up to 57 (MIME) or 45 (uuencode) bytes, with its
// CR LF, appended to out. Section files go out as they are, so a line that
// begins with a period already has it doubled here (a uuencoded line of 14
// bytes begins with one).
void AppendLine(Kind kind, const unsigned char* data, size_t size, std::string& out);

// The end of the encoded text: "--Boundary--" or "end", with CR LF.
const char* EndMarker(Kind kind);

// The part of a path after its last separator.
std::string BaseName(std::string_view path);

// The attachment's Content-Type line, chosen by the file name: the last of
// the tests (.txt, .gif, .jpg, .mpg, anywhere in the name, case-sensitive)
// that matches wins; none gives application/octet-stream.
std::string ContentTypeLine(std::string_view baseName);

// The identifier all message/partial sections of one attachment share.
std::string PartialId(uint32_t tick, const std::tm& localTime, std::string_view host);

// The header lines, blank line and opening text of section `index` (from
// 0) out of `sections`.
std::string SectionHeader(Kind kind, std::string_view sender, std::string_view baseName, uint64_t index,
                          uint64_t sections, std::string_view partialId);

// "<name>, MIME encoded section n of m" / "<name>, uuencoded section n of m".
std::string Subject(Kind kind, std::string_view baseName, uint64_t number, uint64_t sections);

// The filled width of the progress bar inside a frame whose inner width is
// `inner`: inner x bytes read / source length. Nothing is filled for an
// empty source, whose length divides nothing.
int ProgressBarWidth(int inner, uint64_t bytesRead, uint64_t length);

}  // namespace encodeproto

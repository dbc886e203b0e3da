// Memo records, the unit of every mail scratchpad: a header line
// "Memo #n (len)\n" and exactly len bytes of message text after it, records
// one after another with nothing between them.
//
// Two writers share this: the delivery list knows a message's length before
// it writes (a plain header), the collectors do not, so their header is a
// fixed-width placeholder patched in place once the text is complete
// (blanks then stand between ")" and the line feed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace memo {

// "Memo #n (len)\n".
std::string FormatHeader(int memoNumber, unsigned long length);

// "Memo #n (0)" plus eleven blanks and the line feed: room for the largest
// 32-bit length.
std::string FormatPlaceholder(int memoNumber);
// Where the length goes in a placeholder: just after "(".
size_t PatchOffset(std::string_view placeholder);
// What overwrites the placeholder from PatchOffset on: the length and ")",
// padded with blanks to the placeholder's width (never its line feed).
std::string FormatPatch(unsigned long length);

// Parses a record header at the start of data: true with the text length
// and the header's own length (line feed included) when data begins with a
// well-formed header (digits, blanks before the line feed allowed).
bool ParseHeader(std::string_view data, unsigned long* length, size_t* headerLength);

// The end of the last complete record of a scratchpad file: everything up
// to there is whole records, everything after it a record cut off (a header
// still holding its placeholder, text shorter than its header says, or
// bytes that are no header at all). -1 when the file cannot be read.
// Reads the file in bounded pieces, whatever its size.
long LastCompleteRecordEnd(int fd);

}  // namespace memo

// Any text in its wire form as data lines, read back through the data-line
// decoder as line requests cut it. The first byte picks the room of the
// line requests.
//
// The decoder must give the text back with LF line ends, with the dots
// undoubled or kept doubled, and see the end exactly in the last piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_pieces.h"
#include "net/lineproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0] & 0x80 ? 253 : 4 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string wire = linetest::StuffedWire(text);
  std::string normalised = linetest::RoundTripText(text);
  auto pieces = linetest::LineRequestPieces(wire, room);
  linetest::Decoded undone = linetest::DecodePieces(pieces, lineproto::DotRule::Undouble);
  if (!undone.ended || undone.piecesLeft != 0 || undone.text != normalised) abort();
  linetest::Decoded kept = linetest::DecodePieces(pieces, lineproto::DotRule::Keep);
  if (!kept.ended || kept.piecesLeft != 0 || kept.text != linetest::KeptDotsText(normalised)) abort();
  return 0;
}

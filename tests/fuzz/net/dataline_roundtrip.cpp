// Any text through the dot-stuffer and back through the data-line decoder.
// The first byte picks the size of the pieces the text is fed in (1..128)
// and the room of the line requests that read the wire back.
//
// The wire must not depend on how the text was fed, must be proper data
// lines (CR LF line ends only, no "." line before the last one), and must
// decode to the text with LF line ends: dots undoubled, or kept doubled.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_pieces.h"
#include "net/lineproto.h"

namespace {

void CheckWireForm(std::string_view wire) {
  if (wire.size() < 3 || wire.substr(wire.size() - 3) != ".\r\n") abort();
  if (wire.size() > 3 && (wire.size() < 5 || wire.substr(wire.size() - 5, 2) != "\r\n")) abort();
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r' && (i + 1 == wire.size() || wire[i + 1] != '\n')) abort();
    if (wire[i] == '\n' && (i == 0 || wire[i - 1] != '\r')) abort();
  }
  // Every line before the last that begins with "." begins with "..".
  size_t start = 0;
  while (start < wire.size() - 3) {
    if (wire[start] == '.' && wire[start + 1] != '.') abort();
    size_t end = wire.find("\r\n", start);
    if (end == std::string_view::npos) abort();
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 128;
  size_t room = data[0] & 0x80 ? 253 : 4 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  lineproto::DotStuffer whole;
  std::string wire;
  whole.Feed(text, wire);
  whole.Finish(wire);
  lineproto::DotStuffer fed;
  std::string wire2;
  for (size_t i = 0; i < text.size(); i += chunk) fed.Feed(text.substr(i, chunk), wire2);
  fed.Finish(wire2);
  if (wire2 != wire) abort();
  // Growth is bounded: an LF becomes CR LF, a leading "." two, plus the end.
  if (wire.size() > 2 * text.size() + 5) abort();
  CheckWireForm(wire);

  std::string normalised = linetest::RoundTripText(text);
  auto pieces = linetest::LineRequestPieces(wire, room);
  linetest::Decoded undone = linetest::DecodePieces(pieces, lineproto::DotRule::Undouble);
  if (!undone.ended || undone.piecesLeft != 0 || undone.text != normalised) abort();
  linetest::Decoded kept = linetest::DecodePieces(pieces, lineproto::DotRule::Keep);
  if (!kept.ended || kept.piecesLeft != 0 || kept.text != linetest::KeptDotsText(normalised)) abort();
  return 0;
}

// Helpers shared by the line-protocol fuzz targets and unit tests: how line
// requests cut a byte stream, feeding a decoder, a text's wire form as data
// lines, and what a text comes back as after a trip to the wire and through
// the decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/lineproto.h"

namespace linetest {

// Cuts stream as line requests with room for `room` bytes do: a piece ends
// after CR LF, or when it holds room bytes (a cut that may fall between the
// CR and the LF of a line end). The last piece may be unfinished.
inline std::vector<std::string> LineRequestPieces(std::string_view stream, size_t room) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : stream) {
    cur += c;
    bool lineEnd = cur.size() >= 2 && cur[cur.size() - 2] == '\r' && c == '\n';
    if (lineEnd || cur.size() == room) {
      pieces.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

struct Decoded {
  std::string text;
  bool ended = false;
  size_t piecesLeft = 0;  // pieces after the one that ended the data
  bool operator==(const Decoded&) const = default;
};

// Feeds the pieces in order until the data ends.
inline Decoded DecodePieces(std::vector<std::string> pieces, lineproto::DotRule rule,
                            lineproto::LineEnd lineEnd = lineproto::LineEnd::ToLf) {
  lineproto::DataLineDecoder dec(rule, lineEnd);
  Decoded r;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string& p = pieces[i];
    bool end = false;
    std::string_view out = dec.Decode(p.data(), p.size(), &end);
    r.text.append(out);
    if (end) {
      r.ended = true;
      r.piecesLeft = pieces.size() - i - 1;
      break;
    }
  }
  return r;
}

// The wire form of text as data lines, written out plainly as the
// decoder's counterpart: every line end (CR LF, a lone LF or a lone CR)
// becomes CR LF, a line that begins with "." gets a second one, and "." on
// a line of its own ends the data, after a CR LF when the text did not end
// with a line end.
inline std::string StuffedWire(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The text a round trip gives back: CR LF and lone CR become LF, and a text
// that does not end with a line end gets one (the "." line needs its own).
inline std::string RoundTripText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The same text as a decoder that keeps doubled dots stores it: every line
// that begins with "." has it twice.
inline std::string KeptDotsText(std::string_view normalised) {
  std::string out;
  bool lineStart = true;
  for (char c : normalised) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace linetest

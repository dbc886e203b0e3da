#include "net/lineproto.h"

namespace lineproto {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Reply ClassifyReply(std::string_view line) {
  Reply r;
  if (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  std::string_view body = line;
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") {
    body.remove_suffix(2);
    r.ended = true;
  } else if (!body.empty() && body.back() == '\r') {
    body.remove_suffix(1);
    r.ended = true;
  }
  bool coded = body.size() >= 3 && IsDigit(body[0]) && IsDigit(body[1]) && IsDigit(body[2]) &&
               (body.size() == 3 || body[3] == ' ' || body[3] == '-');
  if (!coded) {
    r.continues = true;
    r.text = body;
    return r;
  }
  r.code = (body[0] - '0') * 100 + (body[1] - '0') * 10 + (body[2] - '0');
  r.continues = body.size() > 3 && body[3] == '-';
  r.text = body.size() > 3 ? body.substr(4) : std::string_view();
  return r;
}

void DataLineDecoder::Reset() {
  state_ = State::kLineStart;
}

void DataLineDecoder::ResetInLine(bool afterCr) { state_ = afterCr ? State::kAfterCr : State::kMidLine; }

std::string_view DataLineDecoder::Decode(char* piece, size_t length, bool* end) {
  *end = false;
  // Bytes held back from the previous piece come out in front of this one's,
  // so the result may be longer than the piece: build it aside. Otherwise
  // the writing position never passes the reading one and the piece is
  // decoded where it lies.
  char* out = piece;
  if (state_ == State::kDot || state_ == State::kDotCr) {
    spill_.reset(new char[length + 2]);
    out = spill_.get();
  }
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = piece[i];
    switch (state_) {
      case State::kDot:
        if (c == '\r') {
          state_ = State::kDotCr;
          continue;
        }
        out[n++] = '.';
        if (c == '.' && rule_ == DotRule::Undouble) {
          state_ = State::kMidLine;
          continue;
        }
        out[n++] = c;
        state_ = State::kMidLine;
        continue;
      case State::kDotCr:
        if (c == '\n') {
          state_ = State::kLineStart;
          *end = true;
          return std::string_view(out, n);
        }
        // "." and a lone CR: a line of its own in the stored text, but not
        // a server line end, so what follows does not start a server line.
        out[n++] = '.';
        out[n++] = StoredCr();
        state_ = State::kMidLine;
        break;
      case State::kAfterCr:
        state_ = State::kMidLine;
        if (c == '\n') {
          // Stored already as the LF of a CR, unless line ends are kept.
          if (lineEnd_ == LineEnd::Keep) out[n++] = c;
          state_ = State::kLineStart;
          continue;
        }
        break;
      case State::kLineStart:
        if (c == '.') {
          state_ = State::kDot;
          continue;
        }
        break;
      case State::kMidLine:
        break;
    }
    // An ordinary byte in the middle of a line (or at its start, not ".").
    if (c == '\r') {
      out[n++] = StoredCr();
      state_ = State::kAfterCr;
    } else {
      out[n++] = c;
      state_ = State::kMidLine;
    }
  }
  return std::string_view(out, n);
}

}  // namespace lineproto

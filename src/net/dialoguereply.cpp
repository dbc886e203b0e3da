#include "net/dialoguereply.h"

#include "net/lineproto.h"

namespace dialogue {

// ---------------------------------------------------------------------------
// Readers

ReplyKind StatusReplyReader::Classify(std::string_view line, bool continuations) {
  if (line.substr(0, 4) == "-ERR") return ReplyKind::Negative;
  if (line.substr(0, 3) == "+OK") return ReplyKind::Positive;
  if (continuations && !line.empty() && line[0] == '+' &&
      (line.size() == 1 || line[1] == ' ' || line[1] == '\r' || line[1] == '\n'))
    return ReplyKind::Intermediate;
  return ReplyKind::Other;
}

ReplyReader::Step StatusReplyReader::Feed(std::string_view piece) {
  reply_ = Reply();
  reply_.kind = Classify(piece, continuations_);
  reply_.line = piece;
  return Step::Done;
}

void CodeReplyReader::Reset() {
  NextReply();
  atLineStart_ = true;
  crEnded_ = false;
}

void CodeReplyReader::NextReply() {
  decided_ = false;
  lines_ = 0;
  bytes_ = 0;
}

ReplyReader::Step CodeReplyReader::Feed(std::string_view piece) {
  // The LF of a line end whose CR closed the last piece belongs to that
  // line: taken off here, the piece reads as it would have uncut.
  if (crEnded_ && !piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
  crEnded_ = !piece.empty() && piece.back() == '\r';
  lineproto::Reply r = lineproto::ClassifyReply(piece);
  const bool lineStart = atLineStart_;
  bytes_ += piece.size();
  if (lineStart) ++lines_;
  if (lines_ > maxLines_ || bytes_ > maxBytes_) {
    NextReply();
    return Step::TooLong;
  }
  pieceBeganLine_ = lineStart;
  atLineStart_ = r.ended;
  if (lineStart && !r.continues) {
    // The first piece of the last line decides, with the line as the
    // server wrote it for the log and the row.
    decided_ = true;
    std::string_view text = piece;
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    line_.assign(text.data(), text.size());
    reply_ = Reply();
    reply_.code = r.code;
    switch (r.Class()) {
      case 2: reply_.kind = ReplyKind::Positive; break;
      case 3: reply_.kind = ReplyKind::Intermediate; break;
      case 4:
      case 5: reply_.kind = ReplyKind::Negative; break;
      default: reply_.kind = ReplyKind::Other; break;
    }
  }
  if (!decided_ || !r.ended) return Step::More;
  reply_.line = line_;
  NextReply();
  return Step::Done;
}

}  // namespace dialogue

// The pure pieces of the line-dialogue engine (dialogue.h): its request
// codes and its reply readers, over byte spans, with no socket. A protocol's
// dialogue table, its fuzz target and its tests use them on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dialogue {

// ---------------------------------------------------------------------------
// Request codes. The low 16 bits are the protocol's state; the bits above
// say what the request is for. The socket hands the code back untouched.

constexpr uint32_t kStateMask = 0xFFFF;
// The protocol's own routing: NNTP gives a line so marked (or the news of
// a buffer sent) to its running command instead of its session.
constexpr uint32_t kForCommand = 0x10000;
// A buffer send whose completion the protocol wants to hear of.
constexpr uint32_t kNotifyCommand = 0x20000;
// A command sent ahead of its turn: when its line has gone no reply is
// asked for; that happens when its turn comes (Issue).
constexpr uint32_t kSentAhead = 0x40000;
// Set by the engine: a command line whose reply is asked for once it has
// gone; a line request that reads data lines rather than a reply; a
// secret line whose socket-log entry is written once it has gone.
constexpr uint32_t kAwaitReply = 0x80000;
constexpr uint32_t kDataLine = 0x100000;
constexpr uint32_t kHeldLog = 0x200000;

constexpr uint32_t StateOf(uint32_t code) { return code & kStateMask; }

// ---------------------------------------------------------------------------
// Replies

enum class ReplyKind {
  Positive,      // "+OK", 2xx
  Intermediate,  // a continuation: "+ " (when asked for), 3xx
  Negative,      // "-ERR", 4xx, 5xx
  Other,         // no reply: neither of those (a line out of place), 1xx
};

struct Reply {
  ReplyKind kind = ReplyKind::Other;
  // The three digits, or -1 ("+OK"/"-ERR" replies, a line without them).
  int code = -1;
  // The line that decided: a status line as it came, its line end
  // included; for three-digit replies the first piece of the last line,
  // without its line end.
  std::string_view line;
  // The piece the line request delivered last (zero-terminated by the
  // socket, may hold NUL bytes).
  char* piece = nullptr;
  size_t length = 0;
};

// Reads replies from the pieces line requests deliver. One reader serves
// one connection; Reset when a new connection starts.
class ReplyReader {
 public:
  enum class Step {
    More,     // the reply goes on: read the next piece for it
    Done,     // Result() is the reply
    TooLong,  // the reply passed its bounds before it ended
  };
  virtual ~ReplyReader() = default;
  virtual void Reset() = 0;
  virtual Step Feed(std::string_view piece) = 0;
  virtual const Reply& Result() const = 0;
};

// POP3: every piece is judged on its own by its first characters, "-ERR"
// (four) and "+OK" (three), case-sensitive; anything else is Other. With
// continuations, "+ " (or "+" and its line end) is Intermediate: the
// server's challenge in a sign-in exchange.
class StatusReplyReader : public ReplyReader {
 public:
  explicit StatusReplyReader(bool continuations = false) : continuations_(continuations) {}
  void SetContinuations(bool on) { continuations_ = on; }
  void Reset() override {}
  Step Feed(std::string_view piece) override;
  const Reply& Result() const override { return reply_; }
  static ReplyKind Classify(std::string_view line, bool continuations = false);

 private:
  bool continuations_;
  Reply reply_;
};

// Three-digit replies (SMTP, NNTP), read through lineproto::ClassifyReply:
// continuation lines ("250-") and pieces that begin no line are read past;
// the first piece of the last line decides, and the reply is done once
// that line has ended. A reply has bounds (lines, bytes, line ends
// included): past them it is TooLong, and as nothing after it could be
// told apart from it, the connection cannot go on.
class CodeReplyReader : public ReplyReader {
 public:
  static constexpr int kMaxLines = 256;
  static constexpr size_t kMaxBytes = 64 * 1024;
  explicit CodeReplyReader(int maxLines = kMaxLines, size_t maxBytes = kMaxBytes)
      : maxLines_(maxLines), maxBytes_(maxBytes) {}
  // A new connection: nothing read yet, at the start of a line.
  void Reset() override;
  Step Feed(std::string_view piece) override;
  const Reply& Result() const override { return reply_; }
  // The piece just fed began a line (it is not the rest of an over-long
  // one): an EHLO reader looks at such pieces only.
  bool PieceBeganLine() const { return pieceBeganLine_; }

 private:
  void NextReply();
  int maxLines_;
  size_t maxBytes_;
  bool atLineStart_ = true;
  bool crEnded_ = false;
  bool decided_ = false;
  bool pieceBeganLine_ = false;
  int lines_ = 0;
  size_t bytes_ = 0;
  std::string line_;
  Reply reply_;
};

}  // namespace dialogue

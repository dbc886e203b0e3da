// The pieces every command/reply line protocol shares (POP3, the SMTP sender
// and receiver, NNTP), as pure functions and small state objects over byte
// spans: no socket, no file, no setting. Each protocol keeps only its state
// machine and its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lineproto {

// ---------------------------------------------------------------------------
// Three-digit replies (SMTP, NNTP): "250-first\r\n", "250 last\r\n".

struct Reply {
  // 100..999, or -1 when the line does not begin with three digits (then
  // the line is a continuation piece of an over-long line).
  int code = -1;
  // "250-": more lines of the same reply follow.
  bool continues = false;
  // After the code and its separator, without the line end.
  std::string_view text;
  // The first digit, or 0 without a code: 2 success, 3 go on, 4 and 5
  // failure (1 is informational).
  int Class() const { return code < 0 ? 0 : code / 100; }
};

// Classifies one received line (or piece of a line; the line end may be
// there or not). A line that does not start with three digits followed by a
// blank, a "-", or the end of the line is a continuation piece: code -1,
// continues true, the whole line (less its line end) as text.
Reply ClassifyReply(std::string_view line);

// ---------------------------------------------------------------------------
// Data lines: a message or article sent as lines, ended by "." alone.

enum class DotRule {
  Keep,      // ".." stays as sent (the POP3 collector stores it so)
  Undouble,  // a leading ".." becomes "." (dot-stuffing undone)
};

// Takes data lines as the line requests deliver them: whole lines ending in
// CR LF, or pieces of an over-long line of at most a request's size, where
// the CR of a line end may end one piece and its LF begin the next. Line
// ends come out as a single LF; a lone CR also becomes LF. The terminating
// "." line counts only at the start of a server line.
class DataLineDecoder {
 public:
  explicit DataLineDecoder(DotRule rule = DotRule::Keep) : rule_(rule) {}
  void SetRule(DotRule rule) { rule_ = rule; }
  // A new message starts: at the start of a line, no CR pending.
  void Reset();
  // Decodes piece in place (the result is never longer); returns the decoded
  // length. *end is set when the piece is the terminating line: nothing of
  // it is to be stored, and the message is over.
  size_t Decode(char* piece, size_t length, bool* end);
  bool AtLineStart() const { return atLineStart_; }

 private:
  DotRule rule_;
  bool atLineStart_ = true;
  bool pendingCr_ = false;
};

// What is sent as data lines: LF (or CR LF) line ends become CR LF, a line
// that begins with "." gets a second one. Feed the text in any pieces;
// Finish ends the data with "." on a line of its own (after a CR LF when
// the text did not end with a line end).
class DotStuffer {
 public:
  // Appends the wire form of data to out.
  void Feed(std::string_view data, std::string& out);
  // Appends the end of the data to out, and starts over.
  void Finish(std::string& out);
  void Reset();

 private:
  bool atLineStart_ = true;
  bool pendingCr_ = false;
};

}  // namespace lineproto

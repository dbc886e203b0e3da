// The pieces every command/reply line protocol shares (POP3, the SMTP sender
// and receiver, NNTP), as pure functions and small state objects over byte
// spans: no socket, no file, no setting. Each protocol keeps only its state
// machine and its texts.
//
// Lines come from line requests: a piece ends after CR LF, or is cut when it
// fills the request (253 bytes for a 256-byte buffer, 1021 for 1024), so a
// long line arrives in several pieces and a cut may fall between the CR and
// the LF of a line end. Pieces may hold NUL bytes: lengths are explicit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lineproto {

// ---------------------------------------------------------------------------
// Three-digit replies (SMTP, NNTP): "250-first\r\n", "250 last\r\n".

struct Reply {
  // The three digits as a number (000..999), or -1 when the line does not
  // begin with three digits followed by a blank, a "-" or its end (then the
  // line is a continuation piece of an over-long line).
  int code = -1;
  // "250-": more lines of the same reply follow. Also set for a
  // continuation piece, which never finishes a reply by itself.
  bool continues = false;
  // The piece ends in a line end (CR LF, or the CR of one that the request
  // cut from its LF). A piece without one is followed by more of its line.
  bool ended = false;
  // After the code and its separator, without the line end; for a
  // continuation piece the whole piece less its line end.
  std::string_view text;
  // The first digit, or 0 without a code: 2 success, 3 go on, 4 and 5
  // failure (1 is informational).
  int Class() const { return code < 0 ? 0 : code / 100; }
};

// Classifies one received line, or piece of a line; the line end may be
// there or not. A single LF at the very start is the rest of a line end
// whose CR closed the previous piece, and is passed over: the reply line
// that follows it in the same piece is classified as usual.
Reply ClassifyReply(std::string_view line);

// ---------------------------------------------------------------------------
// Data lines: a message or article sent as lines, ended by "." alone.

enum class DotRule {
  Keep,      // ".." stays as sent (the POP3 collector stores it so)
  Undouble,  // a leading ".." becomes "." (dot-stuffing undone); a single
             // leading "." before anything else stays
};

enum class LineEnd {
  ToLf,  // every line end becomes one LF (a message or article to store)
  Keep,  // line ends stay as sent, CR LF and all (a list kept byte for byte)
};

// Takes data lines as the line requests deliver them and gives the bytes to
// store. With LineEnd::ToLf line ends come out as a single LF: CR LF
// becomes LF, a lone CR becomes LF, and a CR that ends one piece and an LF
// that begins the next are one line end, stored once. With LineEnd::Keep
// every byte of a line comes out as it came, its CR and LF included. A bare
// LF is an ordinary byte either way.
//
// The terminating "." line counts only at the start of a server line: at
// the start of the data or after a CR LF. A long line whose last piece
// happens to be "." CR LF, or a "." after a lone CR, does not end the data.
//
// The result depends only on the bytes, never on where the pieces were cut.
// For that a "." (or "." CR) at the start of a server line that a cut left
// at the very end of a piece is held back until the next piece tells what
// it was; line requests never cut there, as they only end a piece early at
// a CR LF.
class DataLineDecoder {
 public:
  explicit DataLineDecoder(DotRule rule = DotRule::Keep, LineEnd lineEnd = LineEnd::ToLf)
      : rule_(rule), lineEnd_(lineEnd) {}
  void SetRule(DotRule rule) { rule_ = rule; }
  // A new message starts: at the start of a line, nothing held back.
  void Reset();
  // A new message starts in the middle of a line: the rest of a reply line
  // that the line request cut comes first, and nothing in it can end the
  // data. afterCr: the cut fell between the CR and the LF of its line end.
  void ResetInLine(bool afterCr);
  // Decodes one piece and returns the bytes to store. They are the piece
  // itself, decoded in place and never longer, unless bytes were held back
  // from the previous piece: then they lie in the decoder. Either way they
  // stay valid until the next call or until the piece's buffer changes.
  //
  // *end is set when the terminating line is complete within this piece: the
  // data is over, the line itself is not part of it, and whatever follows
  // it in the piece is not decoded. The decoder then stands at the start of
  // a new message. Pieces from line requests bring the terminating line in a
  // piece of its own, so that piece gives nothing to store.
  std::string_view Decode(char* piece, size_t length, bool* end);
  // The last byte decoded ended a server line (CR LF), or nothing was
  // decoded since the start.
  bool AtLineStart() const { return state_ == State::kLineStart; }

 private:
  enum class State : uint8_t {
    kLineStart,  // at the start of a server line
    kMidLine,
    kAfterCr,  // a CR was stored; an LF next belongs to it
    kDot,      // "." at a line start, held back
    kDotCr,    // "." CR at a line start, held back
  };
  // What a CR is stored as.
  char StoredCr() const { return lineEnd_ == LineEnd::Keep ? '\r' : '\n'; }

  DotRule rule_;
  LineEnd lineEnd_;
  State state_ = State::kLineStart;
  // The result when held-back bytes make it longer than its piece (only
  // after a cut that line requests never make, so made when needed).
  std::unique_ptr<char[]> spill_;
};

}  // namespace lineproto

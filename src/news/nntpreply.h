// The lines an NNTP server answers with, read by pure functions: how a
// reply is judged, the text of a reply as the log shows it, a GROUP reply,
// whether a line can be a status line at all, and the article number of a
// 22x reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/dialoguereply.h"

namespace nntp {

// The class of a reply line through the shared three-digit classifier: 2
// success, 3 go on, 4 and 5 failure; 0 for a line that does not begin with
// three digits and a blank (or its end).
int ReplyClass(std::string_view line);

// NNTP replies are one line each (RFC 3977 has no continuation lines), so
// the session's reader judges every piece on its own, as the shared
// classifier reads it; the session itself decides what becomes of the rest
// of a reply line longer than a line request. The line is the piece as it
// came.
class ReplyLineReader : public dialogue::ReplyReader {
 public:
  static dialogue::Reply Judge(std::string_view line);
  void Reset() override {}
  Step Feed(std::string_view piece) override {
    reply_ = Judge(piece);
    return Step::Done;
  }
  const dialogue::Reply& Result() const override { return reply_; }

 private:
  dialogue::Reply reply_;
};

// The status buffer: a group name must fit it with its zero.
constexpr size_t kStatusBufferSize = 256;

// Article numbers are unsigned and at most ten digits long (RFC 3977
// allows up to 2^31 - 1); the forum file has room for exactly ten.
constexpr long kMaxArticleNumber = 9999999999L;

// A GROUP reply: "211 count first last name".
struct GroupReply {
  // Why a reply is no selected group.
  enum Fault {
    kNone,
    kNotSelected,  // no 211: the code says why, or the line has none
    kBadNumbers,   // a field is no unsigned decimal, or last < first - 1
    kPastTenDigits,  // a number does not fit ten digits
    kBadName,      // no name, or one too long for the status buffer
  };
  int code = 0;  // the leading number, 0 when the line has none
  long count = 0;
  long first = 0;
  long last = 0;
  std::string group;
  Fault fault = kNotSelected;
};

// A server's line as the log and the status row show it: without its line
// end. Text from a peer is only ever an argument, never a format.
std::string ReplyText(std::string_view line);

// Reads the reply code, and the four further fields when they are all there.
// True only for a 211 reply whose three numbers are unsigned decimals of at
// most ten significant digits, with last no less than first - 1 (an empty
// group may show last = first - 1, or all zeros), and whose group name fits
// the status buffer (at most 255 characters). Otherwise reply.fault says
// what was wrong.
bool ParseGroupReply(std::string_view line, GroupReply& reply);

// A line that can be a status line at all: three digits, then a blank or
// the line end, whole (it ends in CR LF, so no rest of it is still to
// come) and without NUL bytes. Anything else, where a reply is due, means
// the server and the client no longer agree on which line answers what.
bool IsStatusLine(std::string_view line);

// The article number of a 22x reply ("221 7 <id> head"): false when the
// second field is no number of at most ten digits.
bool ReplyArticleNumber(std::string_view line, long& number);

}  // namespace nntp

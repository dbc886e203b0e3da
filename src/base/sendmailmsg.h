// A message handed to skylark-sendmail, made ready for the reply script's
// MailTo action: its address lists read, the header fields the SMTP sender
// composes itself (To, Cc, Subject, Date, Message-Id, X-Mailer) and Bcc
// taken out, and the rest turned into the wire form the sender sends byte
// for byte.
//
// Pure functions over bytes: the program around them does the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace outmail {

// The bare addresses (local@domain) of an address list as a header or a
// command-line argument holds them: display names, comments, angle
// brackets, source routes and group names dropped; order kept; empty
// entries left out.
std::vector<std::string> ParseAddressList(std::string_view text);

// Whether an address can travel in a MailTo action: not empty, and no
// comma (the action's recipient list is split at commas), angle bracket,
// blank outside quotes or control character.
bool QueueableAddress(std::string_view address);

// Input as sendmail reads it without -i: ends at a line holding only ".".
std::string_view CutAtDotLine(std::string_view input);

struct SplitMessage {
  std::vector<std::string> to, cc, bcc;  // addresses of those header fields
  std::string subject;                   // unfolded, on one line
  bool hasFrom = false;
  // The header fields left, the empty line and the body, with the line
  // ends they came with. Always holds the empty line that ends the header
  // when there is a body; a message with no body keeps what it had.
  std::string rest;
};

// Splits a message into the fields the action takes and the rest. A first
// line "From " (a mailbox separator) is dropped. The header ends at the
// first empty line, or at the first line that is neither a field nor the
// continuation of one (an empty line is put before it).
SplitMessage Split(std::string_view message);

// The wire form of message text: every line ending in CR LF (a lone LF
// becomes CR LF; a lone CR is left as it is), a leading "." doubled, and
// no line end after the last line: the sender adds CR LF "." CR LF itself,
// and a final line end would become an empty line of the message.
std::string WireForm(std::string_view text);

// A string field of the reply script: in double quotes, a double quote
// inside written twice.
std::string QuoteField(std::string_view value);

// "MailTo" with the tag, the recipients joined by commas (the first one is
// the To line, the others the Cc lines), flag 0, the subject and the
// message file, ended by CR LF.
std::string MailToLine(std::string_view tag, const std::vector<std::string>& recipients, std::string_view subject,
                       std::string_view messageFile);

}  // namespace outmail

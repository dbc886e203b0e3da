/*
 * Splits a client's byte stream into SMTP command lines and answers each one according to the
 * state of the conversation. Bytes go through CommandLines::Take, and a finished line goes to
 * Dialogue::Handle, which finds its table entry and runs that entry's handler. Handlers do no I/O:
 * they change the greeting and transaction state and fill an Outcome with replies, log data and
 * flags for the caller to carry out. The caller must report back what the object cannot see, with
 * Secured after a handshake and EndTransaction after a message.
 */
#include "mail/smtprxcmd.h"

#include <algorithm>

#include "platform/timetext.h"
#include "resources/msgids.h"

namespace smtprx {

using namespace msgid;

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares a prefix only, without asking for a word boundary, so "DATAX" matches DATA. The word
// must already be in upper case, since only the line is folded.
bool StartsWithUpper(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Upper(line[i]) != word[i]) return false;
  return true;
}

void Reply(Outcome& out, std::string text) { out.replies.push_back(std::move(text)); }

// A log entry whose text is also the status line; arg is client text.
void Logged(Outcome& out, unsigned id, std::string_view arg = {}) {
  out.logId = id;
  // Quoting happens here, so handlers pass the raw client text.
  out.arg = Quoted(arg);
  out.statusFromLog = true;
}

// The address of MAIL FROM: or RCPT TO:, or the 501 reply and log entry
// (noOpen, noClose) that say what is missing.
bool Address(std::string_view line, unsigned noOpen, unsigned noClose, Outcome& out, std::string_view* address) {
  // The address is written only on kOk, and out is touched only on failure, so a caller that gets
  // false can return at once.
  switch (ExtractAddress(line, address)) {
    case AddressStatus::kNoOpen:
      Reply(out, "501 Syntax error, missing '<'");
      Logged(out, noOpen);
      return false;
    case AddressStatus::kNoClose:
      Reply(out, "501 Syntax error, missing '>'");
      Logged(out, noClose);
      return false;
    case AddressStatus::kOk:
      break;
  }
  return true;
}

}  // namespace

// The command table, in the order it is tried.
const Dialogue::Command Dialogue::kCommands[] = {
    {"\r\n", Verb::kEmpty, &Dialogue::Empty},
    {"HELP", Verb::kHelp, &Dialogue::Help},
    {"QUIT", Verb::kQuit, &Dialogue::Quit},
    {"HELO", Verb::kHelo, &Dialogue::Helo},
    {"MAIL FROM:", Verb::kMailFrom, &Dialogue::MailFrom},
    {"RCPT TO:", Verb::kRcptTo, &Dialogue::RcptTo},
    {"DATA", Verb::kData, &Dialogue::Data},
    {"RSET", Verb::kRset, &Dialogue::Rset},
    {"NOOP", Verb::kNoop, &Dialogue::Noop},
    {"SEND FROM:", Verb::kUnimplemented, &Dialogue::Unimplemented},
    {"SOML FROM:", Verb::kUnimplemented, &Dialogue::Unimplemented},
    {"SAML FROM:", Verb::kUnimplemented, &Dialogue::Unimplemented},
    {"VRFY", Verb::kUnimplemented, &Dialogue::Unimplemented},
    {"EXPN", Verb::kUnimplemented, &Dialogue::Unimplemented},
    {"TURN", Verb::kUnimplemented, &Dialogue::Unimplemented},
};
const Dialogue::Command Dialogue::kUnknownCommand = {"", Verb::kUnknown, &Dialogue::Unknown};
// Tried before the table while TLS is offered.
const Dialogue::Command Dialogue::kTlsCommands[] = {
    {"EHLO", Verb::kEhlo, &Dialogue::Ehlo},
    {"STARTTLS", Verb::kStartTls, &Dialogue::StartTls},
};

const Dialogue::Command* Dialogue::FindCommand(std::string_view line) {
  // No word in the table is the start of another, so at most one entry can match a line.
  for (const Command& c : kCommands)
    if (StartsWithUpper(line, c.word)) return &c;
  return &kUnknownCommand;
}

// Looks in the main table only: EHLO and STARTTLS come back as kUnknown here, even while Handle
// would accept them.
Verb ClassifyCommand(std::string_view line) { return Dialogue::FindCommand(line)->verb; }

// Serves EHLO as well, whose word is also four letters long. A bare "HELO" has its CR at index 4
// and fails.
bool HeloHasBlank(std::string_view line) { return line.size() > 4 && line[4] == ' '; }

// Returns a view into line, so callers copy it. With two blanks after the word the name starts on
// a blank and comes out empty.
std::string_view HeloName(std::string_view line) {
  if (line.size() <= 5) return {};
  std::string_view rest = line.substr(5);
  auto stop = std::find_if(rest.begin(), rest.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == ' ' || b >= 0x7F;
  });
  return rest.substr(0, static_cast<size_t>(stop - rest.begin()));
}

// For "MAIL FROM:<a@b>" open is 10 and close is 14, so three characters from index 11 are taken.
// Text after the ">" is ignored, and the result points into line.
AddressStatus ExtractAddress(std::string_view line, std::string_view* address) {
  size_t open = line.find('<');
  if (open == std::string_view::npos) return AddressStatus::kNoOpen;
  size_t close = line.find('>', open + 1);
  if (close == std::string_view::npos) return AddressStatus::kNoClose;
  *address = line.substr(open + 1, close - open - 1);
  return AddressStatus::kOk;
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return line.substr(0, line.size() - 2);
  if (!line.empty() && (line.back() == '\r' || line.back() == '\n')) return line.substr(0, line.size() - 1);
  return line;
}

std::string Quoted(std::string_view text) {
  std::string out(text.substr(0, kMaxQuoted));
  for (char& c : out) {
    // Without the unsigned cast, bytes above 0x7F would be negative where char is signed and would
    // turn into "?"; they are meant to pass unchanged.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  if (text.size() > kMaxQuoted) out += "...";
  return out;
}

// Stops after one event, so the caller passes the remaining bytes in again until all are taken.
// The state between calls lets a line arrive in pieces of any size.
size_t CommandLines::Take(std::string_view data, Event* event) {
  *event = Event::kNone;
  size_t i = 0;
  if (dropping_) {
    // The rest of an over-long line, up to its CR LF.
    for (; i < data.size(); ++i) {
      bool cr = data[i] == '\r';
      if (data[i] == '\n' && lastCr_) {
        dropping_ = false;
        // The break skips the loop's own increment, so the LF is stepped over here; the next line
        // may then begin in the same call.
        ++i;
        break;
      }
      lastCr_ = cr;
    }
    if (dropping_) return i;
  }
  // Clearing waits until now because Line() has to stay readable after the event was reported.
  if (delivered_) {
    line_.clear();
    delivered_ = false;
  }
  for (; i < data.size(); ++i) {
    line_.push_back(data[i]);
    const size_t n = line_.size();
    // Tested before the length, so a line whose LF is byte 512 is still delivered whole.
    if (n >= 2 && line_[n - 1] == '\n' && line_[n - 2] == '\r') {
      *event = Event::kLine;
      delivered_ = true;
      return i + 1;
    }
    if (n == kMaxCommandLine) {
      // No room left for a CR LF: too long, whatever follows.
      *event = Event::kTooLong;
      delivered_ = true;
      dropping_ = true;
      // If byte 512 is a CR, an LF as byte 513 ends the line; without this the dropping would run
      // on through the next line.
      lastCr_ = line_.back() == '\r';
      return i + 1;
    }
  }
  return i;
}

std::string ReadyTime(time_t when) { return platform::FormatLocalTime("%a, %d %b %y %H:%M:%S %Z", when); }

std::string ReadyLine(const std::string& host, time_t when) {
  return "220 " + host + " SMTP server ready at " + ReadyTime(when);
}

// ---------------------------------------------------------------------------
// The conversation

Outcome Dialogue::Handle(std::string_view line, const RecipientCheck& accepted) {
  Outcome out;
  const Command* command = nullptr;
  // Without the TLS offer these words fall through to FindCommand and are answered as unknown
  // commands.
  if (tlsOffered_)
    for (const Command& c : kTlsCommands)
      if (StartsWithUpper(line, c.word)) command = &c;
  if (!command) command = FindCommand(line);
  out.verb = command->verb;
  (this->*command->handler)(line, accepted, out);
  // An empty line has no replies, hence the first test. The 4xx replies, such as the 452 for too
  // many recipients, do not count as refusals.
  if (!out.replies.empty() && out.replies.back()[0] == '5') CountRefusal(out);
  return out;
}

Outcome Dialogue::LineTooLong(std::string_view start) {
  Outcome out;
  out.verb = Verb::kTooLong;
  Reply(out, kLineTooLong);
  out.status = "Line too long";
  out.note = "Command line too long, refused: " + Quoted(start);
  CountRefusal(out);
  return out;
}

void Dialogue::CountRefusal(Outcome& out) {
  out.refused = true;
  // The first 19 refusals return here and the 20th goes on. Nothing resets the count: neither
  // RSET, a new EHLO nor the TLS handshake.
  if (++refused_ != kMaxRefused) return;
  // A client that keeps sending what it is told is wrong is not worth
  // more of the run: it is answered once more and let go.
  Reply(out, kTooManyErrors);
  out.close = true;
  out.startData = false;
  out.startTls = false;
  // Otherwise the log entry's text would be shown instead of the status set below; logId stays, so
  // the command's own entry is kept.
  out.statusFromLog = false;
  out.status = "Too many errors";
  std::string why = "Closing the connection after " + std::to_string(kMaxRefused) + " refused commands";
  out.note = out.note.empty() ? why : out.note + "; " + why;
}

void Dialogue::Empty(std::string_view, const RecipientCheck&, Outcome&) {}

void Dialogue::Help(std::string_view, const RecipientCheck&, Outcome& out) {
  for (const char* l : kHelpLines) Reply(out, l);
  Logged(out, kMsgHelp);
}

void Dialogue::Quit(std::string_view, const RecipientCheck&, Outcome& out) {
  Reply(out, "221 Goodbye " + clientName_);
  out.close = true;
  Logged(out, kMsgSignedOff);
}

void Dialogue::Rset(std::string_view, const RecipientCheck&, Outcome& out) {
  EndTransaction();
  Reply(out, kOk);
  out.status = "Reset received";
}

void Dialogue::Noop(std::string_view, const RecipientCheck&, Outcome& out) {
  Reply(out, kOk);
  out.status = "No-op received";
}

void Dialogue::Unimplemented(std::string_view line, const RecipientCheck&, Outcome& out) {
  Reply(out, "502 Command not implemented");
  Logged(out, kMsgUnimplemented, WithoutLineEnd(line));
}

void Dialogue::Unknown(std::string_view line, const RecipientCheck&, Outcome& out) {
  Reply(out, "500 Syntax error, unrecognised command");
  Logged(out, kMsgUnknown, WithoutLineEnd(line));
}

void Dialogue::Ehlo(std::string_view line, const RecipientCheck&, Outcome& out) {
  // Checked before anything changes, so a refused EHLO leaves the greeting and any open
  // transaction as they were.
  if (!HeloHasBlank(line)) {
    Reply(out, "501 Syntax error, missing space");
    Logged(out, kMsgHeloNoBlank);
    return;
  }
  // EHLO may come again (it must, after the handshake): it starts the
  // conversation afresh.
  EndTransaction();
  clientName_.assign(HeloName(line));
  greeted_ = true;
  // A hyphen after the code marks a reply line that is followed by more, so the last line needs
  // the blank. STARTTLS is listed only before the handshake.
  if (secured_) {
    Reply(out, "250 Welcome " + clientName_);
  } else {
    Reply(out, "250-Welcome " + clientName_);
    Reply(out, "250 STARTTLS");
  }
  Logged(out, kMsgClientName, clientName_);
}

void Dialogue::StartTls(std::string_view line, const RecipientCheck&, Outcome& out) {
  if (secured_ || !sender_.empty()) {
    Reply(out, kBadSequence);
    out.status = "Unexpected STARTTLS";
    return;
  }
  // 8 is the length of "STARTTLS". The table matched only the prefix, so even a trailing blank is
  // refused here.
  if (WithoutLineEnd(line).size() != 8) {
    Reply(out, "501 Syntax error, no parameters allowed");
    out.status = "Unexpected STARTTLS";
    return;
  }
  Reply(out, kReadyForTls);
  // Only a request: secured_ changes when the caller reports the finished handshake through
  // Secured.
  out.startTls = true;
  out.status = "Starting TLS";
}

void Dialogue::Secured() {
  // tlsOffered_ stays set, so EHLO is still understood, while another STARTTLS gets the 503 for
  // bad sequence.
  secured_ = true;
  greeted_ = false;
  clientName_ = "unknown";
  EndTransaction();
}

void Dialogue::EndTransaction() {
  sender_.clear();
  recipients_.clear();
  // Cleared with the transaction so that the next message can log its own overflow.
  recipientLimitNoted_ = false;
}

void Dialogue::Helo(std::string_view line, const RecipientCheck&, Outcome& out) {
  // An accepted EHLO sets greeted_ too, so a HELO after it is also refused.
  if (greeted_) {
    Reply(out, kBadSequence);
    out.status = "Unexpected HELO";
    return;
  }
  if (!HeloHasBlank(line)) {
    Reply(out, "501 Syntax error, missing space");
    Logged(out, kMsgHeloNoBlank);
    return;
  }
  clientName_.assign(HeloName(line));
  greeted_ = true;
  Reply(out, "250 Welcome " + clientName_);
  Logged(out, kMsgClientName, clientName_);
}

void Dialogue::MailFrom(std::string_view line, const RecipientCheck&, Outcome& out) {
  if (!sender_.empty() || !greeted_) {
    Reply(out, kBadSequence);
    Logged(out, kMsgUnexpectedMail);
    return;
  }
  std::string_view address;
  if (!Address(line, kMsgMailNoOpen, kMsgMailNoClose, out, &address)) return;
  // Empty brackets leave the sender empty: no transaction is open then.
  sender_.assign(address);
  Reply(out, kOk);
  Logged(out, kMsgMailFrom, sender_);
}

void Dialogue::RcptTo(std::string_view line, const RecipientCheck& accepted, Outcome& out) {
  if (sender_.empty() || !greeted_) {
    Reply(out, kBadSequence);
    Logged(out, kMsgUnexpectedRcpt);
    return;
  }
  std::string_view address;
  if (!Address(line, kMsgRcptNoOpen, kMsgRcptNoClose, out, &address)) return;
  std::string recipient(address);
  // Comes before the local check, so with 100 recipients held the next one gets the 452 whether or
  // not it is local. Only accepted recipients take up room, duplicates included.
  if (recipients_.size() >= kMaxRecipients) {
    // Put off, not refused: the sender sends the rest in a transaction of
    // their own. Logged once per message, however many follow.
    Reply(out, kTooManyRecipients);
    out.status = "Too many recipients";
    if (!recipientLimitNoted_) {
      recipientLimitNoted_ = true;
      out.note = "More than " + std::to_string(kMaxRecipients) + " recipients, put off from <" + Quoted(recipient) + ">";
    }
    return;
  }
  // An empty check function accepts nobody, so each recipient is then rejected.
  if (accepted && accepted(recipient)) {
    Reply(out, kOk);
    Logged(out, kMsgRcptTo, recipient);
    // Must follow Logged, because the move gives up the string's contents.
    recipients_.push_back(std::move(recipient));
    return;
  }
  Reply(out, "551 User not local, please try <" + recipient + ">");
  // Set by hand rather than through Logged, which would make the log text the status line.
  out.logId = kMsgRcptRejected;
  out.arg = Quoted(recipient);
  // Spelt as the status row has always shown it.
  out.status = "Receipient " + out.arg + " rejected";
}

void Dialogue::Data(std::string_view, const RecipientCheck&, Outcome& out) {
  // Testing the recipients is enough: RcptTo adds one only while a sender is set, and
  // EndTransaction clears both together.
  if (recipients_.empty()) {
    Reply(out, kBadSequence);
    Logged(out, kMsgUnexpectedData);
    return;
  }
  Reply(out, kStartInput);
  // The transaction stays open during reception. Until the caller ends it, a new MAIL FROM is
  // answered with 503.
  out.startData = true;
  out.logId = kMsgReceiving;
  out.status = "Receiving msg text, 0 bytes";
}

}  // namespace smtprx

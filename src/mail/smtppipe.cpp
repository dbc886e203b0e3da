#include "mail/smtppipe.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "net/lineproto.h"

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool Is(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() &&
         std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) { return Upper(a) == b; });
}

// A SASL mechanism name (RFC 4422): 1 to 20 of A-Z, 0-9, "-", "_"; letters
// are taken in either case.
bool MechanismName(std::string_view word) {
  if (word.empty() || word.size() > kSmtpMaxMechanismLength) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// SIZE's parameter: its digits as a number, saturated at the largest one;
// 0 (no fixed limit) when it is not a number.
uint64_t SizeValue(std::string_view word) {
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  uint64_t v = 0;
  for (char c : word) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

constexpr int kClosing = 421;

// The code that takes the command: the one-at-a-time dialogue's own (250
// for MAIL, RCPT and the end of the data, 354 for DATA), and 250 for RSET.
int TakingCode(SmtpCommandKind kind) {
  return kind == SmtpCommandKind::kRset ? 250 : SmtpAcceptedCode(SmtpAwaitFor(kind));
}

}  // namespace

void SmtpExtensions::AddLine(std::string_view piece) {
  if (lines_++ == 0) return;
  lineproto::Reply reply = lineproto::ClassifyReply(piece);
  if (reply.code < 0) return;
  std::string_view text = reply.text;  // after "250-" or "250 "
  if (reply.ended)
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    size_t b = text.find_first_not_of(' ', at);
    if (b == std::string_view::npos) break;
    size_t e = std::min(text.find(' ', b), text.size());
    words.push_back(text.substr(b, e - b));
    at = e;
  }
  // Cut off: the last word is whole only when a blank follows it.
  if (!reply.ended && !words.empty() && text.back() != ' ') words.pop_back();
  if (words.empty()) return;
  std::string_view keyword = words.front();
  size_t eq = keyword.find('=');
  if (eq != std::string_view::npos) {
    // "AUTH=LOGIN PLAIN", the form of older servers: the first mechanism
    // stands after the "=". Any other keyword with one is none we know.
    if (!Is(keyword.substr(0, eq), "AUTH")) return;
    words.front() = keyword.substr(eq + 1);
    keyword = "AUTH";
  } else {
    words.erase(words.begin());
  }
  if (Is(keyword, "PIPELINING")) {
    pipelining = true;
  } else if (Is(keyword, "STARTTLS")) {
    startTls = true;
  } else if (Is(keyword, "8BITMIME")) {
    eightBitMime = true;
  } else if (Is(keyword, "SIZE")) {
    size = true;
    sizeLimit = words.empty() ? 0 : SizeValue(words.front());
  } else if (Is(keyword, "AUTH")) {
    for (std::string_view w : words) {
      if (authMechanisms.size() >= kSmtpMaxAuthMechanisms) break;
      if (!MechanismName(w) || OffersAuth(w)) continue;
      std::string m(w);
      std::transform(m.begin(), m.end(), m.begin(), Upper);
      authMechanisms.push_back(std::move(m));
    }
  }
}

bool SmtpExtensions::OffersAuth(std::string_view mechanism) const {
  std::string want(mechanism);
  std::transform(want.begin(), want.end(), want.begin(), Upper);
  return std::find(authMechanisms.begin(), authMechanisms.end(), want) != authMechanisms.end();
}

uint32_t SmtpAwaitFor(SmtpCommandKind kind) {
  switch (kind) {
    case SmtpCommandKind::kMail:
      return kSmtpMailReply;
    case SmtpCommandKind::kRcpt:
      return kSmtpRcptReply;
    case SmtpCommandKind::kData:
      return kSmtpDataReply;
    case SmtpCommandKind::kMessage:
    case SmtpCommandKind::kEmpty:
      return kSmtpEndOfDataReply;
    case SmtpCommandKind::kRset:
      return kSmtpRsetReply;
    case SmtpCommandKind::kQuit:
      return kSmtpQuitReply;
  }
  return kSmtpQuitReply;
}

std::vector<SmtpCommand> PlanSmtpGroup(SmtpLead lead, const SmtpEnvelope* next, bool quit) {
  std::vector<SmtpCommand> group;
  switch (lead) {
    case SmtpLead::kNothing:
      break;
    case SmtpLead::kMessage:
      group.push_back({SmtpCommandKind::kMessage, std::string()});
      break;
    case SmtpLead::kEmpty:
      group.push_back({SmtpCommandKind::kEmpty, "."});
      break;
    case SmtpLead::kReset:
      // The transaction left open matters only to the next one.
      if (next) group.push_back({SmtpCommandKind::kRset, "RSET"});
      break;
  }
  if (next) {
    group.push_back({SmtpCommandKind::kMail, "MAIL FROM:<" + next->sender + ">"});
    for (size_t i = 0; i < next->recipients.size(); ++i) {
      if (next->recipients[i].empty()) continue;
      group.push_back({SmtpCommandKind::kRcpt, "RCPT TO:<" + next->recipients[i] + ">", static_cast<int>(i)});
    }
    group.push_back({SmtpCommandKind::kData, "DATA"});
  } else if (quit) {
    group.push_back({SmtpCommandKind::kQuit, "QUIT"});
  }
  return group;
}

void SmtpReplyMatcher::Sent(const SmtpCommand& command, size_t message) {
  For(message);
  waiting_.push_back({command, message});
}

void SmtpReplyMatcher::Sent(const std::vector<SmtpCommand>& group, size_t previous, size_t next) {
  for (const SmtpCommand& c : group) {
    bool ofPrevious = c.kind == SmtpCommandKind::kMessage || c.kind == SmtpCommandKind::kEmpty ||
                      c.kind == SmtpCommandKind::kQuit;
    Sent(c, ofPrevious ? previous : next);
  }
}

SmtpReplyMatcher::Transaction& SmtpReplyMatcher::For(size_t message) {
  for (Transaction& t : transactions_)
    if (t.message == message) return t;
  transactions_.push_back(Transaction{message});
  return transactions_.back();
}

const SmtpReplyMatcher::Transaction* SmtpReplyMatcher::Find(size_t message) const {
  for (const Transaction& t : transactions_)
    if (t.message == message) return &t;
  return nullptr;
}

int SmtpReplyMatcher::Accepted(size_t message) const {
  const Transaction* t = Find(message);
  return t ? t->accepted : 0;
}

SmtpMatch SmtpReplyMatcher::Reply(std::string_view line) {
  Pending w = waiting_.front();
  SmtpMatch m{SmtpMatch::kRefused, w.command, w.message, std::string(line)};
  Transaction& t = For(w.message);
  // Each MAIL begins a transaction afresh: after one that stopped at a
  // refusal, the same message may go on in a new one.
  if (w.command.kind == SmtpCommandKind::kMail) t = Transaction{w.message};
  const int code = lineproto::ClassifyReply(line).code;
  const bool taken = code == TakingCode(w.command.kind);
  if (w.command.kind == SmtpCommandKind::kQuit) {
    m.what = SmtpMatch::kAccepted;  // whatever it says
  } else if (code == kClosing) {
    // The server is going: nothing after this is answered. The commands
    // still waiting stay for Abandon().
    m.what = SmtpMatch::kConnectionEnds;
    return m;
  } else if (t.refused && w.command.kind != SmtpCommandKind::kRset) {
    // Past the transaction's first refusal, where the one-at-a-time
    // dialogue stopped: a DATA taken is answered with the lone ".".
    m.what = w.command.kind == SmtpCommandKind::kData && taken ? SmtpMatch::kSendEmpty : SmtpMatch::kFollows;
  } else {
    switch (w.command.kind) {
      case SmtpCommandKind::kMail:
        t.mailTaken = taken;
        if (taken) m.what = SmtpMatch::kAccepted;
        break;
      case SmtpCommandKind::kRcpt:
        if (taken) {
          m.what = SmtpMatch::kAccepted;
          ++t.accepted;
        }
        break;
      case SmtpCommandKind::kData:
        // No recipient was given at all (every address empty): one at a
        // time this DATA went out too, and its refusal is the message's.
        if (taken) m.what = t.accepted > 0 ? SmtpMatch::kSendMessage : SmtpMatch::kSendEmpty;
        break;
      case SmtpCommandKind::kMessage:
        if (taken) m.what = SmtpMatch::kDelivered;
        break;
      case SmtpCommandKind::kEmpty:
        // Only a transaction that gave no recipient at all reaches its lone
        // "." without a refusal: this reply is its refusal.
        break;
      case SmtpCommandKind::kRset:
        // The next envelope, sent behind it, would meet a transaction of
        // unknown state: the connection is not trusted further.
        m.what = taken ? SmtpMatch::kAccepted : SmtpMatch::kConnectionEnds;
        if (!taken) return m;
        break;
      case SmtpCommandKind::kQuit:
        break;
    }
  }
  if (m.what == SmtpMatch::kRefused) t.refused = true;
  waiting_.pop_front();
  // Transactions older than the newest, with nothing left waiting, are done.
  while (transactions_.size() > 1 && std::none_of(waiting_.begin(), waiting_.end(), [&](const Pending& x) {
           return x.message == transactions_.front().message;
         }))
    transactions_.pop_front();
  return m;
}

std::vector<size_t> SmtpReplyMatcher::Abandon() {
  std::vector<size_t> messages;
  for (const Pending& w : waiting_)
    if (std::find(messages.begin(), messages.end(), w.message) == messages.end()) messages.push_back(w.message);
  waiting_.clear();
  transactions_.clear();
  return messages;
}

SmtpLead SmtpReplyMatcher::LeadAfter(const SmtpMatch& match) {
  if (match.command.kind != SmtpCommandKind::kData) return SmtpLead::kNothing;
  switch (match.what) {
    case SmtpMatch::kSendMessage:
      return SmtpLead::kMessage;
    case SmtpMatch::kSendEmpty:
      return SmtpLead::kEmpty;
    case SmtpMatch::kRefused:
    case SmtpMatch::kFollows:
      return SmtpLead::kReset;
    default:
      return SmtpLead::kNothing;
  }
}

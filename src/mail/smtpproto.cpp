/*
 * Judges SMTP replies, gathers what a server offers, builds login text and picks where mail goes.
 * The awaited request code runs through it: SmtpReplyReader::Feed assembles a reply and compares
 * its code with the one SmtpAcceptedCode gives for that request. The pieces of an EHLO reply go
 * one by one to SmtpExtensions::AddLine, and ChooseSmtpAuth then decides from the mechanisms
 * collected. The route, address and candidate functions keep no state; CSmtpClient calls them to
 * plan an attempt and to move on after a failed one. Nothing here does input or output.
 */
#include "mail/smtpproto.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "net/dnsmx.h"
#include "net/lineproto.h"

// Two results are not reply codes: SmtpReplyAccepts takes 0 as "any reply will do", while -1
// equals no three-digit code, so such a request is rejected. kSmtpRsetReply (521) has no case and
// gets -1, since SmtpReplyMatcher judges that reply.
int SmtpAcceptedCode(uint32_t await) {
  switch (await) {
    case kSmtpGreeting:
    case kSmtpStartTlsReply:
      return 220;
    case kSmtpAuthLoginReply:
    case kSmtpAuthUserReply:
      return 334;
    case kSmtpAuthReply:
      return 235;
    case kSmtpHeloReply:
    case kSmtpEhloReply:
    case kSmtpMailReply:
    case kSmtpRcptReply:
    case kSmtpEndOfDataReply:
      return 250;
    case kSmtpDataReply:
      return 354;
    case kSmtpQuitReply:
      return 0;
    default:
      return -1;
  }
}

void SmtpReplyReader::StartConnection() {
  reader_.Reset();
  midLine_ = false;
  line_.clear();
}

// Only a finished reply is compared with await, so the value passed with earlier pieces has no
// effect. Line() changes only then too: after More or TooLong it still holds the previous reply's
// line.
SmtpReplyReader::Step SmtpReplyReader::Feed(uint32_t await, std::string_view piece) {
  dialogue::ReplyReader::Step step = reader_.Feed(piece);
  // Updated for each piece whatever the step, so MidLine() is also right in the middle of a reply.
  midLine_ = !lineproto::ClassifyReply(piece).ended;
  switch (step) {
    case dialogue::ReplyReader::Step::More:
      return Step::More;
    case dialogue::ReplyReader::Step::TooLong:
      return Step::TooLong;
    case dialogue::ReplyReader::Step::Done:
      break;
  }
  const dialogue::Reply& reply = reader_.Result();
  line_.assign(reply.line.data(), reply.line.size());
  return SmtpReplyAccepts(await, reply.code) ? Step::Accepted : Step::Rejected;
}

// The whole word must match, so GATEWAY is not mistaken for GATEWAYFIRST, and surrounding blanks
// make a word unknown. *route is written in either case.
bool ParseSmtpRoute(const std::string& word, SmtpRoute* route) {
  std::string upper = word;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Name {
    const char* word;
    SmtpRoute route;
  };
  static const Name kNames[] = {
      {"GATEWAYFIRST", SmtpRoute::GatewayFirst},
      {"GATEWAY", SmtpRoute::Gateway},
      {"DIRECTFIRST", SmtpRoute::DirectFirst},
      {"DIRECT", SmtpRoute::Direct},
  };
  for (const Name& n : kNames) {
    if (upper == n.word) {
      *route = n.route;
      return true;
    }
  }
  *route = SmtpRoute::GatewayFirst;
  return false;
}

// A fallback of true does not promise that the other way is set up: DirectFirst with a name server
// gives it without looking at haveGateway, and CSmtpClient::ConnectFailed checks for an empty
// gateway itself.
SmtpRoutePlan ChooseSmtpRoute(SmtpRoute route, bool haveGateway, bool haveNameServer) {
  switch (route) {
    case SmtpRoute::Gateway:
      return haveGateway ? SmtpRoutePlan{SmtpRoutePlan::kHost, false}
                         : SmtpRoutePlan{SmtpRoutePlan::kNoGateway, false};
    case SmtpRoute::GatewayFirst:
      return haveGateway ? SmtpRoutePlan{SmtpRoutePlan::kHost, true} : SmtpRoutePlan{SmtpRoutePlan::kMx, false};
    case SmtpRoute::Direct:
      return haveNameServer ? SmtpRoutePlan{SmtpRoutePlan::kMx, false}
                            : SmtpRoutePlan{SmtpRoutePlan::kNoNameServer, false};
    case SmtpRoute::DirectFirst:
      return haveNameServer ? SmtpRoutePlan{SmtpRoutePlan::kMx, true} : SmtpRoutePlan{SmtpRoutePlan::kHost, false};
  }
  return {SmtpRoutePlan::kHost, false};
}

std::string AddressDomain(const std::string& address, const std::string& localHost) {
  size_t at = address.find('@');
  return at == std::string::npos ? localHost : address.substr(at + 1);
}

std::string SelfAddress(const std::string& userName, const std::string& emailAddress) {
  size_t at = emailAddress.find('@');
  return at == std::string::npos ? userName : userName + emailAddress.substr(at);
}

const char* RefusedExchangerAddress(uint32_t address, bool allowLoopback) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);  // network order: b[0] first
  if (b[0] == 0) return "this-host";
  if (b[0] == 127) return allowLoopback ? nullptr : "loopback";
  if (b[0] == 169 && b[1] == 254) return "link-local";
  // The mask keeps the upper four bits, so 224 to 239 match: 239 is 0xEF and gives 0xE0, which is
  // 224. 255 gives 240 and goes on to the broadcast test.
  if ((b[0] & 0xF0) == 224) return "multicast";
  if (address == 0xFFFFFFFFu) return "broadcast";
  return nullptr;
}

int NextCandidate(const std::vector<CMxCandidate>& candidates) {
  int best = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    uint32_t pref = static_cast<uint32_t>(candidates[i].preference);
    // The strict comparison keeps the earlier entry on a tie. A preference of -1 becomes
    // 4294967295 and so loses to 10 or 20.
    if (best < 0 || pref < static_cast<uint32_t>(candidates[static_cast<size_t>(best)].preference))
      best = static_cast<int>(i);
  }
  return best;
}

size_t DropCarriageReturns(char* data, size_t length) {
  char* end = data + length;
  // Nothing before the first carriage return has to move, so copying starts there. out never
  // passes in, which makes the work in place sound; "a\r\nb" shrinks from 4 to 3.
  char* out = std::find(data, end, '\r');
  for (char* in = out; in != end; ++in)
    if (*in != '\r') *out++ = *in;
  return static_cast<size_t>(out - data);
}

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Only word is raised to upper case, so keyword must be given in upper case. The sizes are
// compared first because std::equal reads as many characters of keyword as word has.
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
    // Tested before multiplying, as the product could wrap. With v at 1844674407370955161 a next
    // digit of 5 just reaches the maximum, while 6 lowers the bound to 1844674407370955160 and
    // saturates.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void SmtpExtensions::AddLine(std::string_view piece) {
  // Counts calls, not replies: without Clear() before a second EHLO reply, its first line would be
  // read as an offer.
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
    // With no further blank, find returns npos, and the minimum ends the word at the end of the
    // text.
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
    // "AUTH=LOGIN PLAIN" leaves the words LOGIN and PLAIN, as the newer form does. A bare "AUTH="
    // leaves an empty word, which MechanismName turns down.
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
      // OffersAuth sees what earlier lines added, so a server listing both AUTH forms gets each
      // mechanism stored once.
      if (!MechanismName(w) || OffersAuth(w)) continue;
      std::string m(w);
      std::transform(m.begin(), m.end(), m.begin(), Upper);
      authMechanisms.push_back(std::move(m));
    }
  }
}

bool SmtpExtensions::OffersAuth(std::string_view mechanism) const {
  std::string want(mechanism);
  // The stored names are in upper case, so the one asked for is raised to match.
  std::transform(want.begin(), want.end(), want.begin(), Upper);
  return std::find(authMechanisms.begin(), authMechanisms.end(), want) != authMechanisms.end();
}

SmtpAuthMechanism ChooseSmtpAuth(const SmtpExtensions& offered) {
  if (offered.OffersAuth("PLAIN")) return SmtpAuthMechanism::kPlain;
  if (offered.OffersAuth("LOGIN")) return SmtpAuthMechanism::kLogin;
  return SmtpAuthMechanism::kNone;
}

std::string SmtpBase64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes, a partial one included, becomes four characters: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two bytes are left, padded with zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string SmtpAuthPlainCommand(const std::string& user, const std::string& password) {
  std::string response;
  // Added as a character, because the string literal "\0" would append nothing. User "ann" and
  // password "pw" make 7 bytes, so 12 characters of Base64.
  response += '\0';
  response += user;
  response += '\0';
  response += password;
  return "AUTH PLAIN " + SmtpBase64(response);
}

#include "mail/smtpproto.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "net/dnsmx.h"
#include "net/lineproto.h"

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

SmtpReplyReader::Step SmtpReplyReader::Feed(uint32_t await, std::string_view piece) {
  dialogue::ReplyReader::Step step = reader_.Feed(piece);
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
  if ((b[0] & 0xF0) == 224) return "multicast";
  if (address == 0xFFFFFFFFu) return "broadcast";
  return nullptr;
}

int NextCandidate(const std::vector<CMxCandidate>& candidates) {
  int best = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    uint32_t pref = static_cast<uint32_t>(candidates[i].preference);
    if (best < 0 || pref < static_cast<uint32_t>(candidates[static_cast<size_t>(best)].preference))
      best = static_cast<int>(i);
  }
  return best;
}

size_t DropCarriageReturns(char* data, size_t length) {
  char* end = data + length;
  char* out = std::find(data, end, '\r');
  for (char* in = out; in != end; ++in)
    if (*in != '\r') *out++ = *in;
  return static_cast<size_t>(out - data);
}

namespace {

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The next word of text (blank-separated), taken off its front.
std::string_view NextWord(std::string_view& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(b);
  size_t e = text.find(' ');
  std::string_view word = text.substr(0, e);
  text.remove_prefix(e == std::string_view::npos ? text.size() : e);
  return word;
}

}  // namespace

void SmtpCapabilities::AddLine(std::string_view line) {
  if (lines_++ == 0) return;
  // The LF of a line end whose CR closed the piece before.
  if (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 4) return;
  line.remove_prefix(4);  // "250-" or "250 "
  std::string_view keyword = NextWord(line);
  size_t eq = keyword.find('=');
  if (eq != std::string_view::npos) {
    // "AUTH=LOGIN PLAIN": the first mechanism stands after the "=".
    std::string_view first = keyword.substr(eq + 1);
    keyword = keyword.substr(0, eq);
    if (!SameWord(keyword, "AUTH")) return;
    if (SameWord(first, "PLAIN")) authPlain = true;
    if (SameWord(first, "LOGIN")) authLogin = true;
  }
  if (SameWord(keyword, "STARTTLS")) {
    startTls = true;
  } else if (SameWord(keyword, "AUTH")) {
    for (std::string_view m = NextWord(line); !m.empty(); m = NextWord(line)) {
      if (SameWord(m, "PLAIN")) authPlain = true;
      if (SameWord(m, "LOGIN")) authLogin = true;
    }
  }
}

SmtpAuthMechanism ChooseSmtpAuth(const SmtpCapabilities& caps) {
  if (caps.authPlain) return SmtpAuthMechanism::kPlain;
  if (caps.authLogin) return SmtpAuthMechanism::kLogin;
  return SmtpAuthMechanism::kNone;
}

std::string SmtpBase64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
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
  response += '\0';
  response += user;
  response += '\0';
  response += password;
  return "AUTH PLAIN " + SmtpBase64(response);
}

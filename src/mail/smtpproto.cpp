#include "mail/smtpproto.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "net/dnsmx.h"
#include "net/lineproto.h"

int SmtpAcceptedCode(uint32_t await) {
  switch (await) {
    case kSmtpGreeting:
      return 220;
    case kSmtpHeloReply:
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
  Reset();
  atLineStart_ = true;
  crEnded_ = false;
}

void SmtpReplyReader::Reset() {
  decided_ = false;
  verdict_ = Step::More;
  line_.clear();
}

SmtpReplyReader::Step SmtpReplyReader::Feed(uint32_t await, std::string_view piece) {
  // The LF of a line end whose CR closed the last piece belongs to that
  // line: taken off here, the piece reads as it would have uncut.
  if (crEnded_ && !piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
  crEnded_ = !piece.empty() && piece.back() == '\r';
  lineproto::Reply reply = lineproto::ClassifyReply(piece);
  bool lineStart = atLineStart_;
  atLineStart_ = reply.ended;
  if (lineStart && !reply.continues) {
    // The first piece of the reply's last line decides.
    int accepted = SmtpAcceptedCode(await);
    decided_ = true;
    verdict_ = (accepted == 0 || reply.code == accepted) ? Step::Accepted : Step::Rejected;
    // The line as the server wrote it, for the log and the status row.
    std::string_view text = piece;
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    line_.assign(text.data(), text.size());
  }
  if (!decided_ || !reply.ended) return Step::More;
  Step verdict = verdict_;
  decided_ = false;
  verdict_ = Step::More;
  return verdict;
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

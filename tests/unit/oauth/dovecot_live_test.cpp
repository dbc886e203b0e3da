// The OAuth2 sign-in exchange against a real dovecot (its oauth2 passdb
// asking the tests' introspection service) for POP3, and a real postfix
// that signs SMTP clients in through that dovecot, which
// tests/integration/oauth_dovecot.sh starts and runs this program against:
//   DOVECOT_PORT   dovecot's POP3 port on 127.0.0.1
//   POSTFIX_PORT   postfix's SMTP port on 127.0.0.1
// A token "good-alice-..." is one the service takes for alice. The POP3
// lines around the exchange are spoken here over a plain socket, so that
// what is checked is the sign-in's own bytes: both mechanisms, a 4 KB
// token, a refused token with its challenge, a token for someone else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/signin.h"

namespace {

using oauth::AuthMethod;
using oauth::Protocol;

class PeerLine {
 public:
  explicit PeerLine(const char* portVariable) {
    const char* port = std::getenv(portVariable);
    if (!port) {
      ADD_FAILURE() << portVariable << " is not set: run this from the integration script";
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~PeerLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(const std::string& line) {
    std::string out = line + "\r\n";
    ASSERT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  }
  // One line without its CR LF; empty when none comes within 10 seconds.
  std::string Read() {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

struct Outcome {
  bool signedIn = false;
  bool refused = false;
  std::string text;  // the refusal line
  std::string challengeStatus;
};

// Greeting, the exchange, then STAT on success; QUIT.
Outcome SignIn(AuthMethod method, const std::string& user, const std::string& token) {
  Outcome o;
  PeerLine pop("DOVECOT_PORT");
  std::string greeting = pop.Read();
  EXPECT_EQ(greeting.rfind("+OK", 0), 0u) << greeting;
  oauth::SaslSignIn s(Protocol::kPop3, method, user, token, "localhost", 110);
  pop.Send(s.Command());
  for (int round = 0; round < 4; ++round) {
    std::string line = pop.Read();
    if (line == "+" || line.rfind("+ ", 0) == 0) {
      std::string response;
      pop.Send(s.Answer(line.size() > 2 ? line.substr(2) : "", &response) ? response : "*");
      continue;
    }
    if (line.rfind("+OK", 0) == 0) {
      o.signedIn = true;
      pop.Send("STAT");
      std::string stat = pop.Read();
      EXPECT_EQ(stat.rfind("+OK 0 0", 0), 0u) << stat;
    } else {
      EXPECT_EQ(line.rfind("-ERR", 0), 0u) << line;
      o.refused = s.Refused();
      o.text = s.RefusalText(line);
      o.challengeStatus = s.Challenge().status;
    }
    break;
  }
  pop.Send("QUIT");
  return o;
}

struct Case {
  const char* what;
  AuthMethod method;
  std::string user, token;
  bool signedIn;
};

const std::string kBig = "good-alice-" + std::string(4096, 'x');

// Good tokens first: a refusal makes dovecot hold back the next sign-ins.
std::vector<Case> Cases() {
  const std::string& big = kBig;
  return {
      {"XOAUTH2", AuthMethod::kXOAuth2, "alice", "good-alice-1", true},
      {"OAUTHBEARER", AuthMethod::kOAuthBearer, "alice", "good-alice-2", true},
      {"XOAUTH2, a 4 KB token", AuthMethod::kXOAuth2, "alice", big, true},
      {"OAUTHBEARER, a 4 KB token", AuthMethod::kOAuthBearer, "alice", big, true},
      {"XOAUTH2, a refused token", AuthMethod::kXOAuth2, "alice", "revoked-1", false},
      {"OAUTHBEARER, a refused token", AuthMethod::kOAuthBearer, "alice", "revoked-2", false},
      {"a token for someone else", AuthMethod::kXOAuth2, "alice", "good-bob-1", false},
  };
}

TEST(OAuthDovecot, Pop3SignIns) {
  for (const Case& c : Cases()) {
    Outcome o = SignIn(c.method, c.user, c.token);
    EXPECT_EQ(o.signedIn, c.signedIn) << c.what << ": " << o.text;
    if (c.signedIn) continue;
    // dovecot answers a refused token with a challenge before its final
    // -ERR: RFC 7628's status for OAUTHBEARER, Google's HTTP-like one for
    // XOAUTH2.
    EXPECT_TRUE(o.refused) << c.what << ": " << o.text;
    EXPECT_EQ(o.challengeStatus, c.method == AuthMethod::kOAuthBearer ? "invalid_token" : "401")
        << c.what << ": " << o.text;
    EXPECT_EQ(o.text.rfind(std::string(oauth::AuthMethodName(c.method)) + " sign-in refused: -ERR", 0), 0u)
        << c.what << ": " << o.text;
    EXPECT_EQ(o.text.find(c.token), std::string::npos) << c.what;
  }
}

// An SMTP reply: its lines until the one with a blank after the code;
// the last line is returned, the code in *code.
std::string SmtpReply(PeerLine& smtp, int* code, std::string* all = nullptr) {
  for (;;) {
    std::string line = smtp.Read();
    if (all) *all += line + "\n";
    if (line.size() < 3) {
      *code = -1;
      return line;
    }
    if (line.size() == 3 || line[3] != '-') {
      *code = std::atoi(line.substr(0, 3).c_str());
      return line;
    }
  }
}

TEST(OAuthDovecot, SmtpSignIns) {
  for (const Case& c : Cases()) {
    PeerLine smtp("POSTFIX_PORT");
    int code = 0;
    SmtpReply(smtp, &code);
    ASSERT_EQ(code, 220) << c.what;
    smtp.Send("EHLO client.lab.test");
    std::string ehlo;
    SmtpReply(smtp, &code, &ehlo);
    ASSERT_EQ(code, 250) << c.what;
    EXPECT_NE(ehlo.find(std::string(" ") + oauth::AuthMethodName(c.method)), std::string::npos) << ehlo;
    oauth::SaslSignIn s(Protocol::kSmtp, c.method, c.user, c.token, "localhost", 587);
    // The one-step form for short tokens, two steps past 512 bytes.
    EXPECT_EQ(s.TwoSteps(), c.token.size() > 300) << c.what;
    smtp.Send(s.Command());
    std::string last;
    for (int round = 0; round < 4; ++round) {
      last = SmtpReply(smtp, &code);
      if (code != 334) break;
      std::string response;
      smtp.Send(s.Answer(last.size() > 4 ? last.substr(4) : "", &response) ? response : "*");
    }
    if (c.signedIn) {
      EXPECT_EQ(code, 235) << c.what << ": " << last;
      EXPECT_FALSE(s.Refused()) << c.what;
    } else {
      EXPECT_EQ(code, 535) << c.what << ": " << last;
      EXPECT_TRUE(s.Refused()) << c.what << ": " << last;
      EXPECT_EQ(s.Challenge().status, c.method == AuthMethod::kOAuthBearer ? "invalid_token" : "401") << c.what;
      std::string text = s.RefusalText(last);
      EXPECT_EQ(text.rfind(std::string(oauth::AuthMethodName(c.method)) + " sign-in refused: 535", 0), 0u) << text;
    }
    smtp.Send("QUIT");
  }
}

}  // namespace

// The POP3 collector's OAuth2 sign-in (Pop3 Auth=XOAUTH2 or OAUTHBEARER)
// against scripted peers over TLS: the exact lines of the two-step AUTH
// exchange for tokens up to the largest taken, a refused token answered
// and its final error logged, a token source that gives nothing, and the
// refusal to send a token without TLS. The socket log is read back to see
// that no token, in any form, reaches it.
#include "mail/pop3clnt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Internet.h"
#include "base/statuswnd.h"
#include "net/socketlog.h"
#include "oauth/sasl.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/recording_window.h"
#include "support/scripted_peer.h"
#include "support/testpki.h"
#include "unit/mail/oauth_testing.h"

namespace {

using sktest::Pki;
using sktest::ReadFile;
using sktest::ScriptedPeer;
using oauthtest::kChallenge;
using oauthtest::LoggedSends;
using oauthtest::OAuthBearer;
using oauthtest::Token;
using oauthtest::XOAuth2;

class RecordingWindow : public sktest::RecordingWindow {
 public:
  RecordingWindow() : sktest::RecordingWindow(StatusRow::Pop3) {}
};


class Pop3OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Pki().dir.empty());
    SetStackAllowance(16384);
    char tmpl[] = "/tmp/sk_pop3oauth_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- event log\n%s", log_.Text().c_str());
    client_.reset();
    app_.reset();
    CloseSocketLog();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The token command's output lives in a file the command prints.
  void PutToken(const std::string& token) { std::ofstream(dir_ + "token") << token << "\n"; }
  std::string CatToken() { return "Pop3 Token Command=cat " + dir_ + "token\r\n"; }

  // signIn: more lines for a user's file (how that account signs in).
  void Configure(uint16_t port, const std::string& extra, const std::vector<std::string>& users = {"alice"},
                 const std::map<std::string, std::string>& signIn = {}) {
    client_.reset();
    app_.reset();
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_
                                         << "\r\nStop Import=YES\r\n[service net]\r\nSpool Path=" << dir_
                                         << "spool/\r\nNext Temp File=0\r\nPop3 Server=127.0.0.1\r\n"
                                         << "Pop Socket=" << port << "\r\nTLS CA File=" << Pki().caFile
                                         << "\r\nSocket Logging=POP3\r\n"
                                         << extra << "Pop3 Pipelining=NO\r\n";
    for (const std::string& user : users) {
      std::ofstream(dir_ + user + ".usr") << "";
      std::ofstream(dir_ + user + ".ini") << "[service net]\r\nPop Account=" << user
                                          << "\r\nPop Password=pw-" << user << "\r\n"
                                          << (signIn.count(user) ? signIn.at(user) : "");
    }
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    app_->LoadUserFiles();
    log_ = sktest::FakeEventLog();
    outcome_ = sktest::FakeOutcome();
    ClientServices s = app_->Services();
    s.log = &log_;
    s.importQueue = &queue_;
    s.outcome = &outcome_;
    client_ = std::make_unique<CPop3Client>(s);
  }

  void Run(ScriptedPeer& peer) {
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive() && peer.Done(); }, 20000))
        << "active " << client_->IsActive() << ", peer: " << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
    CloseSocketLog();
  }

  // Greeting, over TLS from the first byte or after STLS.
  static void Greeting(ScriptedPeer& p, bool implicit) {
    if (implicit) p.StartTls();
    p.SendLine("+OK Dovecot ready.");
    if (!implicit) p.Expect("STLS").SendLine("+OK Begin TLS negotiation now.").StartTls();
  }

  bool LogHas(const std::string& text) { return log_.Has(text); }

  platform::EventLoop loop_;
  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
  std::unique_ptr<CPop3Client> client_;
  RecordingWindow window_;
  sktest::FakeImportQueue queue_;
  sktest::FakeOutcome outcome_;
  sktest::FakeEventLog log_;
};

// Both mechanisms, over STLS and TLS from the first byte, with tokens from
// a few bytes to the largest taken: AUTH and the mechanism alone, the
// response after the empty challenge, then the mailbox as with a password.
TEST_F(Pop3OAuthTest, TwoStepSignInForEveryMechanismAndTokenLength) {
  struct Case {
    const char* method;
    bool implicit;
    size_t tokenBytes;
  };
  const Case cases[] = {
      {"XOAUTH2", false, 40},        {"XOAUTH2", true, 4096},      {"XOAUTH2", false, oauth::kMaxTokenBytes},
      {"OAUTHBEARER", true, 40},     {"oauthbearer", false, 4096}, {"OAUTHBEARER", true, oauth::kMaxTokenBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.implicit ? " implicit " : " STLS ") + std::to_string(c.tokenBytes));
    const std::string token = Token(c.tokenBytes);
    PutToken(token);
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), std::string("Pop3 TLS=") + (c.implicit ? "IMPLICIT" : "STARTTLS") +
                               "\r\nPop3 Auth=" + c.method + "\r\n" + CatToken());
    const bool bearer = std::string(c.method) != "XOAUTH2";
    const std::string mech = bearer ? "OAUTHBEARER" : "XOAUTH2";
    const std::string response = bearer ? OAuthBearer("alice", token, peer.Port()) : XOAuth2("alice", token);
    Greeting(peer, c.implicit);
    peer.Expect("AUTH " + mech).SendLine("+ ").Expect(response).SendLine("+OK Logged in.");
    peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK Logging out.").Drop();
    Run(peer);
    EXPECT_TRUE(peer.Secured());
    EXPECT_EQ(peer.Transcript(), std::string(c.implicit ? "" : "STLS\r\n") + "AUTH " + mech + "\r\n" + response +
                                     "\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(outcome_.failures.empty());
    EXPECT_TRUE(LogHas("\nNo messages waiting (pop3clnt #"));

    // The socket log shows the command and masks the response; neither the
    // token nor any piece of the response is in it.
    std::string sends = LoggedSends(ReadFile(dir_ + "socket.log"));
    EXPECT_NE(sends.find("AUTH " + mech + ".." + std::string(socketlog::kSecretMask) + "..STAT..QUIT.."),
              std::string::npos)
        << sends;
    oauthtest::ExpectNoToken(sends, log_.Text(), token, response);
  }
}

// A refused token: the failure challenge is answered (an empty line, or
// ^A for OAUTHBEARER), and the final error goes to the log, with what the
// challenge said, and to the row. The account fails; nothing else is sent.
TEST_F(Pop3OAuthTest, RefusedTokenAnswersTheChallengeAndLogsTheFinalError) {
  for (const std::string method : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(method);
    const std::string token = Token(4096);
    PutToken(token);
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), "Pop3 TLS=STARTTLS\r\nPop3 Auth=" + method + "\r\n" + CatToken());
    const std::string response = method == "XOAUTH2" ? XOAuth2("alice", token) : OAuthBearer("alice", token, peer.Port());
    const std::string answer = method == "XOAUTH2" ? "" : "AQ==";
    Greeting(peer, false);
    peer.Expect("AUTH " + method).SendLine("+ ").Expect(response).SendLine("+ " + kChallenge);
    peer.Expect(answer).SendLine("-ERR [AUTH] Authentication failed.").Drop();
    Run(peer);
    EXPECT_EQ(peer.Transcript(), "STLS\r\nAUTH " + method + "\r\n" + response + "\r\n" + answer + "\r\n");
    EXPECT_TRUE(LogHas("\nERR " + method +
                       " sign-in refused: -ERR [AUTH] Authentication failed. " + oauthtest::kChallengeSays +
                       " (pop3clnt #"));
    EXPECT_TRUE(window_.Saw("-ERR [AUTH] Authentication failed."));
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"POP3"});
    EXPECT_EQ(queue_.Text(), "");
    // The answer to the challenge is masked too (an empty one has nothing
    // to mask).
    std::string mask(socketlog::kSecretMask);
    std::string sends = LoggedSends(ReadFile(dir_ + "socket.log"));
    EXPECT_EQ(sends, "STLS..AUTH " + method + ".." + mask + ".." + (answer.empty() ? "" : mask) + "..");
    oauthtest::ExpectNoToken(sends, log_.Text(), token, response);
  }
}

// No token: that account fails with the source's own words (the command's
// complaint, or the sign-in to make again) before anything is connected;
// the next account is still served.
TEST_F(Pop3OAuthTest, TokenSourceFailureFailsThatAccountOnly) {
  PutToken("tok-bob");
  ScriptedPeer peer(loop_);
  // Only bob has a token; the command says so on its standard error.
  Configure(peer.Port(),
            "Pop3 TLS=IMPLICIT\r\nPop3 Auth=XOAUTH2\r\nPop3 Token Shell=YES\r\n"
            "Pop3 Token Command=if [ \"$SKYLARK_OAUTH_ACCOUNT\" = bob ]; then cat " +
                dir_ + "token; else echo \"no token for $SKYLARK_OAUTH_ACCOUNT\" >&2; exit 3; fi\r\n",
            {"alice", "bob"});
  Greeting(peer, true);
  peer.Expect("AUTH XOAUTH2").SendLine("+ ").Expect(XOAuth2("bob", "tok-bob")).SendLine("+OK Logged in.");
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK Logging out.").Drop();
  Run(peer);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_TRUE(LogHas("\nERR No OAuth2 token for alice: ")) << log_.Text();
  EXPECT_TRUE(LogHas("no token for alice")) << log_.Text();
  EXPECT_FALSE(LogHas("account alice")) << "no connection for alice";
  EXPECT_TRUE(window_.Saw("!Err - no OAuth2 token"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"POP3"});

  // The stored grant: none was made for either account (bob's files are
  // still there), so each fails with its own hint.
  ScriptedPeer none(loop_);
  none.Silence();
  Configure(none.Port(), "Pop3 TLS=IMPLICIT\r\nPop3 Auth=OAUTHBEARER\r\nOAuth Provider=MICROSOFT\r\n"
                         "OAuth Client Id=client-1\r\n");
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 5000));
  EXPECT_EQ(none.Connections(), 0);
  EXPECT_TRUE(LogHas("\nERR No OAuth2 token for alice: no OAuth2 sign-in for alice: sign in again with skylark "
                     "--oauth-login net alice (pop3clnt #"))
      << log_.Text();
  EXPECT_TRUE(LogHas("\nERR No OAuth2 token for bob: no OAuth2 sign-in for bob: sign in again with skylark "
                     "--oauth-login net bob (pop3clnt #"));
  EXPECT_EQ(outcome_.failures, (std::vector<std::string>{"POP3", "POP3"}));
}

// Each account signs in its own way, as its user's file says, else as the
// service says: in one run, alice by password and bob by OAuth2 with his
// own token command (the service's refuses to run), then the other way
// round with the service choosing XOAUTH2 and alice's file PASSWORD.
TEST_F(Pop3OAuthTest, EachAccountSignsInAsItsUserFileSays) {
  PutToken("tok-bob");
  const std::string refuse = "Pop3 Token Command=false\r\n";
  struct Case {
    std::string service;
    std::map<std::string, std::string> files;
  };
  const Case cases[] = {
      {refuse, {{"bob", "Pop3 Auth=XOAUTH2\r\n" + CatToken()}}},
      {"Pop3 Auth=XOAUTH2\r\n" + CatToken(), {{"alice", "Pop3 Auth=PASSWORD\r\n" + refuse}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), "Pop3 TLS=IMPLICIT\r\n" + c.service, {"alice", "bob"}, c.files);
    Greeting(peer, true);
    peer.Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice").SendLine("+OK Logged in.");
    peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK Logging out.").Drop().NextConnection();
    Greeting(peer, true);
    peer.Expect("AUTH XOAUTH2").SendLine("+ ").Expect(XOAuth2("bob", "tok-bob")).SendLine("+OK Logged in.");
    peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK Logging out.").Drop();
    Run(peer);
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-alice\r\nSTAT\r\nQUIT\r\nAUTH XOAUTH2\r\n" +
                                     XOAuth2("bob", "tok-bob") + "\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(outcome_.failures.empty()) << log_.Text();
    EXPECT_FALSE(LogHas("ERR")) << log_.Text();
  }
}

// A bad choice in one user's file fails that account alone, saying whose
// file it is (a method the collector does not know, an OAuth2 method where
// the service makes no TLS); the other account is still collected.
TEST_F(Pop3OAuthTest, ABadSignInInOneUserFileFailsThatAccountOnly) {
  struct Case {
    std::string tls;
    std::string bobSignIn;
    std::string logged;
  };
  const Case cases[] = {
      {"IMPLICIT", "Pop3 Auth=CRAM-MD5\r\n",
       "\nERR Pop3 Auth=CRAM-MD5 is not PASSWORD, XOAUTH2 or OAUTHBEARER (account bob, in the file of user bob) "
       "(pop3clnt #"},
      {"NONE", "Pop3 Auth=XOAUTH2\r\n",
       "\nERR Pop3 Auth=XOAUTH2 needs Pop3 TLS=STARTTLS or IMPLICIT: the token is not sent in plain text (account "
       "bob, in the file of user bob) (pop3clnt #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bobSignIn);
    PutToken("tok");
    ScriptedPeer peer(loop_);
    // bob comes first here, so the account after his is the one that runs.
    Configure(peer.Port(), "Pop3 TLS=" + c.tls + "\r\n", {"bob", "carol"}, {{"bob", c.bobSignIn + CatToken()}});
    if (c.tls == "IMPLICIT")
      Greeting(peer, true);
    else
      peer.SendLine("+OK Dovecot ready.");
    peer.Expect("USER carol").SendLine("+OK").Expect("PASS pw-carol").SendLine("+OK Logged in.");
    peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK Logging out.").Drop();
    Run(peer);
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(peer.Transcript(), "USER carol\r\nPASS pw-carol\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(LogHas(c.logged)) << log_.Text();
    EXPECT_FALSE(LogHas(", account bob (")) << "no connection for bob";
    EXPECT_TRUE(LogHas(", account carol (")) << log_.Text();
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"POP3"});
  }
}

// A token never goes in the clear: with Pop3 TLS NONE (the default) an
// OAuth2 method connects nowhere; a method the collector does not know is
// refused the same way rather than taken for a password.
TEST_F(Pop3OAuthTest, NoTokenWithoutTlsAndNoUnknownMethod) {
  struct Case {
    std::string settings;
    std::string logged;
    std::string row;
  };
  const Case cases[] = {
      {"Pop3 Auth=XOAUTH2\r\n",
       "\nERR Pop3 Auth=XOAUTH2 needs Pop3 TLS=STARTTLS or IMPLICIT: the token is not sent in plain text (pop3clnt #",
       "!Err - OAuth2 needs TLS"},
      {"Pop3 TLS=NONE\r\nPop3 Auth= oauthbearer \r\n",
       "\nERR Pop3 Auth=OAUTHBEARER needs Pop3 TLS=STARTTLS or IMPLICIT: the token is not sent in plain text "
       "(pop3clnt #",
       "!Err - OAuth2 needs TLS"},
      {"Pop3 TLS=STARTTLS\r\nPop3 Auth=CRAM-MD5\r\n",
       "\nERR Pop3 Auth=CRAM-MD5 is not PASSWORD, XOAUTH2 or OAUTHBEARER (pop3clnt #", "!Err - bad Pop3 Auth setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    PutToken("tok");
    ScriptedPeer peer(loop_);
    peer.Silence();
    Configure(peer.Port(), c.settings + CatToken());
    EXPECT_FALSE(client_->Start(&window_));
    loop_.RunUntil([] { return false; }, 100);
    EXPECT_FALSE(client_->IsActive());
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_TRUE(LogHas(c.logged)) << log_.Text();
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"POP3"});
  }
}

}  // namespace

// The SMTP sender's OAuth2 login (Smtp Auth=XOAUTH2 or OAUTHBEARER) to the
// gateway against scripted peers over TLS: the one-step AUTH line while it
// fits 512 bytes and the two-step exchange past that, tokens up to the
// largest taken, a refused token answered and its final error logged, a
// token source that gives nothing, and the refusal to send a token without
// TLS. The socket log is read back to see that no token reaches it.
#include "mail/smtpclnt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Internet.h"
#include "base/statuswnd.h"
#include "net/dnsmx.h"
#include "net/socketlog.h"
#include "oauth/grantstore.h"
#include "oauth/sasl.h"
#include "oauth/tokensource.h"
#include "platform/eventloop.h"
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

std::string Host() {
  char host[64];
  CInternetApp::GetLocalHostName(host, sizeof host);
  return host;
}

class FakeResults : public CSmtpClient::Results {
 public:
  std::string UserName() override { return "joe"; }
  void WriteSuccess(const std::string& file, const std::string& tag) override { successes.push_back(tag); }
  bool AddDelivery(const std::string&, const std::string&) override { return true; }
  std::vector<std::string> successes;
};


class SmtpOAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Pki().dir.empty());
    SetStackAllowance(16384);
    DnsCacheClear();
    char tmpl[] = "/tmp/sk_smtpoauth_XXXXXX";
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
    DnsCacheClear();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void PutToken(const std::string& token) { std::ofstream(dir_ + "token") << token << "\n"; }
  std::string CatToken() { return "Smtp Token Command=cat " + dir_ + "token\r\n"; }

  void Configure(uint16_t port, const std::string& extra) {
    client_.reset();
    app_.reset();
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_ << "\r\n[service net]\r\nSpool Path="
                                         << dir_ << "spool/\r\nNext Temp File=0\r\nNext Message Id=7\r\n"
                                         << "Email Address=joe@lab.test\r\nSmtp Client Socket=" << port
                                         << "\r\nSmtp Mail Gateway=127.0.0.1\r\nSmtp Send Route=GATEWAY\r\n"
                                         << "Smtp Auth User=joe\r\nTLS CA File=" << Pki().caFile
                                         << "\r\nSocket Logging=SMTPTX\r\nSmtp Pipelining=NO\r\n"
                                         << extra;
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    log_ = sktest::FakeEventLog();
    outcome_ = sktest::FakeOutcome();
    results_ = FakeResults();
    window_.rows.clear();
    ClientServices s = app_->Services();
    s.log = &log_;
    s.outcome = &outcome_;
    client_ = std::make_unique<CSmtpClient>(s, &results_);
    std::ofstream(dir_ + "m.txt", std::ios::binary) << "Hello\r\n";
  }
  void Queue(const std::string& tag, const std::string& to) { client_->QueueMessage(tag, to, 0, "s", dir_ + "m.txt"); }

  void Run(ScriptedPeer& peer) {
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle() && (peer.Done() || !peer.Failure().empty()); }, 20000))
        << "idle " << client_->IsIdle() << ", peer: " << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
    CloseSocketLog();
  }

  // Up to the EHLO reply over TLS, which offers both mechanisms.
  static void Greeting(ScriptedPeer& p, bool implicit) {
    if (implicit) p.StartTls();
    p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    if (!implicit) {
      p.SendLine("250-mail.test").SendLine("250 STARTTLS");
      p.Expect("STARTTLS").SendLine("220 2.0.0 Ready to start TLS").StartTls().Expect("EHLO " + Host());
    }
    p.SendLine("250-mail.test").SendLine("250 AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER");
  }
  static void Mail(ScriptedPeer& p) {
    p.Expect("MAIL FROM:<joe@lab.test>").SendLine("250 2.1.0 Ok").Expect("RCPT TO:<a@x.test>").SendLine("250 Ok");
    p.Expect("DATA").SendLine("354 go ahead").ExpectUntil(".").SendLine("250 2.0.0 Ok: queued");
    p.Expect("QUIT").SendLine("221 2.0.0 Bye").Drop();
  }
  std::string Ehlos(bool implicit) {
    return implicit ? "EHLO " + Host() + "\r\n" : "EHLO " + Host() + "\r\nSTARTTLS\r\nEHLO " + Host() + "\r\n";
  }

  platform::EventLoop loop_;
  std::string dir_;
  std::unique_ptr<CInternetApp> app_;
  std::unique_ptr<CSmtpClient> client_;
  sktest::RecordingWindow window_{StatusRow::SmtpTx};
  FakeResults results_;
  sktest::FakeOutcome outcome_;
  sktest::FakeEventLog log_;
};

// One step while "AUTH <mechanism> <response>" and its CR LF fit 512
// bytes, two steps (the response after the empty 334) past that; both
// mechanisms, STARTTLS and TLS from the first byte, tokens to 16 KB.
TEST_F(SmtpOAuthTest, OneStepUpTo512BytesTwoStepsPastAndTheMailGoes) {
  struct Case {
    const char* method;
    bool implicit;
    size_t tokenBytes;
    bool twoSteps;
  };
  // An XOAUTH2 response for joe is 4/3 of 23 bytes and the token: 349
  // token bytes make a line of 511 bytes, 350 one of 515.
  const Case cases[] = {
      {"XOAUTH2", false, 40, false},
      {"XOAUTH2", true, 349, false},
      {"XOAUTH2", false, 350, true},
      {"XOAUTH2", true, 4096, true},
      {"OAUTHBEARER", true, 40, false},
      {"OAUTHBEARER", false, 4096, true},
      {"OAUTHBEARER", true, oauth::kMaxTokenBytes, true},
      {"XOAUTH2", false, oauth::kMaxTokenBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.implicit ? " implicit " : " STARTTLS ") + std::to_string(c.tokenBytes));
    const std::string token = Token(c.tokenBytes);
    PutToken(token);
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), std::string("Smtp TLS=") + (c.implicit ? "IMPLICIT" : "STARTTLS") + "\r\nSmtp Auth=" +
                               c.method + "\r\n" + CatToken());
    const std::string mech = c.method;
    const std::string response = mech == "XOAUTH2" ? XOAuth2("joe", token) : OAuthBearer("joe", token, peer.Port());
    const std::string oneLine = "AUTH " + mech + " " + response;
    if (c.tokenBytes == 349) {
      EXPECT_EQ(oneLine.size() + 2, 511u);
    }
    if (c.tokenBytes == 350) {
      EXPECT_EQ(oneLine.size() + 2, 515u);
    }
    Greeting(peer, c.implicit);
    std::string auth;
    if (c.twoSteps) {
      peer.Expect("AUTH " + mech).SendLine("334 ").Expect(response);
      auth = "AUTH " + mech + "\r\n" + response + "\r\n";
    } else {
      peer.Expect(oneLine);
      auth = oneLine + "\r\n";
    }
    peer.SendLine("235 2.7.0 Authentication successful");
    Mail(peer);
    Queue("t", "a@x.test");
    Run(peer);
    EXPECT_TRUE(peer.Secured());
    std::string transcript = peer.Transcript();
    EXPECT_EQ(transcript.substr(0, transcript.find("MAIL FROM")), Ehlos(c.implicit) + auth);
    EXPECT_EQ(results_.successes, std::vector<std::string>{"t"});
    EXPECT_TRUE(outcome_.failures.empty());
    EXPECT_TRUE(log_.Has("\nLogged in as joe (smtpclnt #"));

    // The command shown up to its response, which is masked in either form.
    std::string sends = LoggedSends(ReadFile(dir_ + "socket.log"));
    std::string mask(socketlog::kSecretMask);
    EXPECT_NE(sends.find("AUTH " + mech + (c.twoSteps ? ".." : " ") + mask + "..MAIL FROM:<joe@lab.test>.."),
              std::string::npos)
        << sends;
    oauthtest::ExpectNoToken(sends, log_.Text(), token, response);
  }
}

// A refused token: the failure challenge is answered, the final error is
// logged with what the challenge said and shown, the message fails, and
// the rest of the run is not tried with the same login.
TEST_F(SmtpOAuthTest, RefusedTokenAnswersTheChallengeAndFailsTheRun) {
  for (const std::string method : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(method);
    const std::string token = Token(4096);
    PutToken(token);
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), "Smtp TLS=IMPLICIT\r\nSmtp Auth=" + method + "\r\n" + CatToken());
    const std::string response = method == "XOAUTH2" ? XOAuth2("joe", token) : OAuthBearer("joe", token, peer.Port());
    const std::string answer = method == "XOAUTH2" ? "" : "AQ==";
    Greeting(peer, true);
    peer.Expect("AUTH " + method).SendLine("334 ").Expect(response).SendLine("334 " + kChallenge);
    peer.Expect(answer).SendLine("535 5.7.8 Username and Password not accepted.");
    peer.Expect("QUIT").SendLine("221 Bye").Drop();
    Queue("one", "a@x.test");
    Queue("two", "b@x.test");
    Run(peer);
    EXPECT_EQ(peer.Transcript(),
              Ehlos(true) + "AUTH " + method + "\r\n" + response + "\r\n" + answer + "\r\nQUIT\r\n");
    const std::string refusal =
        method + " sign-in refused: 535 5.7.8 Username and Password not accepted. " + oauthtest::kChallengeSays;
    EXPECT_TRUE(log_.Has("\nERR " + refusal + " (smtpclnt #")) << log_.Text();
    EXPECT_TRUE(window_.Saw(refusal));
    EXPECT_TRUE(log_.Has("Login to 127.0.0.1 refused: the mail left is not sent in this run"));
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 2u);
  }
}

// No token: the command's complaint (or the sign-in to make again) in the
// log, no AUTH and nothing of the mail sent, and the messages left not
// tried again for the same missing token.
TEST_F(SmtpOAuthTest, TokenSourceFailureFailsTheMessagesOfTheConnection) {
  struct Case {
    std::string settings;
    std::string logged;
    size_t storedTokenBytes = 0;  // a grant stored with an access token this long, good for a day
  };
  const std::string google = "OAuth Provider=GOOGLE\r\nOAuth Client Id=client-1\r\n";
  const Case cases[] = {
      {"Smtp Token Shell=YES\r\nSmtp Token Command=echo \"refresh failed for $SKYLARK_OAUTH_ACCOUNT\" >&2; exit 1\r\n",
       "refresh failed for joe"},
      {"Smtp Token Command=true\r\n", "\nERR No OAuth2 token for joe: "},
      // One byte past the largest token any buffer is made for, from
      // either source.
      {CatToken(), "\nERR No OAuth2 token for joe: the token command printed more than 16 KB (smtpclnt #"},
      {google,
       "\nERR No OAuth2 token for joe: the token source gave an access token of more than 16384 bytes (smtpclnt #",
       oauth::kMaxTokenBytes + 1},
      {google,
       "\nERR No OAuth2 token for joe: no OAuth2 sign-in for joe: sign in again with skylark --oauth-login net joe "
       "(smtpclnt #"},
  };
  PutToken(Token(oauth::kMaxTokenBytes + 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    oauth::GrantStore store(dir_, "net", "joe");
    if (c.storedTokenBytes) {
      std::string why;
      ASSERT_TRUE(store.Save({"rt-1", Token(c.storedTokenBytes), oauth::SystemSeconds() + 86400}, &why)) << why;
    } else {
      ::unlink(store.Path().c_str());
    }
    ScriptedPeer peer(loop_);
    Configure(peer.Port(), "Smtp TLS=IMPLICIT\r\nSmtp Auth=XOAUTH2\r\n" + c.settings);
    Greeting(peer, true);
    peer.Expect("QUIT").SendLine("221 Bye").Drop();
    Queue("one", "a@x.test");
    Queue("two", "b@x.test");
    Run(peer);
    EXPECT_EQ(peer.Transcript(), Ehlos(true) + "QUIT\r\n");
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    EXPECT_TRUE(window_.Saw("!Err - no OAuth2 token"));
    EXPECT_TRUE(log_.Has("No OAuth2 token for joe: the mail left is not sent in this run"));
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 2u);
  }
}

// Without TLS no token goes out, whatever Smtp Auth Plaintext says; a
// method the sender does not know sends nothing at all.
TEST_F(SmtpOAuthTest, NoTokenWithoutTlsAndNoUnknownMethod) {
  struct Case {
    std::string settings;
    std::string logged;
    std::string row;
  };
  const Case cases[] = {
      {"Smtp Auth=XOAUTH2\r\n",
       "\nERR Smtp Auth=XOAUTH2 needs Smtp TLS=STARTTLS or IMPLICIT: the token is not sent in plain text (smtpclnt #",
       "!Err - OAuth2 needs TLS"},
      {"Smtp Auth=OAUTHBEARER\r\nSmtp Auth Plaintext=YES\r\nSmtp TLS=NONE\r\n",
       "\nERR Smtp Auth=OAUTHBEARER needs Smtp TLS=STARTTLS or IMPLICIT: the token is not sent in plain text "
       "(smtpclnt #",
       "!Err - OAuth2 needs TLS"},
      {"Smtp Auth=SCRAM\r\nSmtp TLS=IMPLICIT\r\n",
       "\nERR Smtp Auth=SCRAM is not PASSWORD, XOAUTH2 or OAUTHBEARER: no mail is sent (smtpclnt #",
       "!Err - bad Smtp Auth setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    PutToken("tok");
    ScriptedPeer peer(loop_);
    peer.Silence();
    Configure(peer.Port(), c.settings + CatToken());
    Queue("one", "a@x.test");
    Queue("two", "b@x.test");
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle(); }, 5000));
    loop_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
  }
}

}  // namespace

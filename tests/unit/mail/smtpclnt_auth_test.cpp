// The SMTP sender's login (AUTH PLAIN and LOGIN, bytes exact and masked in
// the socket log, refused or not possible) and its TLS: STARTTLS required
// and not offered or refused, bytes after the STARTTLS reply, TLS from the
// first byte, and the same over TLS with the scripted peer as the server.
#include "unit/mail/smtpclnt_fixture.h"
#include "support/socket_log.h"

namespace {

using namespace smtptest;

// ---------------------------------------------------------------------------
// Login

using sktest::LoggedSends;

// "s3cret pw!" in the stored "$" form: the password is decoded as every
// stored password is.
const char* const kStoredPassword = "$Al5E:L ADK";
const char* const kPassword = "s3cret pw!";

TEST_F(SmtpClientTest, LoginWithPlainOrLoginBytesExactAndMaskedInTheSocketLog) {
  struct Case {
    const char* what;
    std::string offered;                     // the AUTH line of the EHLO reply
    std::vector<std::string> dialogue;       // client line, server reply, ...
    std::string logged;                      // those lines in the socket log
  };
  const std::string plain = SmtpBase64(std::string("\0joe\0", 5) + kPassword);
  const std::vector<Case> cases = {
      {"PLAIN preferred, with its initial response",
       "250-AUTH LOGIN PLAIN",
       {"AUTH PLAIN " + plain, "235 2.7.0 Authentication successful"},
       "AUTH PLAIN ********.."},
      {"LOGIN when only that is offered",
       "250-AUTH=LOGIN",
       {"AUTH LOGIN", "334 VXNlcm5hbWU6", SmtpBase64("joe"), "334 UGFzc3dvcmQ6", SmtpBase64(kPassword),
        "235 2.7.0 Authentication successful"},
       "AUTH LOGIN..********..********.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    peer.SendLine("250-mail.test").SendLine("250-PIPELINING").SendLine(c.offered).SendLine("250 8BITMIME");
    for (size_t i = 0; i + 1 < c.dialogue.size(); i += 2) peer.Expect(c.dialogue[i]).SendLine(c.dialogue[i + 1]);
    Transaction(peer, {"a@x.test"});
    Bye(peer);
    Configure(peer, std::string("Smtp Mail Gateway=127.0.0.1\r\nSocket Logging=SMTPTX\r\n") +
                               "Smtp Auth User=joe\r\nSmtp Auth Password=" + kStoredPassword +
                               "\r\nSmtp Auth Plaintext=YES\r\n");
    results_ = FakeResults();
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    std::string f = PutFile("m.txt", "x\r\n");
    COutgoingMail* m = Queue("t", "a@x.test", "s", f);
    Run({&peer});
    CloseSocketLog();

    std::string expected = "EHLO " + Host() + "\r\n";
    for (size_t i = 0; i < c.dialogue.size(); i += 2) expected += c.dialogue[i] + "\r\n";
    EXPECT_EQ(FixDate(peer.Transcript()), expected + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
    EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
    EXPECT_TRUE(LogHas("\nLogged in as joe (smtpclnt #"));

    std::string log = ReadFile(dir_ + "socket.log");
    std::string sends = LoggedSends(log);
    EXPECT_NE(sends.find("EHLO " + Host() + ".." + c.logged + "MAIL FROM:<joe.bloggs@lab.test>.."),
              std::string::npos)
        << sends;
    // Neither the password, nor any credential in its encoded form, nor
    // their length.
    for (const std::string& secret : {std::string(kPassword), plain, SmtpBase64(kPassword), SmtpBase64("joe")})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The server's replies are still logged.
    EXPECT_NE(log.find("Recv("), std::string::npos);
  }
}

TEST_F(SmtpClientTest, RefusedLoginFailsTheConnectionAndTheRestOfTheRun) {
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN");
  peer.ExpectAny().SendLine("535 5.7.8 Error: authentication failed: bad password");
  Bye(peer);
  Configure(peer, std::string("Smtp Mail Gateway=127.0.0.1\r\nSmtp Auth User=joe\r\n") +
                             "Smtp Auth Password=wrong\r\nSmtp Auth Plaintext=YES\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("one", "a@x.test", "s", f, {"b@x.test"});
  Queue("two", "c@x.test", "s", f);
  Run({&peer});
  // One try: the copy recipient and the next message are not tried with
  // the same refused login.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Lines().size(), 3u);  // EHLO, AUTH, QUIT: nothing of the mail
  EXPECT_TRUE(results_.successes.empty());
  EXPECT_EQ(outcome_.failures.size(), 2u);
  EXPECT_TRUE(LogHas("\nERR 535 5.7.8 Error: authentication failed: bad password (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("535 5.7.8 Error: authentication failed: bad password"));
  EXPECT_TRUE(LogHas("Login to 127.0.0.1 refused: the mail left is not sent in this run"));
  EXPECT_TRUE(Exists(f));
}

TEST_F(SmtpClientTest, LoginNotPossibleEndsTheConnectionBeforeAnyCredential) {
  struct Case {
    const char* what;
    std::string extra;   // settings beyond the gateway and the user
    std::function<void(ScriptedPeer&)> script;
    int connections;
    std::string logged;
    std::string row;
  };
  const std::vector<Case> cases = {
      // No TLS and no leave to log in without: nothing is sent at all.
      {"plain text not allowed", "Smtp Auth Password=pw\r\n", [](ScriptedPeer& p) { p.Silence(); }, 0,
       "Smtp Auth User is set but Smtp TLS is NONE: the password is not sent in plain text unless Smtp Auth "
       "Plaintext is YES",
       "!Err - login needs TLS"},
      {"\"NO\" is no leave either", "Smtp Auth Password=pw\r\nSmtp Auth Plaintext=NO\r\n",
       [](ScriptedPeer& p) { p.Silence(); }, 0, "Smtp TLS is NONE", "!Err - login needs TLS"},
      {"no mechanism the sender speaks", "Smtp Auth Password=pw\r\nSmtp Auth Plaintext=YES\r\n",
       [](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 AUTH CRAM-MD5 GSSAPI");
         Bye(p);
         // Nothing was refused: the next message tries again.
         p.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 AUTH CRAM-MD5 GSSAPI");
         Bye(p);
       },
       2, "127.0.0.1 offers no AUTH PLAIN or LOGIN", "!Err - no login offered"},
      {"no AUTH at all", "Smtp Auth Plaintext=YES\r\n",
       [](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
         p.SendLine("250-mail.test").SendLine("250 SIZE 1000");
         Bye(p);
         p.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250 mail.test");
         Bye(p);
       },
       2, "127.0.0.1 offers no AUTH PLAIN or LOGIN", "!Err - no login offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\nSmtp Auth User=joe\r\n" + c.extra);
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Queue("u", "b@x.test", "s", PutFile("m.txt", "x\r\n"));
    // A peer that is never connected to never plays its script.
    Run(c.connections ? std::vector<ScriptedPeer*>{&peer} : std::vector<ScriptedPeer*>{});
    loop_.RunUntil([] { return false; }, 50);
    EXPECT_EQ(peer.Connections(), c.connections);
    for (const std::string& line : peer.Lines()) EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
    EXPECT_TRUE(LogHas(c.logged));
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
  }
}

TEST_F(SmtpClientTest, MailExchangersAreNeverGivenTheLogin) {
  // Straight to the exchanger: a plain greeting, no AUTH, and no refusal
  // for want of TLS either (the login is the gateway's).
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@one.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                             kLoopbackExchangers + "Smtp Auth User=joe\r\nSmtp Auth Password=pw\r\n");
  CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
  Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_FALSE(LogHas("Smtp Auth"));
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(SmtpClientTest, StartTlsRequiredButNotOfferedOrRefusedEndsTheConnectionInPlainText) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string transcript;  // after the EHLO line
    std::string logged;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"not offered",
       [](ScriptedPeer& p) { p.SendLine("250-mail.test").SendLine("250-AUTH PLAIN").SendLine("250 8BITMIME"); },
       "QUIT\r\n", "\nERR 127.0.0.1 does not offer STARTTLS (smtpclnt #", "!Err - no STARTTLS offered"},
      {"offered only as a parameter of another keyword",
       [](ScriptedPeer& p) { p.SendLine("250-mail.test").SendLine("250 X-NOT STARTTLS"); }, "QUIT\r\n",
       "\nERR 127.0.0.1 does not offer STARTTLS (smtpclnt #", "!Err - no STARTTLS offered"},
      {"refused with 454",
       [](ScriptedPeer& p) {
         p.SendLine("250-mail.test").SendLine("250 STARTTLS");
         p.Expect("STARTTLS").SendLine("454 4.7.0 TLS not available due to local problem");
       },
       "STARTTLS\r\nQUIT\r\n",
       "\nERR 127.0.0.1 does not do STARTTLS, which Smtp TLS=STARTTLS requires: 454 4.7.0 TLS not available due "
       "to local problem (smtpclnt #",
       "!Err - server refused STARTTLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    c.script(peer);
    Bye(peer);
    // The next message meets the same server again, and the same refusal.
    peer.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
    c.script(peer);
    Bye(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=starttls\r\n");
    outcome_ = FakeOutcome();
    window_.rows.clear();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("t", "a@x.test", "s", f);
    Queue("u", "b@x.test", "s", f);
    Run({&peer});
    std::string once = "EHLO " + Host() + "\r\n" + c.transcript;
    EXPECT_EQ(peer.Transcript(), once + once);
    EXPECT_EQ(LogCount(c.logged), 2u);
    EXPECT_TRUE(window_.Saw(c.row));
    EXPECT_EQ(outcome_.failures.size(), 2u);
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_TRUE(Exists(f));
  }
}

TEST_F(SmtpClientTest, BytesAfterTheStartTlsReplyAreDiscardedAndTheNextConnectionIsPlainAgain) {
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 STARTTLS");
  // The reply and a forged one in the same packet: were the forged one
  // read after the switch, it would pass for the server's word over TLS.
  peer.Expect("STARTTLS").Send("220 2.0.0 Ready to start TLS\r\n250 AUTH PLAIN\r\n");
  // Not a TLS server: what comes next is the client's handshake, and the
  // connection ends under it.
  peer.Pause(1000).Drop();
  // The next message's connection begins in plain text, as any does.
  peer.NextConnection().SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
  peer.SendLine("250-mail.test").SendLine("250 STARTTLS").Expect("STARTTLS").SendLine("454 4.7.0 not now");
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=STARTTLS\r\nSocket Logging=SMTPTX\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("t", "a@x.test", "s", f);
  Queue("u", "b@x.test", "s", f);
  Run({&peer});
  CloseSocketLog();

  EXPECT_TRUE(LogHas("\nERR 16 bytes 127.0.0.1 sent after its STARTTLS reply were discarded (smtpclnt #"));
  EXPECT_TRUE(LogHas("\nERR TLS with 127.0.0.1 failed: "));
  EXPECT_TRUE(window_.Saw("!Err - TLS: handshake failed"));
  // After STARTTLS only the handshake went out: no EHLO, no AUTH, no
  // MAIL in plain text.
  const std::string& t = peer.Transcript();
  std::string head = "EHLO " + Host() + "\r\nSTARTTLS\r\n";
  ASSERT_EQ(t.compare(0, head.size(), head), 0) << t;
  EXPECT_EQ(t.substr(head.size(), 2), std::string("\x16\x03", 2));  // a TLS handshake record
  EXPECT_EQ(t.find("MAIL FROM"), std::string::npos);
  std::string second = "EHLO " + Host() + "\r\nSTARTTLS\r\nQUIT\r\n";
  EXPECT_EQ(t.substr(t.size() - second.size()), second);
  EXPECT_EQ(outcome_.failures.size(), 2u);
  // The socket log says what was dropped.
  EXPECT_NE(ReadFile(dir_ + "socket.log").find("Discarded("), std::string::npos);
}

TEST_F(SmtpClientTest, ImplicitTlsThatCannotBeMadeNamesItsReasonAndSendsNothingPlain) {
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(ScriptedPeer&)> script;
    std::string row;
  };
  const std::vector<Case> cases = {
      // A plain server greets at once; the client's first bytes are its
      // handshake, and the greeting is no TLS record.
      {"a plain server", "", [](ScriptedPeer& p) { p.SendLine("220 mail.test ESMTP").Pause(300).Drop(); },
       "!Err - TLS: handshake failed"},
      {"an authority file that cannot be read", "TLS CA File=/nonexistent/ca.pem\r\n",
       [](ScriptedPeer& p) { p.Pause(300).Drop(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=Implicit\r\n" + c.extra);
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Run({&peer});
    EXPECT_TRUE(LogHas("\nERR TLS with 127.0.0.1 failed: "));
    bool rowSeen = false;
    for (const std::string& r : window_.rows) rowSeen |= r.rfind("!Err - TLS: ", 0) == 0;
    EXPECT_TRUE(rowSeen);
    if (!c.row.empty()) {
      EXPECT_TRUE(window_.Saw(c.row));
    }
    EXPECT_EQ(outcome_.failures.size(), 1u);
    // Nothing of the dialogue in plain text.
    EXPECT_EQ(peer.Transcript().find("HELO"), std::string::npos);
    if (!peer.Transcript().empty()) {
      EXPECT_EQ(peer.Transcript()[0], '\x16');
    }
  }
}

TEST_F(SmtpClientTest, AnUnknownTlsWordSendsNothing) {
  ScriptedPeer peer(loop_);
  peer.Silence();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=SSL\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
  Queue("u", "b@x.test", "s", PutFile("m.txt", "x\r\n"));
  Run({});
  loop_.RunUntil([] { return false; }, 50);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(LogCount("Bad Smtp TLS setting SSL: no mail is sent"), 1u);
  EXPECT_TRUE(window_.Saw("!Err - bad Smtp TLS setting"));
  EXPECT_EQ(outcome_.failures.size(), 2u);
}

// ---------------------------------------------------------------------------
// Over TLS: the scripted peer switches to TLS as the server.
using sktest::Pki;

TEST_F(SmtpClientTest, StartTlsThenEhloAgainAndLoginOverTlsBytesExact) {
  ASSERT_FALSE(Pki().dir.empty());
  ScriptedPeer peer(loop_);
  peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host());
  // Before TLS the server offers no login; the sender must not decide on
  // what it said then.
  peer.SendLine("250-mail.test").SendLine("250-AUTH LOGIN").SendLine("250 STARTTLS");
  peer.Expect("STARTTLS").SendLine("220 2.0.0 Ready to start TLS").StartTls();
  peer.Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN LOGIN");
  const std::string plain = SmtpAuthPlainCommand("joe", kPassword);
  peer.Expect(plain).SendLine("235 2.7.0 Authentication successful");
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
  peer.Expect("DATA").SendLine("354 go").ExpectUntil(".").SendLine("250 queued");
  peer.Expect("QUIT").SendLine("221 bye").Drop();
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSmtp TLS=STARTTLS\r\nTLS CA File=" + Pki().caFile +
                             "\r\nSmtp Auth User=joe\r\nSmtp Auth Password=" + kStoredPassword + "\r\n");
  std::string f = PutFile("m.txt", "over TLS\r\n");
  COutgoingMail* m = Queue("t", "a@x.test", "s", f);
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle() && peer.Done(); }, 10000)) << peer.Failure();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(peer.Secured());
  EXPECT_EQ(FixDate(peer.Transcript()), "EHLO " + Host() + "\r\nSTARTTLS\r\nEHLO " + Host() + "\r\n" + plain +
                                            "\r\n" + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
  EXPECT_TRUE(LogHas("\nTLS with 127.0.0.1: TLSv1."));
  EXPECT_TRUE(LogHas("\nLogged in as joe (smtpclnt #"));
}

TEST_F(SmtpClientTest, CertificateRefusalsNameTheirReasonAndShowItShort) {
  ASSERT_FALSE(Pki().dir.empty());
  struct Case {
    const char* what;
    std::string settings;
    std::string chain;
    std::string host;    // the name checked
    std::string reason;  // in the log
    std::string row;
  };
  const std::vector<Case> cases = {
      {"an authority not trusted", "Smtp Mail Gateway=127.0.0.1\r\nTLS CA File=" + Pki().otherCaFile + "\r\n",
       Pki().chain, "127.0.0.1", "unable to get local issuer certificate (depth 0, CN=pop.test",
       "!Err - TLS: unknown issuer"},
      {"expired", "Smtp Mail Gateway=127.0.0.1\r\nTLS CA File=" + Pki().caFile + "\r\n", Pki().expiredChain,
       "127.0.0.1", "certificate has expired (depth 0, CN=pop.test", "!Err - TLS: certificate expired"},
      // A mail exchanger reached at 127.0.0.1 (which the certificate
      // names) must still carry the exchanger's own name.
      {"the exchanger's name",
       "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" + kLoopbackExchangers +
           "TLS CA File=" + Pki().caFile +
           "\r\n",
       Pki().chain, "mx.one.test", "hostname mismatch (depth 0, CN=pop.test", "!Err - TLS: name mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    // The client gives up inside the handshake.
    peer.StartTls(c.chain).Expect("nothing comes");
    Configure(peer.Port(), "Smtp TLS=IMPLICIT\r\n" + c.settings);
    CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@one.test", "s", PutFile("m.txt", "x\r\n"));
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle(); }, 10000));
    EXPECT_TRUE(LogHas("\nERR TLS with " + c.host + " failed: " + c.reason));
    EXPECT_TRUE(window_.Saw(c.row));
    // Not a byte of the dialogue reached the server.
    EXPECT_EQ(peer.Transcript(), "");
    EXPECT_EQ(outcome_.failures.size(), 1u);
  }
}

}  // namespace

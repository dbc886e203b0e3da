// The POP3 collector over TLS: implicit from the first byte, or after STLS.

#include "unit/mail/pop3clnt_fixture.h"

using namespace pop3test;
using sktest::Exists;
using sktest::ReadFile;
using sktest::ScriptedPeer;


// ---------------------------------------------------------------------------
// TLS: implicit from the first byte, or after STLS.

namespace {

using sktest::Pki;

// A POP3 server's greeting over TLS: TLS from the first byte, or the
// greeting in the clear and TLS after the reply to STLS.
void TlsGreeting(ScriptedPeer& p, bool implicit, const std::string& chain = "",
                 const std::string& stlsReply = "+OK Begin TLS") {
  // TLS begins before the greeting in implicit mode, whereas with STLS the greeting and the reply
  // still go out in the clear. The reply must be sent before StartTls, since the client begins its
  // handshake after reading it.
  if (implicit) p.StartTls(chain);
  p.SendLine("+OK TLS test server ready");
  if (!implicit) p.Expect("STLS").SendLine(stlsReply).StartTls(chain);
}

class Pop3TlsTest : public Pop3ClientTest {
 protected:
  // Set in the constructor because that runs before SetUp, so the transport is already chosen when
  // the base fixture is prepared.
  Pop3TlsTest() { overTcp_ = true; }
  void SetUp() override {
    Pop3ClientTest::SetUp();
    // Without the test certificates every handshake would fail for a reason that has nothing to do
    // with the case, so the test stops here.
    ASSERT_FALSE(Pki().dir.empty());
  }
  // The CA file is part of the settings because the test certificates come from an issuer of their
  // own, which the collector would not accept otherwise.
  std::string TlsSettings(const std::string& mode) {
    return "Pop3 TLS=" + mode + "\r\nTLS CA File=" + Pki().caFile + "\r\n";
  }
};

// Both modes must give the same mail, queue entry and commands; the one difference is the STLS at
// the start. After the handshake the client goes straight to USER, without waiting for a second
// greeting.
TEST_F(Pop3TlsTest, CollectsOverTlsAfterStlsOrFromTheFirstByte) {
  Msg m = MakeMsg("Subject: secret\n\n.dotted line\nbody\n");
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "STLS");
    TearDown();
    SetUp();
    ScriptedPeer server(loop_);
    TlsGreeting(server, implicit, "", "+OK Begin TLS negotiation now.");
    server.Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice").SendLine("+OK Logged in.");
    server.Expect("STAT").SendLine("+OK 1 40").Expect("RETR 1").SendLine("+OK 40 octets").Send(m.wire);
    server.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK Logging out.");
    Configure(server, TlsSettings(implicit ? "implicit" : "STARTTLS") + "Socket Logging=POP3\r\n");
    ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
    Run(server);
    EXPECT_TRUE(server.Secured());
    CloseSocketLog();
    // The transcript holds the commands as the server read them after decryption, so it can be
    // compared with the plain-text tests.
    EXPECT_EQ(server.Transcript(), std::string(implicit ? "" : "STLS\r\n") +
                                       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
    EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
    EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
    EXPECT_TRUE(fakes_.outcome.failures.empty());
    EXPECT_TRUE(LogHas("TLS: TLSv1.3, ")) << Log();
    EXPECT_TRUE(LogHas("O=Skylark tests")) << Log();
    std::string log = ReadFile(dir_ + "socket.log");
    EXPECT_NE(log.find(" - TLS("), std::string::npos);
    // The socket log records the readable commands and not the encrypted bytes, so the password
    // has to be masked under TLS as well.
    EXPECT_NE(log.find("PASS ********"), std::string::npos);
    EXPECT_EQ(log.find("pw-alice"), std::string::npos);
    EXPECT_NE(log.find("RETR 1"), std::string::npos);
  }
}

// Each account has a connection of its own, and each connection its own
// TLS: nothing of the first one's is left under the second.
TEST_F(Pop3TlsTest, EveryAccountGetsAFreshTlsConnection) {
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit" : "STLS");
    TearDown();
    SetUp();
    ScriptedPeer server(loop_);
    for (const std::string user : {"alice", "bob"}) {
      // The first account uses the connection the peer starts with; each further one needs a new
      // connection in the script.
      if (user != "alice") server.NextConnection();
      TlsGreeting(server, implicit);
      server.Expect("USER " + user).SendLine("+OK").Expect("PASS pw-" + user).SendLine("+OK");
      server.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
    }
    Configure(server, TlsSettings(implicit ? "IMPLICIT" : "STARTTLS"), {{"alice", "alice"}, {"bob", "bob"}});
    Run(server);
    EXPECT_EQ(server.Connections(), 2);
    std::string one = implicit ? "" : "STLS\r\n";
    // With STLS the command appears twice: bob's connection starts in the clear again and has to
    // be secured before his name is sent.
    EXPECT_EQ(server.Transcript(), one + "USER alice\r\nPASS pw-alice\r\nSTAT\r\nQUIT\r\n" + one +
                                       "USER bob\r\nPASS pw-bob\r\nSTAT\r\nQUIT\r\n");
    EXPECT_TRUE(fakes_.outcome.failures.empty()) << Log();
  }
}

// Whatever goes wrong with TLS, the account fails: no user name is sent, no scratchpad is made,
// and the run reports a failure. The log gives the precise cause, the last row a short form of it.
TEST_F(Pop3TlsTest, NamedTlsFailures) {
  struct Case {
    const char* name;
    std::string mode;
    // When this is null the peer is scripted by TlsGreeting instead, with the chain and the mode
    // of the case.
    std::function<void(ScriptedPeer&)> plain;  // a plain script, or
    std::string chain;                         // TLS with this chain
    std::string extra;                         // further settings
    std::string logLine;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"STLS refused", "STARTTLS",
       [](ScriptedPeer& p) { p.SendLine("+OK ready").Expect("STLS").SendLine("-ERR Unknown command.").Drop(); }, "",
       "", "does not do STLS, which Pop3 TLS=STARTTLS requires: -ERR Unknown command.", "!Err - server refused STLS"},
      {"a command behind the STLS reply", "STARTTLS",
       [](ScriptedPeer& p) {
         // The second line arrives in the clear together with the STLS reply. Its 14 bytes ("+OK
         // injected" is 12, CR LF 2) must be thrown away; kept, they would pass for the answer to
         // the first command sent under TLS. The peer then drops without a handshake.
         p.SendLine("+OK ready").Expect("STLS").Send("+OK Begin TLS\r\n+OK injected\r\n").Pause(300).Drop();
       },
       "", "", "14 bytes the pop3 server sent after its STLS reply were discarded", "!Err - TLS: handshake failed"},
      {"implicit TLS to a plain server", "IMPLICIT", [](ScriptedPeer& p) { p.SendLine("+OK ready").Pause(2000).Drop(); },
       "", "", "TLS with pop3 server 127.0.0.1 failed: TLS handshake failed: ", "!Err - TLS: handshake failed"},
      {"expired certificate", "IMPLICIT", nullptr, Pki().expiredChain, "",
       "failed: certificate has expired (depth 0, CN=pop.test,O=Skylark tests)", "!Err - TLS: certificate expired"},
      {"unknown issuer", "STARTTLS", nullptr, Pki().chain, "TLS CA File=" + Pki().otherCaFile + "\r\n",
       "failed: unable to get local issuer certificate", "!Err - TLS: unknown issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    window_.rows.clear();
    ScriptedPeer peer(loop_);
    if (c.plain)
      c.plain(peer);
    else
      TlsGreeting(peer, c.mode == "IMPLICIT", c.chain);
    // The first key found wins: the case's own CA file comes first.
    Configure(peer, c.extra + TlsSettings(c.mode));
    // Started directly, waiting for the client alone: it may give up at a point where the peer's
    // script has not been played to its end.
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 10000)) << Log();
    EXPECT_TRUE(LogHas(c.logLine)) << Log();
    ASSERT_FALSE(window_.rows.empty());
    EXPECT_EQ(window_.rows.back(), c.row);
    EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
    // Never a fall back to plain text: the account stays unsaid.
    std::string sent = peer.Transcript();
    EXPECT_EQ(sent.find("USER"), std::string::npos);
    EXPECT_FALSE(Exists(Pad(1)));
    // "STLS\r\n" is 6 bytes, so a longer transcript means that something followed it. The next
    // byte must be 0x16, which opens a TLS handshake record. In the refused case nothing follows
    // and this check is passed over.
    if (c.plain && c.mode == "STARTTLS" && sent.size() > 6) {
      // What followed STLS was our handshake, nothing in the clear.
      EXPECT_EQ(sent.substr(0, 7), std::string("STLS\r\n\x16", 7));
    }
  }
}

// A missing setting means plain text, but one that is not understood stops the account before any
// connection is made, since the user may have wanted TLS.
TEST_F(Pop3TlsTest, AnUnknownModeIsRefusedNotTakenAsPlain) {
  ScriptedPeer peer(loop_);
  Configure(peer, "Pop3 TLS=YES\r\n");
  EXPECT_FALSE(client_->Start(&window_));
  EXPECT_FALSE(client_->IsActive());
  EXPECT_TRUE(LogHas("Pop3 TLS=YES is not NONE, STARTTLS or IMPLICIT")) << Log();
  EXPECT_EQ(window_.rows.back(), "!Err - bad Pop3 TLS setting");
  // Runs the loop for 100 ms so that a connection started in spite of the refusal would reach the
  // peer and be counted.
  loop_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(peer.Connections(), 0);
}

// The settings by themselves: the words, the check and the CA file, and the
// port when none is given.
TEST(TlsSettings, ModesCheckCaFileAndPorts) {
  struct Case {
    std::map<std::string, std::string> values;
    bool valid;
    TlsMode mode;
    bool verify;
    std::string caFile;
  };
  // Mode words are read without regard to case or surrounding blanks. The mode is looked up under
  // the protocol's own name, so "Smtp TLS" leaves Pop3 at none, while the CA file and the check
  // apply to both. STLS is the POP3 command, not a mode word, and is refused.
  const std::vector<Case> cases = {
      {{}, true, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "NONE"}}, true, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "starttls"}}, true, TlsMode::kStartTls, true, ""},
      {{{"Pop3 TLS", " Implicit "}, {"TLS Verify", "NO"}}, true, TlsMode::kImplicit, false, ""},
      {{{"Smtp TLS", "IMPLICIT"}, {"TLS CA File", "/etc/ca.pem"}}, true, TlsMode::kNone, true, "/etc/ca.pem"},
      {{{"Pop3 TLS", "YES"}}, false, TlsMode::kNone, true, ""},
      {{{"Pop3 TLS", "STLS"}}, false, TlsMode::kNone, true, ""},
  };
  for (const Case& c : cases) {
    sktest::FakeSettings s;
    s.values.insert(c.values.begin(), c.values.end());
    TlsSetting t = ReadTlsSetting(s, "Pop3");
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.begin()->second);
    EXPECT_EQ(t.valid, c.valid);
    // For a bad value the mode is not compared; what counts is that the word is handed back as
    // written, for the error message. Certificate checking stays on even then.
    if (c.valid) {
      EXPECT_EQ(t.options.mode, c.mode);
    } else {
      EXPECT_EQ(t.badValue, c.values.at("Pop3 TLS"));
    }
    EXPECT_EQ(t.options.verify, c.verify);
    EXPECT_EQ(t.options.caFile, c.caFile);
  }
  // Absent (read as 0) or out of range: the port for the mode.
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kImplicit, 110, 995), 995);
  // STLS starts on the plain port, so it shares 110 with the mode without TLS; the implicit mode
  // has the port of its own.
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kStartTls, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(0, TlsMode::kNone, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(-5, TlsMode::kNone, 110, 995), 110);
  EXPECT_EQ(TlsConnectPort(70000, TlsMode::kImplicit, 119, 563), 563);
  // A port within range is used as given, even 110 with implicit TLS below: the mode decides only
  // when no usable port was set.
  EXPECT_EQ(TlsConnectPort(10995, TlsMode::kImplicit, 110, 995), 10995);
  EXPECT_EQ(TlsConnectPort(110, TlsMode::kImplicit, 110, 995), 110);
}

}  // namespace

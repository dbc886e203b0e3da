// The SMTP sender against scripted peers on loopback, inside the test's own
// event loop, through the gateway: the exact bytes it sends (commands,
// header block, message file, end of data), its replies to exact
// byte-level cases a real server will not produce (multi-line and
// over-long replies, a silent server, a connection dropped in the data),
// unreadable files, local copies, and what reaches the success log, the
// delivery list and the event log. smtpclnt_mx_test: mail exchangers and
// routes; smtpclnt_auth_test: login and TLS; smtpclnt_pipelining_test:
// commands sent ahead.
#include "unit/mail/smtpclnt_fixture.h"

namespace {

using namespace smtptest;

// ---------------------------------------------------------------------------
// Through the gateway

TEST_F(SmtpClientTest, GatewayOneTransactionForAllRecipientsBytesExact) {
  ScriptedPeer peer(loop_);
  // A greeting of three lines is answered with one HELO.
  peer.SendLine("220-mx.test ESMTP").SendLine("220-no UCE").SendLine("220 ready");
  peer.Expect("HELO " + Host()).SendLine("250-mx.test").SendLine("250 8BITMIME");
  Transaction(peer, {"r1@a.test", "r2@b.test", "r3@c.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\nSmtp Send Route=gateway\r\n");
  std::string body = "From: Joe <joe.bloggs@lab.test>\r\n\r\nfirst line\r\n..a doubled period\r\nlast";
  std::string file = PutFile("m1.txt", body);
  COutgoingMail* m = Queue("tag1", "r1@a.test", "Hello", file, {"r2@b.test", "r3@c.test"});
  Run({&peer});

  EXPECT_EQ(FixDate(peer.Transcript()),
            "HELO " + Host() + "\r\n" + Sent(*m, file, {"r1@a.test", "r2@b.test", "r3@c.test"}) + "QUIT\r\n");
  // The file goes out as it is: no period doubled, no line end added
  // before the terminating CR LF "." CR LF.
  EXPECT_NE(peer.Transcript().find("\r\n..a doubled period\r\nlast\r\n.\r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("Message-Id: <QN.00000007."), std::string::npos);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"tag1 " + file});
  EXPECT_TRUE(outcome_.failures.empty());
  EXPECT_EQ(peer.Connections(), 1);
  for (const char* line : {"Connecting to 127.0.0.1 (smtpclnt #", "\nConnected (smtpclnt #",
                           "\nRCPT TO:<r2@b.test> (smtpclnt #", "Sending " /* path follows */,
                           "\nMessage accepted (smtpclnt #", "\nMessage delivered to all recipients OK (smtpclnt #",
                           "\nCalling quit (smtpclnt #"})
    EXPECT_TRUE(LogHas(line)) << line;
  for (const char* row : {"Connecting to 127.0.0.1", "Connected", "Signing on", "Message to r1@a.test",
                          "Message to r3@c.test", "Sending message, 0 bytes", "Message accepted"})
    EXPECT_TRUE(window_.Saw(row)) << row;
  EXPECT_TRUE(client_->IsIdle());
}

TEST_F(SmtpClientTest, TwoMessagesOnOneConnectionTwoSuccessLines) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test"});
  Transaction(peer, {"b@y.test", "c@y.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  // A file that ends in CR LF is followed by an empty line before the ".".
  std::string f1 = PutFile("m1.txt", "Subject-less\r\n\r\nends with a line end\r\n");
  // In wire form already: the line of one period is doubled in the file.
  std::string f2 = PutFile("m2.txt", std::string(5000, 'z') + "\r\n..\r\n" + std::string(3000, 'y'));
  COutgoingMail* m1 = Queue("t1", "a@x.test", "one", f1);
  COutgoingMail* m2 = Queue("t2", "b@y.test", "", f2, {"c@y.test"});
  EXPECT_EQ(m1->IdNumber(), 7u);
  EXPECT_EQ(m2->IdNumber(), 8u);
  Run({&peer});

  EXPECT_EQ(FixDate(peer.Transcript()), "HELO " + Host() + "\r\n" + Sent(*m1, f1, {"a@x.test"}) +
                                            Sent(*m2, f2, {"b@y.test", "c@y.test"}) + "QUIT\r\n");
  EXPECT_NE(peer.Transcript().find("ends with a line end\r\n\r\n.\r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("Subject: \r\n"), std::string::npos);
  EXPECT_NE(peer.Transcript().find("z\r\n..\r\ny"), std::string::npos);
  EXPECT_EQ(results_.successes, (std::vector<std::string>{"t1 " + f1, "t2 " + f2}));
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(LogCount("Calling quit"), 1u);
}

TEST_F(SmtpClientTest, WithoutSmtpBufferTheSameBytes) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\nSmtp Buffer=0\r\n");
  std::string f = PutFile("m.txt", std::string(7000, 'q') + "\r\nend\r\n");
  COutgoingMail* m = Queue("t", "a@x.test", "s", f);
  Run({&peer});
  EXPECT_EQ(FixDate(peer.Transcript()), "HELO " + Host() + "\r\n" + Sent(*m, f, {"a@x.test"}) + "QUIT\r\n");
  EXPECT_EQ(results_.successes.size(), 1u);
}

TEST_F(SmtpClientTest, RefusedRecipientInHostModeNextCopyInANewTransaction) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 Ok");
  peer.Expect("RCPT TO:<r1@a.test>").SendLine("250 Ok");
  peer.Expect("RCPT TO:<bad@a.test>").SendLine("550 5.1.1 <bad@a.test>: no such user");
  Bye(peer);
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"r3@a.test"});
  // The next message follows on the same connection.
  Transaction(peer, {"next@a.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string f = PutFile("m.txt", "body\r\n");
  Queue("failed", "r1@a.test", "s", f, {"bad@a.test", "r3@a.test"});
  Queue("ok", "next@a.test", "s", f);
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 2);
  // The message reached not all its recipients: no success line, and the
  // file stays; the next message goes on.
  EXPECT_EQ(results_.successes, std::vector<std::string>{"ok " + f});
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"SMTP"});
  EXPECT_TRUE(LogHas("\nERR 550 5.1.1 <bad@a.test>: no such user (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("550 5.1.1 <bad@a.test>: no such user"));
}

TEST_F(SmtpClientTest, RefusalsOfEveryStepFailTheMessageAndQuit) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string logged;
    bool rowIsReply;  // the row shows the refusal (not after the data)
  };
  const std::vector<Case> cases = {
      {"greeting", [](ScriptedPeer& p) { p.SendLine("554 5.3.2 not now"); }, "554 5.3.2 not now", true},
      {"HELO",
       [](ScriptedPeer& p) { p.SendLine("220 hi").Expect("HELO " + Host()).SendLine("501 5.5.2 bad HELO"); },
       "501 5.5.2 bad HELO", true},
      {"MAIL",
       [](ScriptedPeer& p) {
         Greet(p);
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("553 5.7.1 sender refused");
       },
       "553 5.7.1 sender refused", true},
      {"DATA",
       [](ScriptedPeer& p) {
         Greet(p);
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
         p.Expect("DATA").SendLine("451 4.3.0 try later");
       },
       "451 4.3.0 try later", true},
      {"end of data", [](ScriptedPeer& p) {
         Greet(p);
         Transaction(p, {"a@x.test"}, "550 5.7.1 message content rejected");
       },
       "550 5.7.1 message content rejected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    Bye(peer);
    Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    window_.rows.clear();
    Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
    Run({&peer});
    EXPECT_TRUE(results_.successes.empty());
    EXPECT_EQ(outcome_.failures.size(), 1u);
    EXPECT_TRUE(LogHas("\nERR " + c.logged + " (smtpclnt #"));
    EXPECT_EQ(window_.Saw(c.logged), c.rowIsReply);
    EXPECT_TRUE(Exists(dir_ + "m.txt"));
  }
}

// ---------------------------------------------------------------------------
// Replies a real server does not write

TEST_F(SmtpClientTest, RepliesLongerThanTheRequestBuffer) {
  ScriptedPeer peer(loop_);
  // The long greeting line is cut into pieces; the piece after the cut
  // begins with three digits and a blank, and is still not a reply.
  std::string longLine = "220-" + std::string(249, 'g') + "554 not a reply " + std::string(300, 'h');
  peer.SendLine(longLine).SendLine("220 ready").Expect("HELO " + Host());
  peer.SendLine("250 " + std::string(500, 'e'));
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 " + std::string(249, 'm') + "550 still the same line");
  peer.Expect("RCPT TO:<a@x.test>").SendLine("250 ok").Expect("DATA").SendLine("354 go").ExpectUntil(".");
  peer.SendLine("250 ok");
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  EXPECT_EQ(results_.successes.size(), 1u);
  EXPECT_EQ(LogCount("HELO"), 0u);  // nothing of the replies is logged as an error
}

TEST_F(SmtpClientTest, ASilentServerTimesOutAndTheNextMessageGoesOn) {
  ScriptedPeer peer(loop_);
  peer.SendLine("220 hi").Expect("HELO " + Host()).Silence();
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Bye(peer);
  Configure(peer.Port(), "Smtp Mail Gateway=127.0.0.1\r\nSocket Timeout=1\r\n");
  std::string f = PutFile("m.txt", "x\r\n");
  Queue("lost", "a@x.test", "s", f);
  Queue("sent", "b@x.test", "s", f);
  Run({&peer});
  EXPECT_TRUE(LogHas("Error during receive."));
  EXPECT_TRUE(LogHas("10060"));
  EXPECT_TRUE(window_.Saw("!Err - error during read"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"sent " + f});
  EXPECT_EQ(outcome_.failures.size(), 1u);
}

TEST_F(SmtpClientTest, ConnectionDroppedDuringTheDataFailsOnlyThatMessage) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("MAIL FROM:<joe.bloggs@lab.test>").SendLine("250 ok").Expect("RCPT TO:<a@x.test>").SendLine("250 ok");
  peer.Expect("DATA").SendLine("354 go").ExpectUntil("Subject: big").Drop();
  peer.NextConnection();
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string big = PutFile("big.txt", std::string(4 * 1024 * 1024, 'b'));
  std::string small = PutFile("small.txt", "small\r\n");
  Queue("big", "a@x.test", "big", big);
  Queue("small", "b@x.test", "small", small);
  Run({&peer}, 20000);
  EXPECT_EQ(results_.successes, std::vector<std::string>{"small " + small});
  EXPECT_EQ(outcome_.failures.size(), 1u);
  EXPECT_TRUE(LogHas("Error during send.") || LogHas("Error during receive.")) << Log();
  EXPECT_EQ(peer.Connections(), 2);
}

// ---------------------------------------------------------------------------
// Files

TEST_F(SmtpClientTest, AnUnreadableFileFailsItsMessageBeforeItsEnvelope) {
  // The files of the first and the third message are gone: neither costs a
  // connection or a command, and the others still share one connection.
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"b@x.test"});
  Transaction(peer, {"d@x.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string good = PutFile("good.txt", "x\r\n");
  Queue("missing", "a@x.test", "s", dir_ + "no-such-file.txt", {"c@x.test"});
  Queue("good", "b@x.test", "s", good);
  Queue("gone", "z@x.test", "s", dir_ + "gone.txt", {"y@x.test"});
  Queue("good2", "d@x.test", "s", good);
  Run({&peer});
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Transcript().find("a@x.test"), std::string::npos);
  EXPECT_EQ(peer.Transcript().find("@x.test>\r\nQUIT"), std::string::npos);
  EXPECT_TRUE(LogHas("Can't open message file " + dir_ + "no-such-file.txt (smtpclnt #"));
  EXPECT_TRUE(LogHas("Can't open message file " + dir_ + "gone.txt (smtpclnt #"));
  EXPECT_TRUE(window_.Saw("!Err - Can't open msg file"));
  EXPECT_EQ(results_.successes, (std::vector<std::string>{"good " + good, "good2 " + good}));
  EXPECT_EQ(outcome_.failures.size(), 2u);
}

// ---------------------------------------------------------------------------
// Replies without end

TEST_F(SmtpClientTest, ARepliesBoundsEndTheConnectionAndTheNextMessageGoesOn) {
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(ScriptedPeer&)> script;
  };
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "220-and more of the greeting\r\n";
  std::string ehlo;
  for (int i = 0; i < 400; ++i) ehlo += "250-X-CAPABILITY-" + std::to_string(i) + "\r\n";
  const std::vector<Case> cases = {
      {"a greeting that goes on and on", "", [&](ScriptedPeer& p) { p.Send(lines).Silence(); }},
      {"a MAIL reply line that never ends", "",
       [](ScriptedPeer& p) {
         Greet(p);
         // 260 pieces of 253 bytes: one past the bound, and nothing left
         // unread when the sender gives up (the peer sees a plain close).
         p.Expect("MAIL FROM:<joe.bloggs@lab.test>").Send("250 " + std::string(260 * 253 - 4, 'o')).Silence();
       }},
      {"an EHLO list without end", "Smtp Auth User=joe\r\nSmtp Auth Password=pw\r\nSmtp Auth Plaintext=YES\r\n",
       [&](ScriptedPeer& p) {
         p.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).Send("250-mail.test\r\n" + ehlo).Silence();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    c.script(peer);
    peer.NextConnection();
    if (c.extra.empty()) {
      Greet(peer);
      Transaction(peer, {"b@x.test"});
    } else {
      peer.SendLine("220 mail.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mail.test").SendLine("250 AUTH PLAIN");
      peer.ExpectAny().SendLine("235 ok");
      Transaction(peer, {"b@x.test"});
    }
    Bye(peer);
    Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n" + c.extra);
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    std::string f = PutFile("m.txt", "x\r\n");
    Queue("lost", "a@x.test", "s", f);
    Queue("sent", "b@x.test", "s", f);
    Run({&peer});
    EXPECT_TRUE(LogHas("127.0.0.1 sent a reply of more than 256 lines or 65536 bytes: the connection is ended"));
    EXPECT_TRUE(window_.Saw("!Err - reply too long"));
    EXPECT_EQ(results_.successes, std::vector<std::string>{"sent " + f});
    EXPECT_EQ(outcome_.failures.size(), 1u);
    EXPECT_EQ(peer.Connections(), 2);
  }
}

// ---------------------------------------------------------------------------
// Local copies

TEST_F(SmtpClientTest, TheSelfCopyIsFiledLocallyAndTheFirstRecipientStillSent) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  // The first recipient is the user himself: sent all the same. His copy
  // recipient entry is filed locally instead of sent.
  Transaction(peer, {"joe@lab.test", "ann@x.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\n");
  std::string body = "From: joe\r\n\r\nline one\r\n\r\nbare\rCR\r\n";
  std::string f = PutFile("m.txt", body);
  COutgoingMail* m = Queue("t", "joe@lab.test", "to myself", f, {"joe@lab.test", "ann@x.test"});
  Run({&peer});
  EXPECT_EQ(FixDate(peer.Transcript()),
            "HELO " + Host() + "\r\n" + Sent(*m, f, {"joe@lab.test", "ann@x.test"}) + "QUIT\r\n");
  ASSERT_EQ(results_.deliveries.size(), 1u);
  std::string copy = results_.deliveries[0].substr(results_.deliveries[0].find(' ') + 1);
  EXPECT_EQ(results_.deliveries[0], "joe@lab.test " + copy);
  EXPECT_TRUE(std::regex_match(copy, std::regex(dir_ + "spool/smtp[0-9]{4}\\.dat"))) << copy;
  // The header block with line feeds, then the file without its CRs.
  std::string want = Block(*m);
  std::string lf;
  for (char ch : want + body)
    if (ch != '\r') lf += ch;
  EXPECT_EQ(FixDate(ReadFile(copy)), FixDate(lf));
  EXPECT_NE(ReadFile(copy).find("Date: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(LogHas("Copying " + f + " to joe.bloggs@lab.test (smtpclnt #"));
  EXPECT_EQ(results_.successes, std::vector<std::string>{"t " + f});
  EXPECT_GE(window_.timerStarts, 1);
}

TEST_F(SmtpClientTest, SendToSelfSendsTheCopyLikeAnyOther) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  Transaction(peer, {"a@x.test", "joe@lab.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\nSend To Self=YES\r\n");
  Queue("t", "a@x.test", "s", PutFile("m.txt", "x\r\n"), {"joe@lab.test"});
  Run({&peer});
  EXPECT_TRUE(results_.deliveries.empty());
  EXPECT_EQ(results_.successes.size(), 1u);
}

}  // namespace

// The SMTP receiver's sessions, driven by scripted senders inside the test's
// own event loop, over in-memory connections (over loopback TCP where the
// listener's accepts or the socket time-outs are tested): the exact replies
// on the wire, the message files handed to the delivery list (byte for
// byte), the files left in the spool, the event log and the SMTP Rx row,
// for the main paths and the named failures (dropped in DATA, silent, too
// many, nothing to store into, too large).

#include "unit/mail/smtpsrvr_fixture.h"

using namespace smtprxtest;

namespace {

TEST_F(SmtpServerTest, ConversationStoresTheMessageWithLfLineEnds) {
  StartReceiver();
  std::string l252(252, 'a'), l253(253, 'b'), l600(600, 'c');
  Msg m = MakeMsg({"Subject: test", "", "first line", "..doubled dot stays doubled", ".single dot kept", l252,
                   l253, l600, std::string("nul\0byte", 8), "caf\xe9 \xff", "lone\rcr", "", "last"});
  // A CR LF whose CR is the last byte of a 253-byte piece.
  std::string stored = m.stored;
  stored.replace(stored.find("lone\rcr"), 7, "lone\ncr");

  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer)
      .SendLine("helo mail.example")
      .Expect("250 Welcome mail.example")
      .SendLine("MAIL FROM: <ann@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<bob@elsewhere.test>")
      .Expect("551 User not local, please try <bob@elsewhere.test>")
      .SendLine("rcpt to: <postmaster>")
      .Expect("250 OK")
      .SendLine("DATA")
      .Expect(kStartInput)
      .Send(m.wire)
      .Expect("250 OK")
      .SendLine("QUIT")
      .Expect("221 Goodbye mail.example")
      .Silence();
  fakes_.settings.localHostName = "rx.example.test";
  Play(peer);
  ASSERT_TRUE(Run([&] { return peer.PeerClosed(); })) << "the receiver did not close after QUIT";

  // The ready line: the local host name handed in and the time with
  // English names.
  ASSERT_GE(peer.Lines().size(), 2u);
  EXPECT_TRUE(std::regex_match(peer.Lines()[1],
                               std::regex("220 rx\\.example\\.test"
                                          " SMTP server ready at (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9+-]*")))
      << peer.Lines()[1];

  ASSERT_EQ(host_.delivered.size(), 1u);
  const auto& d = host_.delivered[0];
  EXPECT_EQ(d.text, stored);
  EXPECT_EQ(d.recipients, (std::vector<std::string>{"joe@example.test", "postmaster"}));
  EXPECT_EQ(host_.asked, (std::vector<std::string>{"joe@example.test", "bob@elsewhere.test", "postmaster"}));
  EXPECT_EQ(d.path, dir_ + "spool/smtp0001.dat");
  struct stat st {};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* line : {"\nClient connection accepted (smtpsrvr #", "\nClient mail.example (smtpsrvr #",
                           "\nMail from ann@far.test (smtpsrvr #", "\nRcpt to joe@example.test (smtpsrvr #",
                           "\nRejected RCPT TO: <bob@elsewhere.test> (smtpsrvr #", "\nReceiving message (smtpsrvr #",
                           "\nMessage accepted (smtpsrvr #", "\nClient signed off (smtpsrvr #"}) {
    EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
  }
  for (const char* row : {"Client connection accepted", "Client mail.example", "Mail from ann@far.test",
                          "Rcpt to joe@example.test", "Receipient bob@elsewhere.test rejected",
                          "Receiving msg text, 0 bytes", "Client signed off", "Client connection closed"}) {
    EXPECT_TRUE(window_.Saw(row)) << row;
  }
  EXPECT_FALSE(rx_->HasOpenSession());
  EXPECT_EQ(rx_->SessionCount(), 1u);
  rx_->ReapSessions();
  EXPECT_EQ(rx_->SessionCount(), 0u);
  EXPECT_EQ(window_.rows.back(), "Idle");
}

TEST_F(SmtpServerTest, PipelinedCommandsAreAnsweredInOrder) {
  OpenSocketLog((dir_ + "socket.log").c_str());
  StartReceiver("Socket Logging=POP3,SMTPRX\r\n");
  Msg one = MakeMsg({"Subject: one", "", "body one"});
  Msg two = MakeMsg({"Subject: two", "", "..", "...", "body two"});
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer)
      .Send("HELO pipe.test\r\nMAIL FROM:<a@far.test>\r\nRCPT TO:<joe@example.test>\r\nDATA\r\n" + one.wire +
            "MAIL FROM:<b@far.test>\r\nRCPT TO:<sue@example.test>\r\nRCPT TO:<x@far.test>\r\nDATA\r\n" + two.wire +
            "HELP\r\n\r\nNOOP\r\nQUIT\r\n")
      .Expect("250 Welcome pipe.test")
      .Expect("250 OK")
      .Expect("250 OK")
      .Expect(kStartInput)
      .Expect("250 OK")
      .Expect("250 OK")
      .Expect("250 OK")
      .Expect("551 User not local, please try <x@far.test>")
      .Expect(kStartInput)
      .Expect("250 OK")
      .ExpectUntil("214 ")
      .Expect("250 OK")
      .Expect("221 Goodbye pipe.test")
      .Silence();
  Play(peer);
  ASSERT_EQ(host_.delivered.size(), 2u);
  EXPECT_EQ(host_.delivered[0].text, one.stored);
  EXPECT_EQ(host_.delivered[0].recipients, std::vector<std::string>{"joe@example.test"});
  EXPECT_EQ(host_.delivered[1].text, two.stored);
  EXPECT_EQ(host_.delivered[1].recipients, std::vector<std::string>{"sue@example.test"});
  // Help's ten lines came whole, and the empty line got no reply.
  const auto& lines = peer.Lines();
  auto help = std::find(lines.begin(), lines.end(), "214-Commands accepted");
  ASSERT_NE(help, lines.end());
  EXPECT_EQ(std::vector<std::string>(help, help + 11),
            (std::vector<std::string>{"214-Commands accepted", "214-", "214-HELO  RCPT TO:  MAIL FROM:  NOOP  DATA",
                                      "214-HELP  RSET      QUIT", "214-", "214-Commands unsupported", "214-",
                                      "214-VRFY  SEND FROM:  SOML FROM:  EXPN", "214-TURN  SAML FROM:", "214 ",
                                      "250 OK"}));
  CloseSocketLog();
  std::string socketLog = ReadFile(dir_ + "socket.log");
  // A dump of both directions, sixteen bytes to a row.
  EXPECT_NE(socketLog.find("HELO pipe.test.."), std::string::npos) << socketLog;
  EXPECT_NE(socketLog.find("221 Goodbye pipe"), std::string::npos) << socketLog;
}

TEST_F(SmtpServerTest, MisplacedAndUnknownCommandsNeverEndTheSession) {
  StartReceiver();
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer)
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("503 Bad sequence of commands")
      .SendLine("MAIL FROM:<a@far.test>")
      .Expect("503 Bad sequence of commands")
      .SendLine("HELO")
      .Expect("501 Syntax error, missing space")
      .SendLine("EHLO modern.test")
      .Expect("500 Syntax error, unrecognised command")
      .SendLine("HELO first.test")
      .Expect("250 Welcome first.test")
      .SendLine("HELO second.test")
      .Expect("503 Bad sequence of commands")
      .SendLine("DATA")
      .Expect("503 Bad sequence of commands")
      .SendLine("MAIL FROM:<>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("503 Bad sequence of commands")
      .SendLine("MAIL FROM:<a@far.test")
      .Expect("501 Syntax error, missing '>'")
      .SendLine("MAIL FROM:<a@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:joe@example.test")
      .Expect("501 Syntax error, missing '<'")
      .SendLine("VRFY anybody at all")
      .Expect("502 Command not implemented")
      .SendLine("ABC")
      .Expect("500 Syntax error, unrecognised command")
      .SendLine("%s%n%s")
      .Expect("500 Syntax error, unrecognised command")
      .SendLine("RSET")
      .Expect("250 OK")
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("503 Bad sequence of commands")
      .SendLine("NOOP")
      .Expect("250 OK")
      .SendLine("quit")
      .Expect("221 Goodbye first.test")
      .Silence();
  Play(peer);
  EXPECT_TRUE(host_.delivered.empty());
  EXPECT_TRUE(LogHas("\nUnknown command %s%n%s (smtpsrvr #"));
  EXPECT_TRUE(LogHas("\nUnimplemented command VRFY anybody at all (smtpsrvr #"));
  EXPECT_TRUE(window_.Saw("Unexpected HELO"));
  EXPECT_TRUE(window_.Saw("Reset received"));
  EXPECT_TRUE(window_.Saw("No-op received"));
}

// A command line of up to 512 bytes is taken whole, however it arrives; a
// longer one is refused with one 500 and dropped up to its CR LF, so that
// no byte of it runs as a command.
TEST_F(SmtpServerTest, OverlongCommandLineIsRefusedWhole) {
  StartReceiver();
  std::string local(300, 'x');
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  peer.SetChunking(97);
  Greeted(peer)
      .SendLine("HELO x")
      .Expect("250 Welcome x")
      .SendLine("NOOP " + std::string(248, 'n') + "DATA")
      .Expect("250 OK")
      .SendLine("MAIL FROM:<" + local + "@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("250 OK")
      .SendLine("NOOP " + std::string(3000, 'n') + "DATA")
      .Expect("500 Line too long")
      .SendLine("RSET " + std::string(600, 'r') + "\rDATA\nDATA")
      .Expect("500 Line too long")
      .SendLine("NOOP")
      .Expect("250 OK")
      .SendLine("QUIT")
      .Expect("221 Goodbye x")
      .Silence();
  Play(peer);
  EXPECT_EQ(host_.asked, std::vector<std::string>{"joe@example.test"});
  EXPECT_TRUE(LogHas("\nMail from " + std::string(100, 'x') + "... (smtpsrvr #")) << Log();
  EXPECT_TRUE(LogHas("\nCommand line too long, refused: NOOP " + std::string(95, 'n') + "... (smtpsrvr #")) << Log();
  EXPECT_TRUE(LogHas("\nCommand line too long, refused: RSET " + std::string(95, 'r') + "... (smtpsrvr #")) << Log();
  EXPECT_FALSE(LogHas("Receiving message"));
  EXPECT_FALSE(LogHas("Unknown command"));
  EXPECT_TRUE(window_.Saw("Line too long"));
}

// After twenty refused commands the session says 421 and closes; the
// commands after them are not read.
TEST_F(SmtpServerTest, TwentyRefusedCommandsCloseTheSession) {
  StartReceiver();
  std::string bad;
  for (int i = 1; i <= 21; ++i) bad += "BAD" + std::to_string(i) + "\r\n";
  bad += "NOOP\r\n";
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer).Send(bad);
  for (int i = 0; i < 20; ++i) peer.Expect("500 Syntax error, unrecognised command");
  peer.Expect("421 Too many errors, closing connection").Silence();
  Play(peer);
  ASSERT_TRUE(Run([&] { return peer.PeerClosed(); })) << "the session was not closed";
  EXPECT_EQ(peer.Lines().size(), 2u + 21u);
  EXPECT_TRUE(LogHas("\nUnknown command BAD20 (smtpsrvr #"));
  EXPECT_FALSE(LogHas("BAD21"));
  EXPECT_TRUE(LogHas("\nClosing the connection after 20 refused commands (smtpsrvr #")) << Log();
  EXPECT_TRUE(window_.Saw("Too many errors"));
  EXPECT_FALSE(rx_->HasOpenSession());
}

// The 101st recipient of a message is put off with 452; the message goes to
// the first hundred.
TEST_F(SmtpServerTest, HundredAndFirstRecipientIsPutOff) {
  StartReceiver();
  std::string rcpts;
  for (int i = 1; i <= 101; ++i) rcpts += "RCPT TO:<u" + std::to_string(i) + "@example.test>\r\n";
  Msg m = MakeMsg({"Subject: many", "", "for a hundred"});
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer).SendLine("HELO x").Expect("250 Welcome x").SendLine("MAIL FROM:<a@far.test>").Expect("250 OK");
  peer.Send(rcpts);
  for (int i = 0; i < 100; ++i) peer.Expect("250 OK");
  peer.Expect("452 Too many recipients")
      .SendLine("DATA")
      .Expect(kStartInput)
      .Send(m.wire)
      .Expect("250 OK")
      .SendLine("QUIT")
      .Expect("221 Goodbye x")
      .Silence();
  Play(peer);
  ASSERT_EQ(host_.delivered.size(), 1u);
  const auto& r = host_.delivered[0].recipients;
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r.front(), "u1@example.test");
  EXPECT_EQ(r.back(), "u100@example.test");
  EXPECT_EQ(host_.delivered[0].text, m.stored);
  EXPECT_TRUE(LogHas("\nMore than 100 recipients, put off from <u101@example.test> (smtpsrvr #")) << Log();
}

// A client that sends commands and never reads the replies: once 64 KB of
// replies wait, the session reads nothing more, so what it holds stays
// bounded however much the client sends; once the client reads, every
// command is answered, in order, and nothing is lost.
TEST_F(SmtpServerTest, ClientThatNeverReadsIsNotReadEither) {
  StartReceiver();
  // The client's end of an in-memory connection, written and read by the
  // test itself. It holds little, so that the replies pile up in the
  // session soon instead of in the connection.
  auto [client, server] = CMemoryTransport::MakePair(4096);
  auto accepted = std::make_unique<CSmtpServer>();
  ASSERT_TRUE(accepted->SwitchTransport(std::move(server)));
  const CSmtpServer& session = *accepted;
  rx_->AddSession(std::move(accepted));

  // 512 KB of NOOPs, as fast as the connection takes them.
  const std::string noop = "NOOP\r\n";
  const size_t lines = (512u << 10) / noop.size();
  std::string stream;
  stream.reserve(lines * noop.size());
  for (size_t i = 0; i < lines; ++i) stream += noop;
  size_t written = 0;
  size_t mostUnsent = 0, mostQueued = 0;
  auto turn = [&] {
    loop_->RunOnce(0);
    mostUnsent = std::max(mostUnsent, session.UnsentReplyBytes());
    mostQueued = std::max(mostQueued, session.SendQueueLength());
  };
  int stalled = 0;
  while (written < stream.size() && stalled < 200) {
    int n = client->Write(stream.data() + written, static_cast<int>(stream.size() - written));
    if (n > 0) {
      written += static_cast<size_t>(n);
      stalled = 0;
    } else {
      ASSERT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
      ++stalled;
    }
    turn();
  }
  // Whatever the session would still take in.
  for (uint32_t seen = 0; seen != session.BytesReceived();) {
    seen = session.BytesReceived();
    for (int i = 0; i < 20; ++i) turn();
  }
  EXPECT_TRUE(session.ReadingPaused());
  EXPECT_LT(written, stream.size()) << "the client was never held back";
  EXPECT_LE(mostUnsent, CSmtpServer::kMaxUnsentReplies + 8);
  EXPECT_LE(mostQueued, CSmtpServer::kMaxUnsentReplies / 8 + 1);

  // Now the client reads; the rest of its commands and a QUIT follow.
  stream += "QUIT\r\n";
  std::string replies;
  char buf[65536];
  bool closed = false;
  for (int turns = 0; !closed && turns < 1000000; ++turns) {
    if (written < stream.size()) {
      int n = client->Write(stream.data() + written, static_cast<int>(stream.size() - written));
      if (n > 0) written += static_cast<size_t>(n);
    }
    for (;;) {
      int n = client->Read(buf, sizeof buf);
      if (n > 0) {
        replies.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed = true;
      break;
    }
    loop_->RunOnce(0);
  }
  ASSERT_TRUE(closed) << "no end of the conversation: " << replies.size() << " bytes of replies, " << written
                      << " of " << stream.size() << " written, " << session.UnsentReplyBytes() << " unsent, "
                      << session.SendQueueLength() << " queued, paused " << session.ReadingPaused();
  EXPECT_EQ(written, stream.size());
  size_t oks = 0;
  for (size_t at = replies.find("250 OK\r\n"); at != std::string::npos; at = replies.find("250 OK\r\n", at + 8)) ++oks;
  EXPECT_EQ(oks, lines);
  EXPECT_TRUE(replies.ends_with("\r\n250 OK\r\n221 Goodbye unknown\r\n")) << replies.substr(replies.size() - 100);
}

}  // namespace

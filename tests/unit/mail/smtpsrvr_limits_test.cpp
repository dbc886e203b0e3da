// The SMTP receiver when things go wrong or run long: dropped and closed
// sessions, too many sessions, nothing to store into, messages too large,
// a port in use, and the deadlines of silent and trickling clients.

#include "unit/mail/smtpsrvr_fixture.h"

using namespace smtprxtest;

namespace {

TEST_F(SmtpServerTest, ConnectionDroppedInDataLeavesNoFile) {
  StartReceiver();
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer)
      .Send("Subject: cut\r\n\r\n" + std::string(100000, 'z') + "\r\nand more")
      .Drop();
  Play(peer);
  ASSERT_TRUE(Run([&] { return !rx_->HasOpenSession(); }));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(host_.delivered.empty());
  EXPECT_EQ(window_.rows.back(), "Client connection closed");
}

// The end of the run deletes sessions still open; one cut off in DATA takes
// its unfinished file with it.
TEST_F(SmtpServerTest, CloseAllSessionsInDataDeletesTheUnfinishedFile) {
  StartReceiver();
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer)
      .Send("Subject: half\r\n\r\n" + std::string(200000, 'h') + "\r\n")
      .Silence();
  Play(peer);
  // The data is read and partly written to the file meanwhile.
  ASSERT_TRUE(Run([&] {
    auto files = SpoolFiles();
    struct stat st {};
    return files.size() == 1 && ::stat((dir_ + "spool/" + files[0]).c_str(), &st) == 0 && st.st_size >= 131072;
  }));
  EXPECT_TRUE(rx_->HasOpenSession());
  rx_->CloseAllSessions();
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(rx_->SessionCount(), 0u);
  ASSERT_TRUE(Run([&] { return peer.PeerClosed(); }));
  EXPECT_TRUE(host_.delivered.empty());
}

TEST_F(SmtpServerTest, SessionsBeyondTheLimitAreTurnedAwayUntilOneCloses) {
  overTcp_ = true;  // the listener's accepts
  StartReceiver("Smtp Rx Max Sessions=2\r\n");
  auto first = std::make_unique<ScriptedPeer>(*loop_, ScriptedPeer::kClient);
  ScriptedPeer second(*loop_, ScriptedPeer::kClient);
  ScriptedPeer third(*loop_, ScriptedPeer::kClient);
  Greeted(*first).Silence();
  Greeted(second).Silence();
  third.Expect("500 Too many connections, please try again later").Silence();
  Play(*first);
  Play(second);
  Play(third);
  ASSERT_TRUE(Run([&] { return third.PeerClosed(); })) << "the third session was not closed";
  EXPECT_TRUE(LogHas("\nClient connection rejected, too many sessions (smtpsrvr #"));
  EXPECT_EQ(CSmtpServer::OpenSessions(), 2);

  // A closed session stops counting at once, reaped or not.
  first.reset();
  ASSERT_TRUE(Run([&] { return CSmtpServer::OpenSessions() == 1; }));
  ScriptedPeer fourth(*loop_, ScriptedPeer::kClient);
  Greeted(fourth).SendLine("QUIT").Expect("221 Goodbye unknown").Silence();
  Play(fourth);
  EXPECT_EQ(rx_->SessionCount(), 4u);
  rx_->ReapSessions();
  EXPECT_EQ(rx_->SessionCount(), 1u);
  rx_->Stop();
  EXPECT_EQ(CSmtpServer::OpenSessions(), 0);
}

TEST_F(SmtpServerTest, NoTemporaryFileAnswers451AndKeepsTheTransaction) {
  // A spool folder that is not there: no temporary file can be made.
  sktest::FakeTempFiles none("/nonexistent/");
  StartReceiver("", &none);
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  SendData(peer)
      .Expect("451 Requested action aborted: local error in processing")
      .SendLine("RCPT TO:<sue@example.test>")
      .Expect("250 OK")
      .SendLine("QUIT")
      .Expect("221 Goodbye x")
      .Silence();
  Play(peer);
  EXPECT_TRUE(host_.delivered.empty());
  EXPECT_TRUE(LogHas("\nERR Can't create temp msg file /nonexistent/smtp0001.dat (smtpsrvr #")) << Log();
  EXPECT_FALSE(LogHas("Receiving message")) << Log();
}

TEST_F(SmtpServerTest, DeliveryListThatCannotTakeTheMessageAnswers451) {
  StartReceiver();
  host_.refuse = true;
  Msg m = MakeMsg({"Subject: refused", "", "x"});
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer)
      .Send(m.wire)
      .Expect("451 Requested action aborted: local error in processing")
      // The transaction is over: a new one needs its own MAIL FROM.
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("503 Bad sequence of commands")
      .Drop();
  Play(peer);
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(LogHas("\nERR Out of memory !!! (smtpsrvr #"));
  EXPECT_FALSE(LogHas("Message accepted"));
}

TEST_F(SmtpServerTest, WriteFailureAnswers451AndDeletesTheFile) {
  StartReceiver();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 150000;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::string> lines = {"Subject: big", ""};
  for (int i = 0; i < 3000; ++i) lines.push_back(std::string(98, 'q'));
  Msg big = MakeMsg(lines);
  Msg small_msg = MakeMsg({"Subject: small", "", "fits"});
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer)
      .Send(big.wire)
      .Expect("451 Requested action aborted: local error in processing")
      .SendLine("MAIL FROM:<a@far.test>")
      .Expect("250 OK")
      .SendLine("RCPT TO:<joe@example.test>")
      .Expect("250 OK")
      .SendLine("DATA")
      .Expect(kStartInput)
      .Send(small_msg.wire)
      .Expect("250 OK")
      .Drop();
  Play(peer);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(host_.delivered.size(), 1u);
  EXPECT_EQ(host_.delivered[0].text, small_msg.stored);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"smtp0002.dat"});
  EXPECT_TRUE(LogHas("\nERR Error writing to " + dir_ + "spool/smtp0001.dat (smtpsrvr #"));
}

TEST_F(SmtpServerTest, MessageBeyondTheSizeLimitIsRefusedWith552) {
  StartReceiver("Smtp Rx Max Message Size=1\r\n");
  // 1024 bytes of data as sent (line ends included) fit; one more does not.
  std::string fits = std::string(1022, 'f');
  std::string over = std::string(1023, 'o');
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  auto transaction = [&](const std::string& body, const std::string& reply) {
    peer.SendLine("MAIL FROM:<a@far.test>")
        .Expect("250 OK")
        .SendLine("RCPT TO:<joe@example.test>")
        .Expect("250 OK")
        .SendLine("DATA")
        .Expect(kStartInput)
        .Send(body + "\r\n.\r\n")
        .Expect(reply);
  };
  Greeted(peer).SendLine("HELO x").Expect("250 Welcome x");
  transaction(over, "552 Requested mail action aborted: exceeded storage allocation");
  transaction(std::string(50000, 'L') + "\r\n" + std::string(50000, 'M'),
              "552 Requested mail action aborted: exceeded storage allocation");
  transaction(fits, "250 OK");
  peer.Drop();
  Play(peer);
  ASSERT_EQ(host_.delivered.size(), 1u);
  EXPECT_EQ(host_.delivered[0].text, fits + "\n");
  EXPECT_EQ(SpoolFiles().size(), 1u);
  EXPECT_TRUE(LogHas("\nMessage larger than 1 KB refused (smtpsrvr #"));
}

TEST_F(SmtpServerTest, PortInUseIsLoggedAndTheRunGoesOn) {
  overTcp_ = true;  // the listener's accepts
  StartReceiver();
  CSmtpAcceptSocket second(Services(), host_);
  RecordingWindow window;
  EXPECT_TRUE(second.Start(&window));
  EXPECT_FALSE(second.Listening());
  EXPECT_TRUE(LogHas("\nERR Bind request failed.WS_ERR(10048), The address is already in use (smtpacpt #")) << Log();
  EXPECT_TRUE(LogHas("\nERR Port " + std::to_string(port_) + " can't be bound: no smtp reception this run (smtpacpt #"));
  EXPECT_TRUE(window.rows.empty());
  EXPECT_FALSE(second.HasOpenSession());
  // The first listener is unharmed.
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  Greeted(peer).SendLine("QUIT").Expect("221 Goodbye unknown").Silence();
  Play(peer);
}

class SmtpServerClockTest : public SmtpServerTest {
 protected:
  SmtpServerClockTest() : SmtpServerTest(true) { overTcp_ = true; }
};

// A silent client is closed by the socket time-out; the progress status
// comes at most once a second while data arrives.
TEST_F(SmtpServerClockTest, SilentClientIsClosedAndProgressIsShown) {
  socketTimeout_ = 30;
  StartReceiver();
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer)
      .Send("Subject: slow\r\n")
      .Pause(1500)
      .Send("\r\nbody\r\n")
      .Silence();
  Play(peer);
  const uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(Run([&] { return !rx_->HasOpenSession(); }, 60000));
  EXPECT_GE(platform::GetTickCount() - start, 29000u);
  // "Subject: slow" CR LF, then the empty line: 15 + 2 bytes.
  EXPECT_TRUE(window_.Saw("Receiving msg text, 17 bytes"));
  EXPECT_TRUE(LogHas("\nERR Error during receive.WS_ERR(10060), Operation timed out (smtpsrvr #")) << Log();
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(peer.PeerClosed() || Run([&] { return peer.PeerClosed(); }, 1000));
}

// A client that trickles its command line a byte at a time, each byte well
// within the socket time-out, is closed once the line has taken the
// time-out as a whole; a slow line that does end in time is answered.
TEST_F(SmtpServerClockTest, TricklingCommandLineIsClosedAtItsDeadline) {
  socketTimeout_ = 30;
  StartReceiver();
  uint32_t asked = 0;
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  peer.SetChunking(1, 2000);
  Greeted(peer)
      .SendLine("HELO slow")
      .Expect("250 Welcome slow")
      .Call([&] { asked = platform::GetTickCount(); })
      .Send("NOOP and on and on " + std::string(200, '.'))
      .Expect("421 Time limit exceeded, closing connection")
      .Silence();
  peer.Connect(port_);
  ASSERT_TRUE(Run([&] { return rx_->HasOpenSession(); }));
  ASSERT_TRUE(Run([&] { return !rx_->HasOpenSession(); }, 600000)) << "the trickling client kept its session";
  const uint32_t closedAt = platform::GetTickCount();
  EXPECT_GE(closedAt - asked, 29000u);
  EXPECT_LE(closedAt - asked, 33000u);
  ASSERT_TRUE(Run([&] { return peer.PeerClosed() && (peer.Done() || !peer.Failure().empty()); }, 5000));
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(LogHas("\nERR Client too slow: command line not complete within 30 seconds, connection closed (smtpsrvr #"))
      << Log();
  EXPECT_TRUE(window_.Saw("Client too slow"));
}

// The data of a message has ten times the socket time-out as a whole: a
// client that sends a short line every few seconds, never ending the
// message, is closed then, and its unfinished file goes.
TEST_F(SmtpServerClockTest, TricklingMessageDataIsClosedAtItsDeadline) {
  socketTimeout_ = 10;
  StartReceiver();
  uint32_t started = 0;
  std::string drip;
  for (int i = 0; i < 200; ++i) drip += "line " + std::to_string(i) + "\r\n";
  ScriptedPeer peer(*loop_, ScriptedPeer::kClient);
  UpToData(peer).Call([&] {
    started = platform::GetTickCount();
    peer.SetChunking(4, 2000);
  });
  peer.Send(drip).Silence();
  peer.Connect(port_);
  ASSERT_TRUE(Run([&] { return rx_->HasOpenSession(); }));
  ASSERT_TRUE(Run([&] { return !rx_->HasOpenSession(); }, 900000)) << "the trickling client kept its session";
  const uint32_t closedAt = platform::GetTickCount();
  EXPECT_GE(closedAt - started, 99000u);
  EXPECT_LE(closedAt - started, 103000u);
  EXPECT_TRUE(LogHas("\nERR Client too slow: message data not complete within 100 seconds, connection closed (smtpsrvr #"))
      << Log();
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(host_.delivered.empty());
}

}  // namespace

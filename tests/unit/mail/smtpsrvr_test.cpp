// The SMTP receiver's sessions, driven by scripted senders inside the test's
// own event loop, over in-memory connections (over loopback TCP where the
// listener's accepts or the socket time-outs are tested): the exact replies
// on the wire, the message files handed to the delivery list (byte for
// byte), the files left in the spool, the event log and the SMTP Rx row,
// for the main paths and the named failures (dropped in DATA, silent, too
// many, nothing to store into, too large).
#include "base/rxspool.h"
#include "mail/smtpsrvr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/statuswnd.h"
#include "mail/smtpacpt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/recording_window.h"
#include "support/scripted_peer.h"

namespace {

using sktest::ReadFile;

using sktest::ScriptedPeer;

const char kGreeting[] = "220-QN SMTP service by Hollibar Research Ltd";
const char kStartInput[] = "354 Start mail input, end with <CR><LF>.<CR><LF>";

// The delivery list as the receiver sees it: it records what it is given
// (and the file's contents at that moment), and may refuse.
class FakeHost : public ISmtpRxHost {
 public:
  struct Delivered {
    std::string path, text;
    std::vector<std::string> recipients;
  };
  bool IsAcceptedRecipient(const std::string& address) override {
    asked.push_back(address);
    return address.find('@') == std::string::npos ||
           (address.size() > 13 && address.substr(address.size() - 13) == "@example.test");
  }
  bool DeliverMessage(const std::string& path, const std::vector<std::string>& recipients,
                      long dataOffset) override {
    if (refuse) return false;
    // The message text after the spool header; the header itself must say
    // the message is complete and name its recipients.
    std::string file = ReadFile(path);
    rxspool::Header header;
    EXPECT_TRUE(rxspool::ParseHeader(file, &header));
    EXPECT_EQ(header.state, rxspool::kAccepted);
    EXPECT_EQ(header.recipients, recipients);
    EXPECT_EQ(static_cast<long>(header.length), dataOffset);
    delivered.push_back({path, file.substr(static_cast<size_t>(dataOffset)), recipients});
    return true;
  }
  std::vector<Delivered> delivered;
  std::vector<std::string> asked;
  bool refuse = false;
};

// The SmtpRx row, as the panel would show it.
class RecordingWindow : public sktest::RecordingWindow {
 public:
  RecordingWindow() : sktest::RecordingWindow(StatusRow::SmtpRx) {}
};

// Wire form of a message (CR LF, dots as given) and the form it is stored in.
struct Msg {
  std::string wire;    // with the final ".\r\n"
  std::string stored;  // LF line ends, nothing else changed
};
Msg MakeMsg(const std::vector<std::string>& lines) {
  Msg m;
  for (const auto& l : lines) {
    m.wire += l + "\r\n";
    m.stored += l + "\n";
  }
  m.wire += ".\r\n";
  return m;
}

class SmtpServerTest : public ::testing::Test {
 protected:
  explicit SmtpServerTest(bool manualClock = false) {
    if (manualClock) clock_ = std::make_unique<platform::ManualClock>();
    loop_ = std::make_unique<platform::EventLoop>();
  }
  void SetUp() override {
    SetStackAllowance(16384);
    char tmpl[] = "/tmp/sk_smtprx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
  }
  void TearDown() override {
    rx_.reset();
    CloseSocketLog();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts a listener on a free port with these extra settings.
  void StartReceiver(const std::string& extra = "", ITempFiles* tempFiles = nullptr) {
    reserved_ = std::make_unique<sktest::ReservedPort>();
    port_ = reserved_->Port();
    // Everything new for each receiver, as for a new run of the
    // application (a new log file among it).
    fakes_.Reset(dir_);
    fakes_.settings.Read("Smtp Server Socket=" + std::to_string(port_) + "\r\n" + extra);
    fakes_.settings.socketTimeout = socketTimeout_;
    ClientServices services = Services();
    if (tempFiles) services.tempFiles = tempFiles;
    rx_ = std::make_unique<CSmtpAcceptSocket>(services, host_);
    ASSERT_TRUE(rx_->Start(&window_));
    ASSERT_TRUE(rx_->Listening());
  }

  // The greeting, as a sender expects it.
  static ScriptedPeer& Greeted(ScriptedPeer& p) { return p.Expect(kGreeting).ExpectAny(); }
  // A transaction for joe up to its DATA command, and up to the reply.
  static ScriptedPeer& SendData(ScriptedPeer& p) {
    return Greeted(p)
        .SendLine("HELO x")
        .Expect("250 Welcome x")
        .SendLine("MAIL FROM:<a@far.test>")
        .Expect("250 OK")
        .SendLine("RCPT TO:<joe@example.test>")
        .Expect("250 OK")
        .SendLine("DATA");
  }
  static ScriptedPeer& UpToData(ScriptedPeer& p) { return SendData(p).Expect(kStartInput); }

  bool Run(const std::function<bool()>& until, int ms = 10000) { return loop_->RunUntil(until, ms); }
  // Plays a sender's script: over an in-memory pair, whose end the
  // listener takes as an accepted session, or over loopback TCP where the
  // listener's own accepts and the network's timing are what is tested.
  void Play(ScriptedPeer& peer) {
    if (overTcp_) {
      peer.Connect(port_);
    } else {
      auto session = std::make_unique<CSmtpServer>();
      ASSERT_TRUE(session->SwitchTransport(peer.ConnectionInMemory()));
      rx_->AddSession(std::move(session));
    }
    ASSERT_TRUE(Run([&] { return peer.Done() || !peer.Failure().empty(); })) << "peer: " << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
  }

  // Message files in the spool.
  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir((dir_ + "spool").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }
  ClientServices Services() { return fakes_.Services(); }
  std::string Log() { return fakes_.log.Text(); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  std::unique_ptr<platform::ManualClock> clock_;
  bool overTcp_ = false;
  // The application's socket time-out, which the listener hands to each
  // session it accepts; negative: the sockets' default.
  int socketTimeout_ = -1;
  std::unique_ptr<platform::EventLoop> loop_;
  std::string dir_;
  // Held for the listener until the test ends: nothing else can take it.
  std::unique_ptr<sktest::ReservedPort> reserved_;
  uint16_t port_ = 0;
  sktest::FakeServices fakes_;
  FakeHost host_;
  RecordingWindow window_;
  std::unique_ptr<CSmtpAcceptSocket> rx_;
};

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

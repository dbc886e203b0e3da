// The POP3 collector against scripted peers inside the test's own event
// loop, over an in-memory pair (over loopback TCP where the network is what
// is tested: connects, time-outs, TLS): the exact commands it sends, the
// scratchpads it writes (byte for byte), the remembered-message file, the
// event log and the rows it shows, for the main paths and the named
// failures.

#include "unit/mail/pop3clnt_fixture.h"

using namespace pop3test;
using sktest::Exists;
using sktest::ReadFile;
using sktest::ScriptedPeer;

namespace {

// Each DELE follows the message it belongs to and comes before the next RETR, so a message is
// marked for removal only once it has been read to its end. The first body has lines beginning
// with one and two dots, where the form on the wire and the stored form differ in more than their
// line ends.
TEST_F(Pop3ClientTest, DeletesWhatItStoredAndQueuesTheScratchpad) {
  ScriptedPeer peer(loop_);
  Msg m1 = MakeMsg("Subject: one\n\nhello\n.hidden dot\n..two dots\n");
  Msg m2 = MakeMsg("Subject: two\n\n" + std::string(300, 'x') + "\nend\n");
  Login(peer);
  // The announced sizes are wrong on purpose: 999 here and 10 octets below match neither message,
  // and the second RETR reply gives no size at all. The end of a message must be found by its
  // terminating line, not by counting.
  peer.Expect("STAT").SendLine("+OK 2 999");
  peer.Expect("RETR 1").SendLine("+OK 10 octets").Send(m1.wire).Expect("DELE 1").SendLine("+OK");
  peer.Expect("RETR 2").SendLine("+OK").Send(m2.wire).Expect("DELE 2").SendLine("+OK");
  peer.Expect("QUIT").SendLine("+OK bye").Drop();
  Configure(peer, "");
  Run(peer);

  EXPECT_EQ(peer.Transcript(),
            "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
  // Both messages go into one scratchpad, one record behind the other, with the record number
  // counting up from 1.
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored) + Record(2, m2.stored));
  struct stat st {};
  ASSERT_EQ(::stat(Pad(1).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the mail may be read and written
  // by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With messages deleted from the server there is nothing to remember, so no remembered-message
  // file may appear.
  EXPECT_FALSE(Exists(dir_ + "net/alice.pml"));
  // The scratchpad is queued once as a whole, not once for each message in it.
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("Connecting to 127.0.0.1, account alice (pop3clnt #"));
  // The newline in front ties the text to the start of a log line, so the same words behind an ERR
  // mark would not match.
  EXPECT_TRUE(LogHas("\nConnected (pop3clnt #"));
  EXPECT_TRUE(LogHas("\n2 messages collected (pop3clnt #"));
  for (const char* row : {"Connecting to 127.0.0.1, account alice", "Connected", "+OK ready", "Logging in",
                          "+OK Logged in.", "Checking for waiting messages", "+OK 2 999",
                          "Retrieving msg 2 of 2, 0 bytes", "Removing msg 2", "2 messages collected"}) {
    EXPECT_TRUE(window_.Saw(row)) << row;
  }
  EXPECT_FALSE(client_->IsActive());
}

// A count of 0 leads straight from STAT to QUIT. No scratchpad is left behind and nothing is
// queued, so the importer is not given an empty file.
TEST_F(Pop3ClientTest, EmptyMailboxQuitsWithoutScratchpad) {
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_FALSE(Exists(Pad(1)));
  EXPECT_EQ(QueuedText(), "");
  EXPECT_TRUE(LogHas("\nNo messages waiting (pop3clnt #"));
  EXPECT_EQ(window_.rows.back(), "No messages waiting");
}

// Long lines arrive in pieces of 253 bytes; a 252-character line puts its
// CR at the end of one piece and its LF at the start of the next.
TEST_F(Pop3ClientTest, LongLinesAndSplitLineEndsStoredOnce) {
  ScriptedPeer peer(loop_);
  // With its CR the 252-character line is exactly 253 bytes, so the LF opens the next piece. The
  // 253-character line fills a piece by itself, and its whole CR LF comes in the next one.
  std::string l252(252, 'a'), l253(253, 'b'), l254dot(253, 'c');
  // The dot is character 254 and so begins the second piece, which then reads as a dot and a line
  // end. Taken for a line of its own it would end the message here; it is text because the line
  // began in the piece before.
  l254dot += '.';
  // A lone CR counts as a line end, so "x\ry" is stored as two lines, while the byte 0xe9 passes
  // unchanged. The last long line puts its leftover LF directly before the terminating dot, which
  // must still be recognised.
  std::string wire = l252 + "\r\n" + l253 + "\r\n" + l254dot + "\r\n" + "x\ry\r\n" + "caf\xe9\r\n" + l252 + "\r\n.\r\n";
  std::string stored = l252 + "\n" + l253 + "\n" + l254dot + "\n" + "x\ny\n" + "caf\xe9\n" + l252 + "\n";
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 1 1").Expect("RETR 1").SendLine("+OK").Send(wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  peer.SetChunking(7);  // and whatever the pieces, the same result
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, stored));
  EXPECT_TRUE(LogHas("\n1 message collected (pop3clnt #"));
}

// A NUL byte inside a message line is message text like any other: the
// line is stored whole, and the terminating line after it still ends the
// message (it must not be taken for the middle of a line and waited past).
TEST_F(Pop3ClientTest, NulBytesInsideLinesAreKept) {
  // Built with a length because a plain "\0" literal would end at its first byte and add nothing
  // to the strings below.
  const std::string nul(1, '\0');
  // Four places for the NUL: inside a short line, alone on a line, near the end of a 253-byte
  // piece (250 + 1 + "ta" fills it, "il" follows in the next), and in the last line before the
  // terminating dot.
  std::string wire = "Subject: nul\r\n\r\nbefore" + nul + "after\r\n" + nul + "\r\n" + std::string(250, 'n') + nul +
                     "tail\r\nlast" + nul + "line\r\n.\r\n";
  std::string stored = "Subject: nul\n\nbefore" + nul + "after\n" + nul + "\n" + std::string(250, 'n') + nul +
                       "tail\nlast" + nul + "line\n";
  // A second message shows that the first one's end was found: otherwise RETR 2 would never be
  // sent.
  Msg next = MakeMsg("Subject: next\n\nx\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(next.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, stored) + Record(2, next.stored));
  EXPECT_TRUE(LogHas("\n2 messages collected (pop3clnt #")) << Log();
}

// A message larger than the scratchpad's write buffer has left the buffer
// before its length is known: the header is patched in the file.
TEST_F(Pop3ClientTest, MessageLargerThanTheWriteBuffer) {
  std::string body;
  // The text grows past three full buffers, and its lines are numbered so that a block lost,
  // repeated or written in the wrong place shows up in the comparison.
  for (int i = 0; body.size() < 3 * CPop3Scratchpad::kBufferLimit; ++i) body += "line " + std::to_string(i) + "\n";
  Msg big = MakeMsg("Subject: big\n\n" + body), small = MakeMsg("Subject: small\n\nx\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  // The small message goes first so that the header of the big one does not lie at the start of
  // the file: the patch has to hit the right offset, not just offset 0.
  peer.Expect("STAT").SendLine("+OK 2 1").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored) + Record(2, big.stored));
}

// Each case stops the session at a different step. Two rules hold throughout: messages stored
// completely before the failure are still queued, and no QUIT is sent after it.
TEST_F(Pop3ClientTest, NamedFailures) {
  Msg m1 = MakeMsg("Subject: kept\n\nfirst\n");
  // One row of the table: what the peer does and what must be left behind. An empty logLine means
  // that no particular log text is checked.
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string transcript;
    std::string logLine;  // expected in the event log
    std::string row;      // last POP3 row
    std::string pad;      // scratchpad 1 (empty: none)
  };
  std::vector<Case> cases = {
      {"greeting -ERR", [](ScriptedPeer& p) { p.SendLine("-ERR busy").Drop(); }, "", "ERR -ERR busy (pop3clnt #",
       "-ERR busy", ""},
      {"USER -ERR",
       [](ScriptedPeer& p) { p.SendLine("+OK").Expect("USER alice").SendLine("-ERR who").Drop(); },
       "USER alice\r\n", "ERR Unknown user alice (pop3clnt #", "-ERR who", ""},
      {"PASS -ERR",
       [](ScriptedPeer& p) {
         // The rejection text is the server's own and is shown unchanged as the last row, while
         // the log line names the account in the collector's words and leaves the password out.
         p.SendLine("+OK").Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice");
         p.SendLine("-ERR [AUTH] Authentication failed.").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\n", "ERR Bad password for user alice (pop3clnt #",
       "-ERR [AUTH] Authentication failed.", ""},
      {"STAT -ERR",
       [](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("-ERR locked").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\n", "", "-ERR locked", ""},
      {"RETR -ERR after one message: the first is still queued",
       [&](ScriptedPeer& p) {
         // By the POP3 protocol a server removes marked messages only after QUIT, so message 1 is
         // queued here although the server may still hold it.
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         p.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("-ERR gone").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n", "", "-ERR gone",
       Record(1, m1.stored)},
      {"DELE -ERR: the message stored is still queued",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         // A refused DELE ends the session as a refused RETR does: message 2 is never asked for,
         // but message 1 was complete and is queued.
         p.Expect("DELE 1").SendLine("-ERR read-only mailbox").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n", "", "-ERR read-only mailbox",
       Record(1, m1.stored)},
      {"dropped in the middle of a message: the part is cut off",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("STAT").SendLine("+OK 2 9").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
         // The connection goes in the middle of the second message's body. The last row says 14
         // bytes, which is "Subject: cut" (12) with its CR LF (2), and the scratchpad must end
         // where record 1 ends.
         p.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send("Subject: cut\r\n\r\nhalf a li").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n",
       "ERR Message 2 incomplete, left out of ", "Retrieving msg 2 of 2, 14 bytes", Record(1, m1.stored)},
      {"dropped in the only message: no scratchpad left",
       [&](ScriptedPeer& p) {
         Login(p);
         // Here the unfinished message is the only one, so cutting it off would leave an empty
         // scratchpad: the file has to go and nothing may be queued.
         p.Expect("STAT").SendLine("+OK 1 9").Expect("RETR 1").SendLine("+OK").Send("Subject: cut\r\n").Drop();
       },
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\n", "ERR Message 1 incomplete", "Retrieving msg 1 of 1, 14 bytes", ""},
      {"dropped before the greeting", [](ScriptedPeer& p) { p.Drop(); }, "", "\nConnected (pop3clnt #", "Connected",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up by hand because the framework does so once for the whole
    // test, not for each row. Without it the log, the queue and the scratchpad numbers of one case
    // would carry over into the next.
    TearDown();
    SetUp();
    // Cleared so that the last row checked below cannot be one shown by the case before.
    window_.rows.clear();
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer, "");
    Run(peer);
    EXPECT_EQ(peer.Transcript(), c.transcript);
    EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(LogHas(c.logLine)) << Log();
    }
    ASSERT_FALSE(window_.rows.empty());
    EXPECT_EQ(window_.rows.back(), c.row);
    // File and queue entry go together: either both are there or neither is, so the queue never
    // names a missing scratchpad.
    if (c.pad.empty()) {
      EXPECT_FALSE(Exists(Pad(1)));
      EXPECT_EQ(QueuedText(), "");
    } else {
      EXPECT_EQ(ReadFile(Pad(1)), c.pad);
      EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
    }
    // An -ERR or a connection closed by the server is not a socket error and must not be logged as
    // one.
    EXPECT_FALSE(LogHas("Error during receive")) << Log();
  }
}

// Three ways of getting no service, told apart by log line and last row: a refused connection
// (code 10061), a server that stops answering (code 10060), and no server in the settings at all.
TEST_F(Pop3ClientTest, RefusedAndSilentServers) {
  {
    // Nothing listens on this port. There is no peer with a script to wait for, so the test calls
    // Start itself and waits for the client to become idle.
    Configure(ScriptedPeer::UnusedPort(), "");
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 5000));
    EXPECT_TRUE(LogHas("ERR Connect failed.WS_ERR(10061)")) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - can't connect to server");
  }
  TearDown();
  SetUp();
  {
    ScriptedPeer peer(loop_);
    peer.SendLine("+OK").Expect("USER alice").Silence();
    Configure(peer, "");
    // Set after Configure, which prepares the settings, and before Run, so that the time-out comes
    // well within the 5000 ms allowed below.
    fakes_.settings.socketTimeout = 1;
    Run(peer);
    ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 5000));
    EXPECT_TRUE(LogHas("ERR Error during receive.WS_ERR(10060)")) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - error during read");
  }
  TearDown();
  SetUp();
  {
    // No server: nothing is served, the collector stays idle.
    NewServices();
    // An account alone is not enough. The client is built by hand here, without the server address
    // that the other parts get through Configure.
    fakes_.settings.AddPop3User("alice", "alice", "");
    client_ = std::make_unique<CPop3Client>(Services());
    // Start refuses at once and returns false, so the results can be checked without running the
    // event loop.
    EXPECT_FALSE(client_->Start(&window_));
    EXPECT_FALSE(client_->IsActive());
    EXPECT_TRUE(LogHas("ERR No pop3 server defined in ini file (pop3clnt #"));
    EXPECT_EQ(window_.rows.back(), "!Err - no server defined");
  }
}

// Lines that are neither +OK nor -ERR are passed over (and after RETR
// logged); a server that never answers QUIT times out without an error
// report, and the next account is served all the same.
TEST_F(Pop3ClientTest, NoiseLinesAndASilentQuit) {
  overTcp_ = true;  // the silent QUIT is a socket time-out
  Msg m = MakeMsg("Subject: noisy\n\nbody\n");
  ScriptedPeer peer(loop_);
  // A line that is no reply may come even before the greeting: it is shown as a row, and the +OK
  // after it is taken as the real greeting.
  peer.SendLine("* welcome").SendLine("+OK ready").Expect("USER alice").SendLine("+OK");
  peer.Expect("PASS pw-alice").SendLine("+OK").Expect("STAT").SendLine("+OK 1 9");
  // After RETR the stray line could be mistaken for message text. It is logged as a missing reply,
  // and the message starts only after the +OK, so "what?" does not appear in the stored record.
  peer.Expect("RETR 1").SendLine("what?").SendLine("+OK").Send(m.wire).Expect("DELE 1").SendLine("+OK");
  peer.Expect("QUIT").Silence().NextConnection();
  Login(peer, "bob");
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  fakes_.settings.socketTimeout = 1;
  Run(peer);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
  // The scratchpad was put on the queue before QUIT was sent, so the missing answer costs alice
  // neither her message nor its queue entry.
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(window_.Saw("* welcome"));
  EXPECT_TRUE(LogHas("ERR Missing +OK or -ERR for RETR (pop3clnt #")) << Log();
  EXPECT_FALSE(LogHas("Error during receive")) << Log();
  EXPECT_FALSE(LogHas("message collected")) << Log();  // no QUIT reply, no report
  EXPECT_TRUE(LogHas("\nNo messages waiting (pop3clnt #")) << Log();
}

// Record numbers belong to the client's lifetime and not to a scratchpad, an account or a run:
// scratchpad 1 holds record 1, scratchpad 2 records 2 and 3, and scratchpad 3, from the second
// run, record 4.
TEST_F(Pop3ClientTest, TwoAccountsMemoNumbersRunOnAndSecondStart) {
  ScriptedPeer peer(loop_);
  Msg a = MakeMsg("Subject: a\n\nfor alice\n"), b1 = MakeMsg("Subject: b1\n\n"), b2 = MakeMsg("Subject: b2\n\nx\n");
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 1 5").Expect("RETR 1").SendLine("+OK").Send(a.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  Login(peer, "bob");
  peer.Expect("STAT").SendLine("+OK 2 5").Expect("RETR 1").SendLine("+OK").Send(b1.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(b2.wire);
  peer.Expect("DELE 2").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  // The second run of the session: fresh scratchpads, numbers go on.
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 1 5").Expect("RETR 1").SendLine("+OK").Send(a.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop().NextConnection();
  Login(peer, "bob");
  // Bob's mailbox is empty the second time, so he uses up no scratchpad number and there is no
  // fourth file.
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  client_->Start(&window_);
  // Only the client is waited for here, because the peer's script still has two connections to go.
  // The second wait below also asks for the peer to be done.
  ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive(); }, 10000));
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return !client_->IsActive() && peer.Done(); }, 10000)) << peer.Failure();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, a.stored));
  EXPECT_EQ(ReadFile(Pad(2)), Record(2, b1.stored) + Record(3, b2.stored));
  EXPECT_EQ(ReadFile(Pad(3)), Record(4, a.stored));
  EXPECT_FALSE(Exists(Pad(4)));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\nnet " + Pad(2) + " bob 8\nnet " + Pad(3) + " alice 8\n");
}

// For each message the UIDL answer decides: known and older than the limit is deleted without
// being fetched, known and younger is left alone, unknown is fetched and remembered.
TEST_F(Pop3ClientTest, LeaveOnServerRemembersAndAgesOut) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  Msg m = MakeMsg("Subject: new\n\nbody\n");
  // Three messages: one seen ten days ago, one seen an hour ago, one new.
  WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"1 old\r\n", now - 10 * 86400}, {"2 recent\r\n", now - 3600},
                                                 {"9 gone\r\n", now - 5}});
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 30");
  peer.Expect("UIDL 1").SendLine("+OK 1 old").Expect("DELE 1").SendLine("+OK");
  peer.Expect("UIDL 2").SendLine("+OK 2 recent");
  peer.Expect("UIDL 3").SendLine("+OK 3 new").Expect("RETR 3").SendLine("+OK").Send(m.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Delete Mail=NO\r\nDelete Old Mail=3\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
  PmlMap ids;
  ASSERT_TRUE(ReadPmlFile(dir_ + "net/alice.pml", ids));
  // Message 1 stays in the list although it was deleted in this run, since the server still
  // reported it. "9 gone" is dropped although it is only 5 seconds old, since the server did not.
  ASSERT_EQ(ids.size(), 3u);  // the vanished one is forgotten
  // The time of the first sighting is kept. If each run renewed it, a message would never reach
  // the age at which it is deleted.
  EXPECT_EQ(ids["1 old\r\n"], now - 10 * 86400);
  EXPECT_EQ(ids["2 recent\r\n"], now - 3600);
  // Not an exact match: the message is collected after the test read the clock, so its time may be
  // a second or more later.
  EXPECT_GE(ids["3 new\r\n"], now);
}

TEST_F(Pop3ClientTest, UidlRefusedFetchesEverythingRemembersNothing) {
  Msg m1 = MakeMsg("a\n"), m2 = MakeMsg("b\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 30");
  // Without an id the message cannot be compared with the list, so it is fetched to be on the safe
  // side. No DELE follows, because the account leaves its mail on the server.
  peer.Expect("UIDL 1").SendLine("-ERR no").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
  peer.Expect("UIDL 2").SendLine("-ERR no").Expect("RETR 2").SendLine("+OK").Send(m2.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Delete Mail=NO\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored) + Record(2, m2.stored));
  // The file is written even with no ids to keep, and then consists of four zero bytes.
  EXPECT_EQ(ReadFile(dir_ + "net/alice.pml"), std::string(4, '\0'));
}

// The remembered-message file may change only after the server has answered QUIT. Here the new id
// "2 b" is lost with the connection, so message 2 would be fetched again rather than skipped.
TEST_F(Pop3ClientTest, ConnectionLostBeforeQuitKeepsTheOldRememberedFile) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  PmlMap before{{"1 a\r\n", now - 100}};
  WritePmlFile(dir_ + "net/alice.pml", before);
  // Compared as raw bytes, so any rewriting that changes the content is noticed, not just a
  // missing entry.
  std::string old = ReadFile(dir_ + "net/alice.pml");
  Msg m = MakeMsg("x\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 2 3").Expect("UIDL 1").SendLine("+OK 1 a");
  // QUIT does reach the server, but the connection drops in place of an answer. Message 1 was
  // known and is not fetched; message 2 is complete and kept.
  peer.Expect("UIDL 2").SendLine("+OK 2 b").Expect("RETR 2").SendLine("+OK").Send(m.wire).Expect("QUIT").Drop();
  Configure(peer, "Delete Mail=NO\r\n");
  Run(peer);
  EXPECT_EQ(ReadFile(dir_ + "net/alice.pml"), old);
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
}

TEST_F(Pop3ClientTest, ScratchpadThatCannotBeCreatedEndsTheAccount) {
  {
    // A symbolic link where the scratchpad would go is never followed: the
    // name counts as taken and the next one is used.
    Msg m = MakeMsg("Subject: x\n\nbody\n");
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 3").Expect("RETR 1").SendLine("+OK").Send(m.wire);
    peer.Expect("DELE 1").SendLine("+OK").Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, "");
    // The link points to a name that does not exist. Opening it for writing would create that
    // file, so its absence afterwards proves that the link was not followed.
    ASSERT_EQ(::symlink((dir_ + "elsewhere").c_str(), Pad(1).c_str()), 0);
    Run(peer);
    EXPECT_FALSE(Exists(dir_ + "elsewhere"));
    // Skipping a taken file name does not use up a record number: the file is the second, the
    // record still number 1.
    EXPECT_EQ(ReadFile(Pad(2)), Record(1, m.stored));
    EXPECT_EQ(QueuedText(), "net " + Pad(2) + " alice 8\n");
  }
  TearDown();
  SetUp();
  {
    // No spool folder: nothing can be stored, nothing is fetched.
    ScriptedPeer peer(loop_);
    // STAT announces a message but no RETR is expected: the scratchpad is created before the
    // message is asked for, and when that fails the session ends with a normal QUIT.
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 3").Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, "");
    // rmdir succeeds only on an empty folder, so this also checks that nothing was put into the
    // spool before the run.
    ASSERT_EQ(::rmdir((dir_ + "spool").c_str()), 0);
    Run(peer);
    EXPECT_TRUE(LogHas("ERR Can't create scratchpad file " + Pad(1))) << Log();
    EXPECT_EQ(window_.rows.back(), "!Err - can't write scratchpad file");
    // The failure is reported to the outcome as well as logged, so a run that stored nothing does
    // not pass for a successful one.
    EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
  }
}

TEST_F(Pop3ClientTest, ScratchpadThatCannotBeWrittenEndsTheAccount) {
  std::string body;
  for (int i = 0; body.size() < 3 * CPop3Scratchpad::kBufferLimit; ++i) body += "line " + std::to_string(i) + "\n";
  Msg small = MakeMsg("Subject: small\n\nx\n"), big = MakeMsg("Subject: big\n\n" + body);
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 9").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "");

  // A limit on file size makes a real write fail partway through the big message, after the small
  // one has been stored.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without special rights.
  struct rlimit small_limit = saved;
  small_limit.rlim_cur = 32 * 1024;  // the event log stays far below it
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the collector can handle.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  // The limit holds for the whole process, so it is lifted directly after the run, before any
  // check can write a file of its own.
  Run(peer);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  // No DELE 2 and no RETR 3 after the failed write, but QUIT is still sent, so that the deletion
  // of message 1 takes effect.
  EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n");
  // Parts of message 2 may already have reached the file; they are cut off again, back to the end
  // of record 1.
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("ERR Error writing to import file " + Pad(1))) << Log();
  EXPECT_TRUE(LogHas("ERR Message 2 incomplete, left out of " + Pad(1))) << Log();
  EXPECT_TRUE(LogHas("\n1 message collected (pop3clnt #")) << Log();
  EXPECT_EQ(window_.rows.back(), "!Err - can't write scratchpad file");
  // Message 2 is still on the server, but the run did not collect it.
  EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
}

// Whatever a server sends, what the collector keeps for one reply stays
// bounded: lines that answer nothing, a capability list without end, a
// message count no run could take.
TEST_F(Pop3ClientTest, EndlessPeerInputIsBounded) {
  std::string noise;
  // One line more than the 100 allowed; fewNoise below has exactly 100, so the bound is tested
  // from both sides. In the same way the capability list has 1001 lines against a bound of 1000.
  for (int i = 0; i < 101; ++i) noise += "* noise " + std::to_string(i) + "\r\n";
  std::string capa;
  for (int i = 0; i < 1001; ++i) capa += "X-CAP-" + std::to_string(i) + "\r\n";
  std::string fewNoise;
  for (int i = 0; i < 100; ++i) fewNoise += "* noise\r\n";
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    const char* extra;
    std::string log;
    std::string transcript;
  } cases[] = {
      {"a hundred noise lines are passed over",
       [&](ScriptedPeer& p) {
         p.Send(fewNoise).SendLine("+OK ready").Expect("USER alice").SendLine("+OK").Expect("PASS pw-alice");
         p.SendLine("+OK").Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
       },
       "", "\nNo messages waiting (pop3clnt #", "USER alice\r\nPASS pw-alice\r\nSTAT\r\nQUIT\r\n"},
      {"the hundred and first ends the connection",
       [&](ScriptedPeer& p) {
         Login(p);
         // The peer neither closes nor says more after the noise, so ending the connection is left
         // to the collector.
         p.Expect("STAT").Send(noise).Silence();
       },
       "", "ERR The pop3 server sent more than 100 lines that are no reply, connection ended (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\n"},
      {"a capability list past its bound",
       [&](ScriptedPeer& p) {
         Login(p);
         p.Expect("CAPA").SendLine("+OK").Send(capa).SendLine(".").Silence();
       },
       "Pop3 Pipelining=YES\r\n",
       "ERR The pop3 server's capability list passed 1000 lines, connection ended (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nCAPA\r\n"},
      {"a message count past what one run takes",
       [&](ScriptedPeer& p) {
         Login(p);
         // 4000000000 does not fit a signed 32-bit integer and is held at 2147483647, the figure
         // in the log, then cut to 100000 for the run. The -ERR to the first RETR ends the
         // session, so the peer need not serve that many.
         p.Expect("STAT").SendLine("+OK 4000000000 1").Expect("RETR 1").SendLine("-ERR gone").Drop();
       },
       "", "ERR The pop3 server says 2147483647 messages wait: the first 100000 are collected in this run (pop3clnt #",
       "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScriptedPeer peer(loop_);
    c.script(peer);
    Configure(peer, c.extra);
    Run(peer);
    EXPECT_TRUE(LogHas(c.log)) << Log();
    EXPECT_EQ(peer.Transcript(), c.transcript);
    // The client goes while the peer, which ends with this pass of the loop, still exists.
    client_.reset();
  }
}

TEST_F(Pop3ClientTest, CloseByTheControllerStopsTheRun) {
  ScriptedPeer peer(loop_);
  Msg m1 = MakeMsg("one\n");
  Login(peer, "alice");
  peer.Expect("STAT").SendLine("+OK 2 3").Expect("RETR 1").SendLine("+OK").Send(m1.wire);
  // The second message stops after a whole line but without its terminating dot, so the collector
  // is in the middle of receiving when it is closed.
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send("partial\r\n").Silence();
  Configure(peer, "", {{"alice", "alice"}, {"bob", "bob"}});
  client_->Start(&window_);
  ASSERT_TRUE(loop_.RunUntil([&] { return peer.Done(); }, 5000)) << peer.Failure();
  // The condition is never true, so this just runs the loop for 200 ms: the peer being done means
  // its data was sent, not that the collector has read it.
  loop_.RunUntil([] { return false; }, 200);
  client_->Close();
  EXPECT_FALSE(client_->IsActive());
  // Another 200 ms after Close, so that a connection wrongly opened for bob would have time to
  // show up in the count.
  loop_.RunUntil([] { return false; }, 200);
  EXPECT_EQ(peer.Connections(), 1);  // bob's account is not started
  // Closing treats the unfinished message as a lost connection does: "partial" is cut off and the
  // complete record stays.
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, m1.stored));
  EXPECT_FALSE(LogHas("Error during receive")) << Log();
}

TEST_F(Pop3ClientTest, PasswordMaskedInTheSocketLog) {
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Socket Logging=smtptx,pop3\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  Run(peer);
  // Closed before it is read, so that everything logged is in the file.
  CloseSocketLog();
  std::string log = ReadFile(dir_ + "socket.log");
  EXPECT_NE(log.find("USER alice"), std::string::npos) << log;
  EXPECT_NE(log.find("PASS ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-alice"), std::string::npos) << log;
}

}  // namespace

// Nothing is committed before it is on the to-do list: when the list does
// not take the scratchpad, the connection ends without QUIT (the server
// keeps every message), the remembered-message file stays as it was, the
// scratchpad and its mark go, and the run reports a failed action. When the
// list takes it, the mark was made before the first byte and is cleared by
// the queue itself (never abandoned).
TEST_F(Pop3ClientTest, QueueBeforeCommit) {
  // One time for the file written and the value expected, so that the clock moving on cannot make
  // them differ.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  Msg m = MakeMsg("Subject: one\n\nbody\n");
  struct Case {
    const char* name;
    std::string settings;
    bool refuse;
  };
  // Both ways of treating mail on the server, each with the queue refusing and accepting. The
  // settings string also tells them apart: an empty one means delete.
  for (const Case& c : {Case{"delete, refused", "", true}, Case{"leave, refused", "Delete Mail=NO\r\n", true},
                        Case{"delete, taken", "", false}, Case{"leave, taken", "Delete Mail=NO\r\n", false}}) {
    SCOPED_TRACE(c.name);
    bool leave = !c.settings.empty();
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("STAT").SendLine("+OK 1 30");
    if (leave) peer.Expect("UIDL 1").SendLine("+OK 1 first");
    peer.Expect("RETR 1").SendLine("+OK").Send(m.wire);
    // In delete mode DELE goes out before the queue is asked. That commits nothing yet, since the
    // server acts on it only at QUIT, which is held back on a refusal.
    if (!leave) peer.Expect("DELE 1").SendLine("+OK");
    if (c.refuse)
      peer.Silence();
    else
      peer.Expect("QUIT").SendLine("+OK").Drop();
    Configure(peer, c.settings);
    // The server does not report "7 older", so a committed run would drop it and add "1 first".
    // Finding exactly this entry afterwards shows that the file was left alone.
    if (leave) WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"7 older\r\n", now - 5}});
    fakes_.importQueue.refuse = c.refuse;
    Run(peer);
    if (c.refuse) {
      // The silent peer sees the connection end: without QUIT.
      ASSERT_TRUE(loop_.RunUntil([&] { return peer.PeerClosed(); }, 5000));
    }
    // The mark is made whether the queue later takes the scratchpad or not, so this check stands
    // before the two outcomes part.
    ASSERT_EQ(fakes_.importQueue.marked.size(), 1u);
    EXPECT_EQ(fakes_.importQueue.marked[0], Pad(1));
    PmlMap ids;
    if (leave) {
      ASSERT_TRUE(ReadPmlFile(dir_ + "net/alice.pml", ids));
    }
    if (c.refuse) {
      EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos) << peer.Transcript();
      EXPECT_FALSE(Exists(Pad(1)));
      // On a refusal the collector itself has to withdraw the mark, by abandoning the same path
      // that it marked.
      EXPECT_EQ(fakes_.importQueue.abandoned, std::vector<std::string>{Pad(1)});
      EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
      if (leave) {
        EXPECT_EQ(ids, (PmlMap{{"7 older\r\n", now - 5}}));
      }
    } else {
      EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
      EXPECT_EQ(ReadFile(Pad(1)), Record(1, m.stored));
      EXPECT_TRUE(fakes_.importQueue.abandoned.empty());
      EXPECT_TRUE(fakes_.outcome.failures.empty());
      if (leave) {
        EXPECT_EQ(ids.count("1 first\r\n"), 1u);
      }
    }
    TearDown();
    SetUp();
  }
}

// A message that grows past Pop3 Max Message Size ends the account: what
// came before it is queued and committed, the big one is read to its end
// without being stored and stays on the server.
TEST_F(Pop3ClientTest, MessageOverTheSizeLimitEndsTheAccount) {
  Msg small = MakeMsg("Subject: small\n\nx\n");
  // 3000 characters on one line pass the limit of 2 KB (2048 bytes) in the middle of that line, so
  // the size has to be checked while the message arrives.
  Msg big = MakeMsg("Subject: big\n\n" + std::string(3000, 'y') + "\n");
  ScriptedPeer peer(loop_);
  Login(peer);
  peer.Expect("STAT").SendLine("+OK 3 9").Expect("RETR 1").SendLine("+OK").Send(small.wire);
  peer.Expect("DELE 1").SendLine("+OK").Expect("RETR 2").SendLine("+OK").Send(big.wire);
  // QUIT is expected only after all of the big message has been sent: the rest must be read first,
  // or its lines would be taken for the reply. STAT announced three messages, but the third is not
  // asked for.
  peer.Expect("QUIT").SendLine("+OK").Drop();
  Configure(peer, "Pop3 Max Message Size=2\r\n");
  Run(peer);
  EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n");
  EXPECT_EQ(ReadFile(Pad(1)), Record(1, small.stored));
  EXPECT_EQ(QueuedText(), "net " + Pad(1) + " alice 8\n");
  EXPECT_TRUE(LogHas("ERR Message 2 is larger than 2 KB (Pop3 Max Message Size), collection of alice ended")) << Log();
  EXPECT_EQ(fakes_.outcome.failures, std::vector<std::string>{"POP3"});
}


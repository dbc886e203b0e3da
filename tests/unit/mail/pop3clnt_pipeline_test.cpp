// The POP3 collector with a server that lists PIPELINING: the commands of
// the transaction go out ahead of their replies, and everything else stays
// as in the one-at-a-time dialogue.

#include "unit/mail/pop3clnt_fixture.h"

using namespace pop3test;
using sktest::Exists;
using sktest::ReadFile;
using sktest::ScriptedPeer;

// ---------------------------------------------------------------------------
// Pipelining: with a server that lists PIPELINING, the commands of the
// transaction go out ahead of their replies, and everything else stays as in
// the one-at-a-time dialogue.

namespace {

// A server's side of the dialogue after the login, the same for both runs;
// `pipelined` says whether it answers CAPA with PIPELINING.
using Script = std::function<void(ScriptedPeer&)>;

struct RunResult {
  std::string transcript;  // without the CAPA line
  std::string pad;
  std::string queued;
  std::string pml;
  std::vector<std::string> rows;
  std::vector<std::string> failures;
};

}  // namespace

class Pop3PipelineTest : public Pop3ClientTest {
 protected:
  // One run against a scripted server. capa: "" (no CAPA sent: pipelining
  // off), "-ERR", or the capability lines.
  RunResult RunOnce(const Script& script, const std::string& settings, const std::string& capa, size_t chunk) {
    ScriptedPeer peer(loop_);
    Login(peer);
    if (!capa.empty()) {
      peer.Expect("CAPA");
      if (capa == "-ERR")
        peer.SendLine("-ERR unknown command");
      else
        peer.Send("+OK Capability list follows\r\n" + capa + ".\r\n");
    }
    script(peer);
    if (chunk) peer.SetChunking(chunk);
    Configure(peer, settings + (capa.empty() ? "" : "Pop3 Pipelining=YES\r\n"));
    window_.rows.clear();
    Run(peer);
    // The server's script may end before the client's commands sent ahead
    // have all arrived: wait until the client has closed.
    EXPECT_TRUE(loop_.RunUntil([&] { return !peer.ConnectionOpen(); }, 5000));
    RunResult r;
    r.transcript = peer.Transcript();
    size_t capaAt = r.transcript.find("CAPA\r\n");
    if (capaAt != std::string::npos) r.transcript.erase(capaAt, 6);
    r.pad = ReadFile(Pad(1));
    r.queued = QueuedText();
    for (size_t at; (at = r.queued.find(dir_)) != std::string::npos;) r.queued.replace(at, dir_.size(), "DIR/");
    r.pml = ReadFile(dir_ + "net/alice.pml");
    r.rows = window_.rows;
    r.failures = fakes_.outcome.failures;
    TearDown();
    SetUp();
    return r;
  }
  static constexpr const char* kPipelining = "USER\r\nUIDL\r\nPIPELINING\r\nTOP\r\n";
};

// The same mailbox, delivered whole, byte by byte, and several replies to
// a read: the pipelined run sends the same commands in the same order and
// writes the same scratchpad, rows and remembered-message file.
TEST_F(Pop3PipelineTest, SameDialogueAsOneAtATime) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<Msg> msgs;
  for (int i = 1; i <= 6; ++i)
    msgs.push_back(MakeMsg("Subject: " + std::to_string(i) + "\n\n" + std::string(i * 90, 'a' + i) + "\n..\n"));
  Script deleting = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 6 999");
    for (int i = 1; i <= 6; ++i) {
      p.Expect("RETR " + std::to_string(i)).SendLine("+OK").Send(msgs[i - 1].wire);
      p.Expect("DELE " + std::to_string(i)).SendLine("+OK");
    }
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  // Left on the server: 1 old enough to go, 2 remembered, 3 without an
  // identifier, 4 and 5 new.
  Script leaving = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 5 999");
    p.Expect("UIDL 1").SendLine("+OK 1 old").Expect("DELE 1").SendLine("+OK");
    p.Expect("UIDL 2").SendLine("+OK 2 seen");
    p.Expect("UIDL 3").SendLine("-ERR no id").Expect("RETR 3").SendLine("+OK").Send(msgs[2].wire);
    p.Expect("UIDL 4").SendLine("+OK 4 new").Expect("RETR 4").SendLine("+OK").Send(msgs[3].wire);
    p.Expect("UIDL 5").SendLine("+OK 5 newer").Expect("RETR 5").SendLine("+OK").Send(msgs[4].wire);
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  const std::string leave = "Delete Mail=NO\r\nDelete Old Mail=3\r\n";
  struct Case {
    const char* name;
    Script script;
    std::string settings;
    size_t chunk;
  };
  for (const Case& c : {Case{"deleting", deleting, "", 0}, Case{"deleting, byte by byte", deleting, "", 1},
                        Case{"leaving", leaving, leave, 0}, Case{"leaving, byte by byte", leaving, leave, 1}}) {
    SCOPED_TRACE(c.name);
    auto remembered = [&] {
      if (!c.settings.empty())
        WritePmlFile(dir_ + "net/alice.pml", PmlMap{{"1 old\r\n", now - 9 * 86400}, {"2 seen\r\n", now - 60}});
    };
    remembered();
    RunResult plain = RunOnce(c.script, c.settings, "", c.chunk);
    remembered();
    RunResult withoutCapa = RunOnce(c.script, c.settings, "-ERR", c.chunk);
    remembered();
    RunResult piped = RunOnce(c.script, c.settings, kPipelining, c.chunk);
    ASSERT_NE(plain.pad, "");
    EXPECT_EQ(withoutCapa.transcript, plain.transcript);
    EXPECT_EQ(piped.transcript, plain.transcript);
    EXPECT_EQ(piped.pad, plain.pad);
    EXPECT_EQ(piped.queued, plain.queued);
    EXPECT_EQ(piped.rows, plain.rows);
    EXPECT_EQ(piped.failures, plain.failures);
    // First-seen times are those of each run; the keys are the same.
    EXPECT_EQ(plain.pml.size(), piped.pml.size());
  }
}

// Failures in the middle of a window end the account as without
// pipelining: what was stored is kept and queued; the commands sent ahead
// are the only difference on the wire, and nothing is committed (no QUIT)
// after an error reply or a drop.
TEST_F(Pop3PipelineTest, FailuresInsideAWindow) {
  std::vector<Msg> msgs;
  for (int i = 1; i <= 5; ++i) msgs.push_back(MakeMsg("Subject: " + std::to_string(i) + "\n\nbody\n"));
  auto upTo = [&](ScriptedPeer& p, int n) {
    p.Expect("STAT").SendLine("+OK 5 999");
    for (int i = 1; i < n; ++i) {
      p.Expect("RETR " + std::to_string(i)).SendLine("+OK").Send(msgs[i - 1].wire);
      p.Expect("DELE " + std::to_string(i)).SendLine("+OK");
    }
  };
  Script errorOnThird = [&](ScriptedPeer& p) {
    upTo(p, 3);
    p.Expect("RETR 3").SendLine("-ERR message 3 is gone").Silence();
  };
  Script dropInsideThird = [&](ScriptedPeer& p) {
    upTo(p, 3);
    p.Expect("RETR 3").SendLine("+OK").Send("Subject: 3\r\n\r\nhalf").Drop();
  };
  for (const auto& [name, script] : {std::pair<const char*, Script>{"-ERR to the third RETR", errorOnThird},
                                     std::pair<const char*, Script>{"drop inside the third", dropInsideThird}}) {
    SCOPED_TRACE(name);
    RunResult plain = RunOnce(script, "", "", 0);
    RunResult piped = RunOnce(script, "", kPipelining, 0);
    EXPECT_EQ(plain.transcript, "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\n");
    // Ahead: the rest of the window, never QUIT.
    EXPECT_EQ(piped.transcript.substr(0, plain.transcript.size()), plain.transcript);
    EXPECT_EQ(piped.transcript.find("QUIT"), std::string::npos) << piped.transcript;
    EXPECT_EQ(piped.pad, plain.pad);
    EXPECT_EQ(piped.pad, Record(1, msgs[0].stored) + Record(2, msgs[1].stored));
    EXPECT_EQ(piped.queued, plain.queued);
    EXPECT_EQ(piped.rows, plain.rows);
  }
}

// An account given up in the middle of a window (here: a message over the
// size limit) with the message's DELE already sent: its deletion is undone
// before QUIT, and the deletions of the messages stored are made again, so
// QUIT commits exactly those.
TEST_F(Pop3PipelineTest, GivingUpUndoesDeletionsSentAhead) {
  Msg small = MakeMsg("Subject: small\n\nx\n");
  Msg big = MakeMsg("Subject: big\n\n" + std::string(3000, 'y') + "\n");
  Script script = [&](ScriptedPeer& p) {
    p.Expect("STAT").SendLine("+OK 3 999");
    p.Expect("RETR 1").SendLine("+OK").Send(small.wire).Expect("DELE 1").SendLine("+OK");
    p.Expect("RETR 2").SendLine("+OK").Send(big.wire).Expect("DELE 2").SendLine("+OK");
    p.Expect("RETR 3").SendLine("+OK").Send(small.wire).Expect("DELE 3").SendLine("+OK");
    p.Expect("RSET").SendLine("+OK").Expect("DELE 1").SendLine("+OK");
    p.Expect("QUIT").SendLine("+OK bye").Drop();
  };
  RunResult piped = RunOnce(script, "Pop3 Max Message Size=2\r\n", kPipelining, 0);
  EXPECT_EQ(piped.transcript,
            "USER alice\r\nPASS pw-alice\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\n"
            "RSET\r\nDELE 1\r\nQUIT\r\n");
  EXPECT_EQ(piped.pad, Record(1, small.stored));
  EXPECT_EQ(piped.failures, std::vector<std::string>{"POP3"});
}

// Before the server has answered RETR 1, the client has already sent what
// follows it, up to the window; without PIPELINING in the capabilities it
// waits for each reply. (Over the in-memory pair every byte moves in work
// the loop defers, and the manual clock stands still while such work is
// left: the server's pause ends only once the client has sent all it
// would.)
TEST_F(Pop3PipelineTest, CommandsGoAheadOfTheirReplies) {
  Msg m = MakeMsg("Subject: x\n\nbody\n");
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "PIPELINING offered" : "not offered");
    std::string seenBeforeReply;
    ScriptedPeer peer(loop_);
    Login(peer);
    peer.Expect("CAPA").Send(std::string("+OK\r\n") + (offered ? "PIPELINING\r\n" : "UIDL\r\n") + ".\r\n");
    peer.Expect("STAT").SendLine("+OK 400 999").Expect("RETR 1");
    // Until everything sent ahead has arrived.
    peer.Pause(300).Call([&] { seenBeforeReply = peer.Transcript(); });
    peer.SendLine("-ERR stop here").Silence();
    Configure(peer, "Pop3 Pipelining=YES\r\n");
    Run(peer);
    size_t from = seenBeforeReply.find("RETR 1\r\n");
    ASSERT_NE(from, std::string::npos);
    std::string ahead = seenBeforeReply.substr(from + 8);
    if (offered) {
      // The window: RETR 1 and what follows it, DELE 1 RETR 2 DELE 2 ...,
      // up to 128 commands or 2048 bytes of them, whichever comes first.
      std::string want;
      size_t commands = 1;
      for (int i = 1; commands < 128; ++i) {
        std::string dele = "DELE " + std::to_string(i) + "\r\n", retr = "RETR " + std::to_string(i + 1) + "\r\n";
        if (want.size() + dele.size() > 2048 - 8) break;
        want += dele;
        if (++commands == 128 || want.size() + retr.size() > 2048 - 8) break;
        want += retr;
        ++commands;
      }
      EXPECT_EQ(ahead, want);
    } else {
      EXPECT_EQ(ahead, "");
    }
    TearDown();
    SetUp();
  }
}

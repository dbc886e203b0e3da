// The SMTP sender's commands sent ahead (pipelining), held against the
// one-at-a-time dialogue: the same bytes, log lines, rows and success log.
#include "unit/mail/smtpclnt_fixture.h"

namespace {

using namespace smtptest;

// ---------------------------------------------------------------------------
// Commands sent ahead (pipelining)
//
// A peer that expects a whole group before it answers any of it stalls a
// sender that waits for each reply: these scripts pass only when the group
// went out ahead of its replies. The bytes sent are those of the
// one-at-a-time dialogue, and so are the event log's lines, the rows and
// the success log, compared with a run of the same mail with
// `Smtp Pipelining=NO`.

// The event log's lines of the sender, without their source and line.
std::vector<std::string> SenderLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" (smtpclnt #");
    if (at != std::string::npos) out.push_back(line.substr(0, at));
  }
  return out;
}

void Ehlo(ScriptedPeer& p, bool offered) {
  p.SendLine("220 mx.test ESMTP").Expect("EHLO " + Host()).SendLine("250-mx.test");
  if (offered) p.SendLine("250-PIPELINING");
  p.SendLine("250 8BITMIME");
}

// What one run gave, to compare with another.
struct RunResult {
  std::string transcript;
  std::vector<std::string> lines;
  std::vector<std::string> rows;
  std::vector<std::string> successes;
  size_t failures = 0;
  int connections = 0;
};

class SmtpPipeliningTest : public SmtpClientTest {
 protected:
  // Runs the queue that queue() fills against script, with the setting
  // given.
  RunResult RunWith(const std::string& setting, const std::function<void(ScriptedPeer&)>& script,
                    const std::function<void()>& queue, const std::string& extra = "") {
    ScriptedPeer peer(loop_);
    script(peer);
    Configure(peer, extra + "Smtp Mail Gateway=127.0.0.1\r\nSmtp Pipelining=" + setting + "\r\n");
    results_ = FakeResults();
    outcome_ = FakeOutcome();
    window_.rows.clear();
    queue();
    Run({&peer});
    return {FixDate(peer.Transcript()), SenderLines(Log()), window_.rows, results_.successes,
            outcome_.failures.size(), peer.Connections()};
  }
  // The rows, less the progress of the data (at most one a second, so as
  // the clock goes).
  static std::vector<std::string> Steps(const std::vector<std::string>& rows) {
    static const std::regex progress("Sending message, [1-9][0-9]* bytes");
    std::vector<std::string> out;
    for (const std::string& r : rows)
      if (!std::regex_match(r, progress)) out.push_back(r);
    return out;
  }
  static void ExpectSame(const RunResult& got, const RunResult& oneAtATime) {
    EXPECT_EQ(got.lines, oneAtATime.lines);
    EXPECT_EQ(Steps(got.rows), Steps(oneAtATime.rows));
    EXPECT_EQ(got.successes, oneAtATime.successes);
    EXPECT_EQ(got.failures, oneAtATime.failures);
  }
  static constexpr const char* kMail = "MAIL FROM:<joe.bloggs@lab.test>";
  // The commands of one group, expected before any reply goes back.
  static void Envelope(ScriptedPeer& p, const std::vector<std::string>& rcpts) {
    p.Expect(kMail);
    for (const auto& r : rcpts) p.Expect("RCPT TO:<" + r + ">");
    p.Expect("DATA");
  }
  // A group, every command of it accepted, the text, and its 250; lead:
  // the reply to the end of the message before, which came with the group.
  static void AheadTransaction(ScriptedPeer& p, const std::vector<std::string>& rcpts, const char* lead = nullptr) {
    Envelope(p, rcpts);
    if (lead) p.SendLine(lead);
    p.SendLine("250 Ok");
    for (size_t i = 0; i < rcpts.size(); ++i) p.SendLine("250 Ok");
    p.SendLine("354 go").ExpectUntil(".").SendLine("250 queued");
  }
  // One at a time: MAIL taken, the recipient refused, QUIT.
  static void RefusedRcpt(ScriptedPeer& p, const std::string& rcpt, const std::string& refusal) {
    Greet(p);
    p.Expect(kMail).SendLine("250 Ok").Expect("RCPT TO:<" + rcpt + ">").SendLine(refusal);
    Bye(p);
    p.NextConnection();
  }
  // The last connection: one message, one at a time or sent ahead.
  static void LastMessage(ScriptedPeer& p, bool ahead, const std::string& rcpt) {
    if (ahead) {
      Ehlo(p, true);
      AheadTransaction(p, {rcpt});
    } else {
      Greet(p);
      Transaction(p, {rcpt});
    }
    Bye(p);
  }
  std::string f1_, f2_;
  COutgoingMail* m1_ = nullptr;
  COutgoingMail* m2_ = nullptr;
  // Two messages: the first to r1 with a copy to r2, the second to r3.
  void QueueTwo() {
    f1_ = PutFile("m1.txt", "From: Joe <joe.bloggs@lab.test>\r\n\r\n..first\r\n");
    f2_ = PutFile("m2.txt", std::string(6000, 's') + "\r\nlast");
    m1_ = Queue("t1", "r1@a.test", "one", f1_, {"r2@a.test"});
    m2_ = Queue("t2", "r3@a.test", "two", f2_);
  }
};

TEST_F(SmtpPipeliningTest, OnOffNotOfferedAndEhloRefusedSendTheSameBytes) {
  auto sent = [&] { return Sent(*m1_, f1_, {"r1@a.test", "r2@a.test"}) + Sent(*m2_, f2_, {"r3@a.test"}); };
  RunResult off = RunWith("NO",
                          [](ScriptedPeer& p) {
                            Greet(p);
                            Transaction(p, {"r1@a.test", "r2@a.test"});
                            Transaction(p, {"r3@a.test"});
                            Bye(p);
                          },
                          [&] { QueueTwo(); });
  EXPECT_EQ(off.transcript, "HELO " + Host() + "\r\n" + sent() + "QUIT\r\n");
  EXPECT_EQ(off.successes, (std::vector<std::string>{"t1 " + f1_, "t2 " + f2_}));

  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    std::string greeting;  // what the sender said before its first MAIL
  };
  const std::vector<Case> cases = {
      {"offered: MAIL, RCPTs and DATA in one group; the text, its end and the next envelope in the next",
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 2.1.0 Ok").SendLine("250 2.1.5 Ok").SendLine("250 2.1.5 Ok").SendLine("354 go");
         p.ExpectUntil(".");
         Envelope(p, {"r3@a.test"});
         p.SendLine("250 2.0.0 queued").SendLine("250 2.1.0 Ok").SendLine("250 2.1.5 Ok").SendLine("354 go");
         p.ExpectUntil(".").SendLine("250 2.0.0 queued");
         Bye(p);
       },
       "EHLO " + Host() + "\r\n"},
      {"not offered: one command at a time after EHLO",
       [](ScriptedPeer& p) {
         Ehlo(p, false);
         Transaction(p, {"r1@a.test", "r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       "EHLO " + Host() + "\r\n"},
      {"EHLO refused: HELO, and one command at a time",
       [](ScriptedPeer& p) {
         p.SendLine("220 mx.test").Expect("EHLO " + Host()).SendLine("502 5.5.2 Error: command not recognized");
         p.Expect("HELO " + Host()).SendLine("250 mx.test");
         Transaction(p, {"r1@a.test", "r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       "EHLO " + Host() + "\r\nHELO " + Host() + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult on = RunWith("YES", c.script, [&] { QueueTwo(); });
    EXPECT_EQ(on.transcript, c.greeting + sent() + "QUIT\r\n");
    EXPECT_EQ(on.connections, 1);
    ExpectSame(on, off);
  }
}

TEST_F(SmtpPipeliningTest, RefusalsInAGroupKeepTheOneAtATimeRules) {
  const std::string mail = kMail;
  const std::string ehlo = "EHLO " + Host() + "\r\n";
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> off;
    std::function<void(ScriptedPeer&)> on;
    std::function<std::string()> transcript;  // of the run with pipelining
    std::vector<std::string> refusals;        // logged, once each
  };
  const std::vector<Case> cases = {
      {"the first RCPT refused: no data, and the copy goes in a new transaction, as one at a time; the 354 "
       "its DATA got ends the connection without a message",
       [&](ScriptedPeer& p) {
         RefusedRcpt(p, "r1@a.test", "550 5.1.1 <r1@a.test>: no such user");
         Greet(p);
         Transaction(p, {"r2@a.test"});
         Transaction(p, {"r3@a.test"});
         Bye(p);
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 <r1@a.test>: no such user").SendLine("250 Ok").SendLine("354 go");
         p.Silence();
         p.NextConnection();
         Ehlo(p, true);
         Envelope(p, {"r2@a.test"});
         p.SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go").ExpectUntil(".");
         // The next message's envelope came with the end of the data.
         AheadTransaction(p, {"r3@a.test"}, "250 queued");
         Bye(p);
       },
       [&] {
         return ehlo + mail + "\r\nRCPT TO:<r1@a.test>\r\nRCPT TO:<r2@a.test>\r\nDATA\r\n" + ehlo +
                Sent(*m1_, f1_, {"r2@a.test"}) + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"550 5.1.1 <r1@a.test>: no such user"}},
      {"every recipient refused: DATA refused, nothing sent for it, QUIT",
       [&](ScriptedPeer& p) {
         RefusedRcpt(p, "r1@a.test", "550 5.1.1 r1 unknown");
         RefusedRcpt(p, "r2@a.test", "550 5.1.1 r2 unknown");
         LastMessage(p, false, "r3@a.test");
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 r1 unknown").SendLine("550 5.1.1 r2 unknown");
         p.SendLine("554 5.5.1 Error: no valid recipients");
         Bye(p);
         p.NextConnection();
         Ehlo(p, true);
         Envelope(p, {"r2@a.test"});
         p.SendLine("250 Ok").SendLine("550 5.1.1 r2 unknown").SendLine("554 5.5.1 Error: no valid recipients");
         Bye(p);
         p.NextConnection();
         LastMessage(p, true, "r3@a.test");
       },
       [&] {
         return ehlo + mail + "\r\nRCPT TO:<r1@a.test>\r\nRCPT TO:<r2@a.test>\r\nDATA\r\nQUIT\r\n" + ehlo + mail +
                "\r\nRCPT TO:<r2@a.test>\r\nDATA\r\nQUIT\r\n" + ehlo + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"550 5.1.1 r1 unknown", "550 5.1.1 r2 unknown"}},
      {"552 after the data, the next envelope already sent: the next message goes in a new connection and "
       "gets its data only there",
       [&](ScriptedPeer& p) {
         Greet(p);
         Transaction(p, {"r1@a.test", "r2@a.test"}, "552 5.3.4 Message too big");
         Bye(p);
         p.NextConnection();
         LastMessage(p, false, "r3@a.test");
       },
       [&](ScriptedPeer& p) {
         Ehlo(p, true);
         Envelope(p, {"r1@a.test", "r2@a.test"});
         p.SendLine("250 Ok").SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go").ExpectUntil(".");
         Envelope(p, {"r3@a.test"});
         p.SendLine("552 5.3.4 Message too big").SendLine("250 Ok").SendLine("250 Ok").SendLine("354 go");
         p.Silence();
         p.NextConnection();
         LastMessage(p, true, "r3@a.test");
       },
       [&] {
         return ehlo + Sent(*m1_, f1_, {"r1@a.test", "r2@a.test"}) + mail + "\r\nRCPT TO:<r3@a.test>\r\nDATA\r\n" +
                ehlo + Sent(*m2_, f2_, {"r3@a.test"}) + "QUIT\r\n";
       },
       {"552 5.3.4 Message too big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult off = RunWith("NO", c.off, [&] { QueueTwo(); });
    RunResult on = RunWith("YES", c.on, [&] { QueueTwo(); });
    EXPECT_EQ(on.transcript, c.transcript());
    ExpectSame(on, off);
    for (const std::string& r : c.refusals) EXPECT_EQ(std::count(on.lines.begin(), on.lines.end(), "ERR " + r), 1) << r;
    // The first message reached not all its recipients: no success line,
    // its file kept.
    EXPECT_EQ(std::count(on.successes.begin(), on.successes.end(), "t1 " + f1_), 0);
    EXPECT_TRUE(Exists(f1_));
  }
}

TEST_F(SmtpPipeliningTest, ADropAnywhereInAGroupFailsOnlyWhatWasNotAnswered) {
  // Dropped after `given` replies: 0 to 2 inside the first group (MAIL,
  // RCPT, DATA), 3 after the 354 (in the data), 4 once the text, its end
  // and the next envelope are out, 5 after the first message's 250.
  for (int given = 0; given <= 5; ++given) {
    SCOPED_TRACE("dropped after " + std::to_string(given) + " replies");
    const bool firstSent = given == 5;
    std::string f1, f2;
    RunResult on = RunWith(
        "YES",
        [&](ScriptedPeer& p) {
          Ehlo(p, true);
          Envelope(p, {"r1@a.test"});
          const char* const group[] = {"250 Ok", "250 Ok", "354 go"};
          for (int i = 0; i < given && i < 3; ++i) p.SendLine(group[i]);
          if (given >= 4) {
            p.ExpectUntil(".");
            Envelope(p, {"r3@a.test"});
          }
          if (given == 5) p.SendLine("250 queued");
          p.Drop();
          // After 5 the second message was in hand: it fails, and goes next
          // time.
          if (firstSent) return;
          p.NextConnection();
          LastMessage(p, true, "r3@a.test");
        },
        [&] {
          f1 = PutFile("m1.txt", "one\r\n");
          f2 = PutFile("m2.txt", "two\r\n");
          Queue("t1", "r1@a.test", "one", f1);
          Queue("t2", "r3@a.test", "two", f2);
        });
    EXPECT_EQ(on.successes, std::vector<std::string>{firstSent ? "t1 " + f1 : "t2 " + f2});
    EXPECT_EQ(on.failures, 1u);
    EXPECT_EQ(on.connections, firstSent ? 1 : 2);
    EXPECT_TRUE(LogHas("Error during receive.") || LogHas("Error during send."));
    // What was not answered 250 is never counted as sent.
    EXPECT_EQ(LogCount("Message delivered to all recipients OK"), 1u);
  }
}

TEST_F(SmtpPipeliningTest, MailExchangersGetTheirGroupsToo) {
  // One connection a recipient, each with its own group.
  const std::vector<std::string> rcpts = {"a@one.test", "b@two.test"};
  const std::string route = "Smtp Send Route=DIRECT\r\nName Server Address=" + UnusedNameServer() + "\r\n" +
                            kLoopbackExchangers;
  // The exchangers' addresses are where the sender connects.
  overTcp_ = true;
  std::string f;
  COutgoingMail* m = nullptr;
  auto queue = [&] {
    CacheMx("one.test", "mx.one.test", 10, "127.0.0.1");
    CacheMx("two.test", "mx.two.test", 10, "127.0.0.1");
    f = PutFile("m.txt", "x\r\n");
    m = Queue("t", rcpts[0], "s", f, {rcpts[1]});
  };
  auto script = [&](bool ahead) {
    return [&rcpts, ahead](ScriptedPeer& p) {
      for (size_t i = 0; i < rcpts.size(); ++i) {
        if (i) p.NextConnection();
        LastMessage(p, ahead, rcpts[i]);
      }
    };
  };
  RunResult off = RunWith("NO", script(false), queue, route);
  RunResult on = RunWith("YES", script(true), queue, route);
  const std::string ehlo = "EHLO " + Host() + "\r\n";
  EXPECT_EQ(on.transcript, ehlo + Sent(*m, f, {rcpts[0]}) + "QUIT\r\n" + ehlo + Sent(*m, f, {rcpts[1]}) + "QUIT\r\n");
  EXPECT_EQ(on.connections, 2);
  EXPECT_EQ(on.successes, std::vector<std::string>{"t " + f});
  ExpectSame(on, off);
}

TEST_F(SmtpPipeliningTest, TheSocketLogNamesTheDialoguesStates) {
  ScriptedPeer peer(loop_);
  Ehlo(peer, true);
  AheadTransaction(peer, {"r1@a.test"});
  Bye(peer);
  Configure(peer, "Smtp Mail Gateway=127.0.0.1\r\nSmtp Pipelining=YES\r\nSocket Logging=SMTPTX\r\n");
  ASSERT_TRUE(OpenSocketLog((dir_ + "socket.log").c_str()));
  Queue("t", "r1@a.test", "s", PutFile("m.txt", "x\r\n"));
  Run({&peer});
  CloseSocketLog();
  std::string log = ReadFile(dir_ + "socket.log");
  size_t at = 0;
  for (const char* change : {") connected -> greeting", ") greeting -> EHLO", ") EHLO -> MAIL", ") MAIL -> RCPT",
                             ") RCPT -> DATA", ") DATA -> end of data", ") end of data -> QUIT"}) {
    at = log.find(change, at);
    ASSERT_NE(at, std::string::npos) << change << "\n" << log;
  }
  EXPECT_EQ(results_.successes.size(), 1u);
}

}  // namespace

// The session controller run for real on an event loop, on a manual clock:
// timers, cycles and socket time-outs happen at exact clock times, and a
// session of many clock seconds takes a fraction of one. Every run has a
// guard that ends it if the controller does not.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/parselst.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "support/scripted_peer.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

// A panel that remembers what it was asked to show, and when.
class RecordingPanel : public CStatusPanel {
 public:
  struct Frame {
    uint32_t at;  // clock ms since the run began
    PanelModel model;
    int pop3Starts;
  };
  struct Log {
    std::vector<std::string> statusLines;  // each change of the status line
    std::vector<std::array<std::string, 5>> rates;  // each change of the throughput fields
    std::vector<Frame> frames;                      // every drawing
    PanelModel final;
    int opened = 0;
    int closed = 0;
    std::function<void()> abort;
    uint32_t start = 0;
    std::function<int()> pop3Starts;
  };
  explicit RecordingPanel(Log& log) : log_(log) {}
  void Open(platform::EventLoop&, std::function<void()> onAbort) override {
    ++log_.opened;
    log_.abort = std::move(onAbort);
  }
  void Draw(const PanelModel& m) override {
    if (log_.statusLines.empty() || log_.statusLines.back() != m.rows[0]) log_.statusLines.push_back(m.rows[0]);
    if (log_.rates.empty() || log_.rates.back() != m.rates) log_.rates.push_back(m.rates);
    log_.frames.push_back({platform::GetTickCount() - log_.start, m, log_.pop3Starts ? log_.pop3Starts() : 0});
  }
  void Close(const PanelModel& m) override {
    ++log_.closed;
    log_.final = m;
  }
  void ShowAbout() override {}
  PanelKind Kind() const override { return PanelKind::Full; }

 private:
  Log& log_;
};

// The controller, noting the clock time at which a client set its row: the
// panel only draws on timer events.
class ProbedDlg : public CInternetDlg {
 public:
  struct RowSet {
    uint32_t at;
    StatusRow row;
    std::string text;  // as the row shows it
  };
  ProbedDlg(platform::EventLoop& loop, std::unique_ptr<CStatusPanel> panel, uint32_t start)
      : CInternetDlg(loop, std::move(panel)), start_(start) {}
  void SetRowText(StatusRow row, const std::string& text) override {
    CInternetDlg::SetRowText(row, text);
    Note(row);
  }
  void SetRowMessage(StatusRow row, unsigned messageId) override {
    CInternetDlg::SetRowMessage(row, messageId);
    Note(row);
  }
  std::vector<RowSet> rowSets;

 private:
  void Note(StatusRow row) { rowSets.push_back({platform::GetTickCount() - start_, row, RowText(row)}); }
  uint32_t start_;
};

class ControllerTest : public SessionTest {
 protected:
  // Runs one whole session; -1 when the guard had to end it.
  int Run(const std::function<void(CInternetDlg&)>& during = nullptr) {
    panel_.start = platform::GetTickCount();
    dlg_ = std::make_unique<ProbedDlg>(loop_, std::make_unique<RecordingPanel>(panel_), panel_.start);
    panel_.pop3Starts = [this] { return dlg_->Pop3Starts(); };
    int guard = 0;
    loop_.SetTimer(&guard, 1, 120000, [this] { loop_.EndModal(-1); });
    if (during) during(*dlg_);
    int result = dlg_->DoModal();
    loop_.KillTimers(&guard);
    panel_.pop3Starts = nullptr;
    return result;
  }
  // A local user joe with a POP3 account on the scripted server, and the
  // other settings given.
  void ConfigurePop3(const sktest::ScriptedPeer& peer, const std::string& settings) {
    std::ofstream(dir_ + "joe.usr") << "";
    std::ofstream(dir_ + "joe.ini") << "[service net]\r\nPop Account=joe\r\nPop Password=secret\r\n";
    // The scripts are a server without CAPA.
    Configure(settings + "Pop3 Server=127.0.0.1\r\nPop Socket=" + std::to_string(peer.Port()) +
              "\r\nPop3 Pipelining=NO\r\n");
  }
  // The server's side of joe's login, up to his STAT command.
  static sktest::ScriptedPeer& LoginToStat(sktest::ScriptedPeer& peer) {
    return peer.SendLine("+OK hello")
        .Expect("USER joe")
        .SendLine("+OK")
        .Expect("PASS secret")
        .SendLine("+OK")
        .Expect("STAT");
  }
  // Mail collected for a local user before the session ends: whatever ends
  // it, this must reach its scratchpad.
  void AddCollectedMail() {
    std::string msg = dir_ + "spool/in.txt";
    std::ofstream(msg, std::ios::binary) << "Subject: kept\n\nbody\n";
    App().ParseList().Add(new CMemoItem(msg, "someone@else"));
  }
  void ExpectCollectedMailKept() {
    ASSERT_EQ(App().ParseList().Scratchpads().size(), 1u);
    const auto& [name, pad] = *App().ParseList().Scratchpads().begin();
    EXPECT_EQ(pad->User(), "postmaster");
    EXPECT_EQ(ReadFile(dir_ + "spool/" + name), "Memo #1 (20)\nSubject: kept\n\nbody\n");
  }
  // Clock ms from the start of the run to the first drawing that showed
  // this status line, or -1.
  int64_t FirstShown(const std::string& status) {
    for (const auto& f : panel_.frames)
      if (f.model.rows[0] == status) return f.at;
    return -1;
  }
  // Each change of the status line with the clock ms at which it showed.
  std::vector<std::pair<std::string, uint32_t>> StatusTimeline() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& f : panel_.frames)
      if (out.empty() || out.back().first != f.model.rows[0]) out.push_back({f.model.rows[0], f.at});
    return out;
  }
  // Position of text in the event log, or npos.
  size_t LogPos(const std::string& text) { return EventLog().find(text); }
  bool Saw(const std::string& status) {
    for (const auto& s : panel_.statusLines)
      if (s == status) return true;
    return false;
  }
  size_t StatusIndex(const std::string& status) {
    for (size_t i = 0; i < panel_.statusLines.size(); ++i)
      if (panel_.statusLines[i] == status) return i;
    return std::string::npos;
  }

  // Made first and gone last: the loop and the sockets run on it.
  platform::ManualClock clock_;
  platform::EventLoop loop_;
  RecordingPanel::Log panel_;
  std::unique_ptr<ProbedDlg> dlg_;
};

using Timeline = std::vector<std::pair<std::string, uint32_t>>;

TEST_F(ControllerTest, EmptyRunEndsByItself) {
  Configure("Auto Terminate Time=0\r\n");
  EXPECT_EQ(Run(), 1);
  // Set-up, the clients' start and the closing, in this order.
  std::vector<std::string> lines = {"Starting smtp reception service", "Starting pop3 client",
                                    "Starting nntp client", "Starting smtp client"};
  size_t last = 0;
  for (const auto& l : lines) {
    size_t at = LogPos(l);
    ASSERT_NE(at, std::string::npos) << l << "\n" << EventLog();
    EXPECT_GE(at, last) << l;
    last = at;
  }
  EXPECT_EQ(LogPos("Aborted by user"), std::string::npos);
  // The status line went through the session's states in order.
  size_t active = StatusIndex("Active...");
  size_t closing = StatusIndex("Closing...");
  size_t building = StatusIndex("Building scratchpad, 0 bytes...");
  ASSERT_NE(active, std::string::npos);
  ASSERT_NE(closing, std::string::npos);
  ASSERT_NE(building, std::string::npos);
  EXPECT_LT(active, closing);
  EXPECT_LT(closing, building);
  EXPECT_EQ(panel_.opened, 1);
  EXPECT_EQ(panel_.closed, 1);
  EXPECT_EQ(panel_.final.title, "Quillon Internet Communications - net");
  EXPECT_EQ(panel_.final.rows[1], "Idle");
  for (const auto& rate : panel_.final.rates) EXPECT_EQ(rate, "0cps");
  EXPECT_TRUE(dlg_->ClosingStarted());
  EXPECT_EQ(dlg_->Pop3Starts(), 1);
  EXPECT_EQ(Setting("Is Iconic"), "NO");
  // Nothing was busy: the first cycle, on the fifth event of the 200 ms
  // timer, closed; the 10 ms hand-over timer ended the run.
  EXPECT_EQ(StatusTimeline(), (Timeline{{"Active...", 0}, {"Closing...", 1000}, {"Building scratchpad, 0 bytes...", 1010}}));
  EXPECT_FALSE(dlg_->Aborted());
}

TEST_F(ControllerTest, IdleSecondsAreCountedBeforeClosing) {
  // Long enough that the first cycle (about a second in) surely falls
  // inside the idle time, however slowly the machine runs.
  Configure("Auto Terminate Time=3\r\n");
  EXPECT_EQ(Run(), 1);
  std::regex idle("Idle [0-9]+ secs");
  size_t idleAt = std::string::npos;
  for (size_t i = 0; i < panel_.statusLines.size(); ++i)
    if (std::regex_match(panel_.statusLines[i], idle)) {
      idleAt = i;
      break;
    }
  ASSERT_NE(idleAt, std::string::npos);
  EXPECT_LT(idleAt, StatusIndex("Closing..."));
  // One cycle a second counts the whole idle seconds; the session closes at
  // the first cycle more than three seconds after the clients started.
  EXPECT_EQ(StatusTimeline(), (Timeline{{"Active...", 0},
                                        {"Idle 1 secs", 1000},
                                        {"Idle 2 secs", 2000},
                                        {"Idle 3 secs", 3000},
                                        {"Closing...", 4000},
                                        {"Building scratchpad, 0 bytes...", 4010}}));
}

TEST_F(ControllerTest, EveryTimerEventMovesTheCycleOn) {
  // The sender's 10 ms copy timer, started 5 ms into the run, adds its
  // events to the count: 19 of them before the cycle timer's first event at
  // 200 ms, which is the twentieth and so runs the cycle; then 21 events
  // every 200 ms put the cycle on every fifth cycle-timer event after it.
  Configure("Auto Terminate Time=2\r\n");
  int starter = 0;
  EXPECT_EQ(Run([&](CInternetDlg& dlg) {
              loop_.SetTimer(&starter, 1, 5, [&] {
                loop_.KillTimer(&starter, 1);
                dlg.StartSenderTimer();
              });
            }),
            1);
  Timeline timeline = StatusTimeline();
  ASSERT_GE(timeline.size(), 4u);
  timeline.resize(4);
  EXPECT_EQ(timeline, (Timeline{{"Active...", 0}, {"Idle 0 secs", 200}, {"Idle 1 secs", 1200}, {"Closing...", 2200}}));
}

TEST_F(ControllerTest, DisabledClientsShowItAndAreNotStarted) {
  struct Case {
    const char* settings;
    std::vector<std::string> rows;  // POP3, SMTP Tx, SMTP Rx, NNTP
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    int pop3Starts;
  };
  const std::vector<Case> cases = {
      {"Smtp Rx Enabled=NO\r\n",
       {"Idle", "Idle", "Disabled", "Idle"},
       {"Smtp reception service disabled"},
       {"Starting smtp reception service"},
       1},
      {"Pop3 Enabled=NO\r\nNntp Enabled=NO\r\n",
       {"Disabled", "Idle", "Idle", "Disabled"},
       {"Pop3 client disabled", "Nntp client disabled", "Starting smtp client"},
       {"Starting pop3 client", "Starting nntp client"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    panel_ = {};
    Configure(std::string("Auto Terminate Time=0\r\n") + c.settings);
    EXPECT_EQ(Run(), 1);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(panel_.final.rows[i + 1], c.rows[i]) << i;
    for (const auto& l : c.logged) EXPECT_NE(LogPos(l), std::string::npos) << l;
    for (const auto& l : c.notLogged) EXPECT_EQ(LogPos(l), std::string::npos) << l;
    EXPECT_EQ(dlg_->Pop3Starts(), c.pop3Starts);
  }
}

TEST_F(ControllerTest, SecondPop3RunOnlyAfterMailTo) {
  struct Case {
    const char* name;
    const char* settings;
    const char* script;
    int pop3Starts;
    bool showsIdle;
  };
  // The message file must be there: a MailTo naming a missing one is refused.
  const std::string mailScript = "Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "m.txt\"\r\nEnd Sub\r\n";
  const char* mail = mailScript.c_str();
  const char* news = "Sub Script()\r\nGetWaitingMessages \"t\"\r\nEnd Sub\r\n";
  const std::vector<Case> cases = {
      {"mail goes out", "", mail, 2, true},
      {"no MailTo line", "", news, 1, false},
      {"check twice off", "Pop3 Check Twice=NO\r\n", mail, 1, false},
      {"POP3 disabled", "Pop3 Enabled=NO\r\n", mail, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_ = {};
    Configure(std::string("Auto Terminate Time=0\r\nPop3 Retry Time=0\r\n") + c.settings);
    std::ofstream(dir_ + "m.txt") << "x";
    WriteScript(c.script);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(dlg_->Pop3Starts(), c.pop3Starts);
    EXPECT_EQ(Saw("Idle"), c.showsIdle);
    EXPECT_FALSE(dlg_->CheckTwicePending() && c.pop3Starts == 2);
  }
}

TEST_F(ControllerTest, SecondPop3RunComesAfterTheRetryTimeOfIdleness) {
  // Each cycle that finds everything idle shows "Idle" while the second
  // run is due; the first cycle more than the retry time after the clients
  // started starts it, and the idle count starts again from there.
  struct Case {
    int retrySeconds;
    uint32_t secondStartAt;
    uint32_t closingAt;
  };
  const Case cases[] = {{0, 1000, 2000}, {2, 3000, 4000}, {3, 4000, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retrySeconds);
    panel_ = {};
    Configure("Auto Terminate Time=0\r\nPop3 Retry Time=" + std::to_string(c.retrySeconds) + "\r\n");
    std::ofstream(dir_ + "m.txt") << "x";
    WriteScript("Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"" + dir_ + "m.txt\"\r\nEnd Sub\r\n");
    EXPECT_EQ(Run(), 1);
    int64_t secondAt = -1;
    for (const auto& f : panel_.frames)
      if (f.pop3Starts == 2) {
        secondAt = f.at;
        break;
      }
    EXPECT_EQ(secondAt, c.secondStartAt);
    EXPECT_EQ(FirstShown("Idle"), 1000);
    EXPECT_EQ(FirstShown("Closing..."), c.closingAt);
  }
}

TEST_F(ControllerTest, BusyClientKeepsTheSessionOpenAndShowsItsRate) {
  // One local user with a POP3 account on a scripted server that takes its
  // time over STAT: with no idle time allowed, only the busy test keeps the
  // session from closing under the collector.
  sktest::ScriptedPeer peer(loop_);
  LoginToStat(peer).Pause(1600).SendLine("+OK 0 0").Expect("QUIT").SendLine("+OK bye").Drop();
  ConfigurePop3(peer, "Auto Terminate Time=0\r\nSmtp Rx Enabled=NO\r\nNntp Enabled=NO\r\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(peer.Done()) << peer.Failure() << "\n" << EventLog();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(peer.Transcript(), "USER joe\r\nPASS secret\r\nSTAT\r\nQUIT\r\n");
  EXPECT_EQ(panel_.final.rows[1], "No messages waiting");
  // The bytes of the dialogue showed as a rate in the POP3 field, and the
  // total beside the status line was the same figure (nothing else moved).
  std::regex moving("[1-9][0-9]*cps");
  bool shown = false;
  for (const auto& r : panel_.rates) {
    if (std::regex_match(r[1], moving)) {
      shown = true;
      EXPECT_EQ(r[0], r[1]);
    }
    EXPECT_EQ(r[2], "0cps");
  }
  EXPECT_TRUE(shown);
  EXPECT_GT(StatusIndex("Closing..."), StatusIndex("Active..."));
  // Cycles come every 1,000 clock ms until the closing, so each cycle's
  // rate is the bytes of that second, and together they are every byte
  // of the dialogue, both ways.
  const size_t fromPeer = std::string("+OK hello\r\n+OK\r\n+OK\r\n+OK 0 0\r\n+OK bye\r\n").size();
  long sum = 0;
  uint32_t lastCycle = 0;
  for (size_t i = 0; i < panel_.frames.size(); ++i) {
    const auto& f = panel_.frames[i];
    bool lastAtItsTime = i + 1 == panel_.frames.size() || panel_.frames[i + 1].at != f.at;
    if (f.at == 0 || f.at % 1000 != 0 || !lastAtItsTime || f.at <= lastCycle) continue;
    lastCycle = f.at;
    sum += std::stol(f.model.rates[1]);
    EXPECT_EQ(f.model.rates[0], f.model.rates[1]) << f.at;
    if (f.model.rows[0] == "Closing...") break;
  }
  EXPECT_EQ(sum, static_cast<long>(peer.Transcript().size() + fromPeer));
}

TEST_F(ControllerTest, AbortBySignalClosesTheNormalWay) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    panel_ = {};
    Configure("Auto Terminate Time=600\r\nDelete Temp Files=NO\r\n");
    AddCollectedMail();
    int raiser = 0;
    int result = Run([&](CInternetDlg&) {
      loop_.SetTimer(&raiser, 1, 300, [&] {
        loop_.KillTimer(&raiser, 1);
        std::raise(signo);
      });
    });
    loop_.KillTimers(&raiser);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(dlg_->CloseRequested());
    EXPECT_TRUE(dlg_->Aborted());
    // Raised at 300 ms: the next cycle closes.
    EXPECT_EQ(FirstShown("Closing..."), 1000);
    EXPECT_NE(LogPos("Aborted by user"), std::string::npos);
    EXPECT_TRUE(Saw("Closing..."));
    ExpectCollectedMailKept();
    EXPECT_EQ(panel_.closed, 1);
  }
}

TEST_F(ControllerTest, EscapeAbortsAndIsLoggedOnce) {
  Configure("Auto Terminate Time=600\r\n");
  int presser = 0;
  int result = Run([&](CInternetDlg&) {
    loop_.SetTimer(&presser, 1, 250, [&] {
      loop_.KillTimer(&presser, 1);
      ASSERT_TRUE(panel_.abort);
      panel_.abort();
    });
  });
  loop_.KillTimers(&presser);
  EXPECT_EQ(result, 1);
  std::string log = EventLog();
  size_t first = log.find("Aborted by user");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Aborted by user", first + 1), std::string::npos);
  EXPECT_TRUE(dlg_->Aborted());
  EXPECT_EQ(FirstShown("Closing..."), 1000);
}

TEST_F(ControllerTest, SessionTimeLimitClosesABusySessionTheNormalWay) {
  // A server that takes its time over STAT, far longer than the limit and
  // well inside the socket time-out: only the limit ends the session.
  sktest::ScriptedPeer peer(loop_);
  LoginToStat(peer).Pause(100000).SendLine("+OK 0 0");
  ConfigurePop3(peer,
                "Session Time Limit=5\r\nAuto Terminate Time=600\r\nSocket Timeout=600\r\nDelete Temp Files=NO\r\n"
                "Smtp Rx Enabled=NO\r\nNntp Enabled=NO\r\n");
  AddCollectedMail();

  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(peer.Transcript(), "USER joe\r\nPASS secret\r\nSTAT\r\n");
  EXPECT_TRUE(dlg_->Aborted());
  // Busy until the limit, closed by the cycle at which it was reached.
  Timeline timeline = StatusTimeline();
  ASSERT_GE(timeline.size(), 2u);
  timeline.resize(2);
  EXPECT_EQ(timeline, (Timeline{{"Active...", 0}, {"Closing...", 5000}}));
  std::string log = EventLog();
  EXPECT_NE(log.find("ERR Session time limit of 5 seconds reached, closing"), std::string::npos) << log;
  EXPECT_EQ(log.find("Aborted by user"), std::string::npos);
  ExpectCollectedMailKept();
}

TEST_F(ControllerTest, NoSessionTimeLimitByDefault) {
  // The idle count runs its whole course, however long.
  Configure("Auto Terminate Time=40\r\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(FirstShown("Idle 40 secs"), 40000);
  EXPECT_EQ(FirstShown("Closing..."), 41000);
  EXPECT_FALSE(dlg_->Aborted());
  EXPECT_EQ(EventLog().find("Session time limit"), std::string::npos);
}

TEST_F(ControllerTest, ASilentServerTimesOutAfterTheSocketTimeOut) {
  // The server accepts and says nothing. The greeting is given up the
  // socket time-out after the connection was made, at the first once-a-
  // second check from then, never earlier.
  uint32_t acceptedAt = 0;
  sktest::ScriptedPeer peer(loop_);
  peer.Call([&] { acceptedAt = platform::GetTickCount() - panel_.start; }).Silence();
  ConfigurePop3(peer, "Auto Terminate Time=0\r\nSmtp Rx Enabled=NO\r\nNntp Enabled=NO\r\nSocket Timeout=5\r\n");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(peer.Connections(), 1);
  // The POP3 row: connecting, connected, and the read given up.
  std::vector<std::pair<uint32_t, std::string>> pop3;
  for (const auto& set : dlg_->rowSets)
    if (set.row == StatusRow::Pop3) pop3.push_back({set.at, set.text});
  ASSERT_EQ(pop3.size(), 3u);
  EXPECT_EQ(pop3[1], std::make_pair(acceptedAt, std::string("Connected")));
  EXPECT_EQ(pop3[2].second, "!Err - error during read");
  EXPECT_GE(pop3[2].first, acceptedAt + 5000);
  EXPECT_LT(pop3[2].first, acceptedAt + 6000);
  EXPECT_NE(EventLog().find("10060"), std::string::npos) << EventLog();
  // Busy until then; closed at the next cycle.
  EXPECT_GT(FirstShown("Closing..."), pop3[2].first);
  EXPECT_LE(FirstShown("Closing..."), pop3[2].first + 1000);
}

TEST_F(ControllerTest, RowsShowControlCharactersInCaretForm) {
  // A server's greeting with escape sequences in it, and a text set by a
  // client with line breaks: nothing in a row can move the panel's cursor.
  sktest::ScriptedPeer peer(loop_);
  peer.SendLine("-ERR \x1b[2J\x1b]0;owned\x07 busy\x7f").Drop();
  ConfigurePop3(peer, "Auto Terminate Time=0\r\nSmtp Rx Enabled=NO\r\n");
  int setter = 0;
  EXPECT_EQ(Run([&](CInternetDlg& dlg) {
              loop_.SetTimer(&setter, 1, 100, [&] {
                loop_.KillTimer(&setter, 1);
                dlg.SetRowText(StatusRow::Nntp, "line one\r\nline two\x1b[H\tend");
              });
            }),
            1);
  EXPECT_EQ(panel_.final.rows[1], "-ERR ^[[2J^[]0;owned^G busy^?");
  EXPECT_EQ(panel_.final.rows[4], "line one^M^Jline two^[[H^Iend");
  for (const auto& f : panel_.frames)
    for (const auto& row : f.model.rows)
      for (char ch : row) ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << row;
}

TEST_F(ControllerTest, DialUpWithoutAProviderEndsTheRunAtSetUp) {
  Configure("Ras Dial=YES\r\nRas Provider=SCRIPT\r\nAuto Terminate Time=0\r\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(dlg_->Aborted());
  EXPECT_NE(LogPos("RasEnumConnections returned"), std::string::npos);
  EXPECT_EQ(LogPos("Starting pop3 client"), std::string::npos);
  EXPECT_EQ(panel_.closed, 1);
}

}  // namespace

namespace {

TEST(Throughput, RatesInUnsignedArithmetic) {
  struct Case {
    uint32_t total, previous, elapsed, rate;
  };
  const Case cases[] = {
      {2400, 0, 1000, 2400},               // 2,400 bytes in a 1,000 ms cycle
      {3400, 1000, 1200, 2000},            // rounded down: 2,400,000 / 1,200
      {1000, 1000, 1000, 0},               // nothing moved
      {999, 0, 1000, 999},
      {1, 0, 3, 333},
      {100, 0xFFFFFFF6u, 1000, 110},       // the counter wrapped: 110 bytes moved
      {5000000, 0, 1000, 705032},          // 5e9 wraps to 705,032,704 before the division
      {10, 0, 0, 10000},                   // a clock that did not move does not divide by zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.previous << " " << c.elapsed);
    EXPECT_EQ(TransferRate(c.total, c.previous, c.elapsed), c.rate);
  }
}

}  // namespace

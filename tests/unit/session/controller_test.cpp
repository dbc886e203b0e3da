// The session controller run for real on an event loop, with settings that
// keep each session short. Outcomes are asserted, never durations; every run
// has a generous guard that ends it if the controller does not.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/parselst.h"
#include "support/scripted_peer.h"
#include "platform/eventloop.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

// A panel that remembers what it was asked to show.
class RecordingPanel : public CStatusPanel {
 public:
  struct Log {
    std::vector<std::string> statusLines;  // each change of the status line
    std::vector<std::array<std::string, 5>> rates;  // each change of the throughput fields
    PanelModel final;
    int opened = 0;
    int closed = 0;
    std::function<void()> abort;
  };
  explicit RecordingPanel(Log& log) : log_(log) {}
  void Open(platform::EventLoop&, std::function<void()> onAbort) override {
    ++log_.opened;
    log_.abort = std::move(onAbort);
  }
  void Draw(const PanelModel& m) override {
    if (log_.statusLines.empty() || log_.statusLines.back() != m.rows[0]) log_.statusLines.push_back(m.rows[0]);
    if (log_.rates.empty() || log_.rates.back() != m.rates) log_.rates.push_back(m.rates);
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

class ControllerTest : public SessionTest {
 protected:
  // Runs one whole session; -1 when the guard had to end it.
  int Run(const std::function<void(CInternetDlg&)>& during = nullptr) {
    dlg_ = std::make_unique<CInternetDlg>(loop_, std::make_unique<RecordingPanel>(panel_));
    int guard = 0;
    loop_.SetTimer(&guard, 1, 30000, [this] { loop_.EndModal(-1); });
    if (during) during(*dlg_);
    int result = dlg_->DoModal();
    loop_.KillTimers(&guard);
    return result;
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

  platform::EventLoop loop_;
  RecordingPanel::Log panel_;
  std::unique_ptr<CInternetDlg> dlg_;
};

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
  const char* mail = "Sub Script()\r\nMailTo \"t\",\"a@x\",0,\"s\",\"m.txt\"\r\nEnd Sub\r\n";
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
    WriteScript(c.script);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(dlg_->Pop3Starts(), c.pop3Starts);
    EXPECT_EQ(Saw("Idle"), c.showsIdle);
    EXPECT_FALSE(dlg_->CheckTwicePending() && c.pop3Starts == 2);
  }
}

TEST_F(ControllerTest, BusyClientKeepsTheSessionOpenAndShowsItsRate) {
  // One local user with a POP3 account on a scripted server that takes its
  // time over STAT: with no idle time allowed, only the busy test keeps the
  // session from closing under the collector.
  sktest::ScriptedPeer peer(loop_);
  peer.SendLine("+OK hello")
      .Expect("USER joe")
      .SendLine("+OK")
      .Expect("PASS secret")
      .SendLine("+OK")
      .Expect("STAT")
      .Pause(1600)
      .SendLine("+OK 0 0")
      .Expect("QUIT")
      .SendLine("+OK bye")
      .Drop();
  std::ofstream(dir_ + "joe.usr") << "";
  std::ofstream(dir_ + "joe.ini") << "[service net]\r\nPop Account=joe\r\nPop Password=secret\r\n";
  Configure("Auto Terminate Time=0\r\nPop3 Server=127.0.0.1\r\nPop Socket=" + std::to_string(peer.Port()) +
            "\r\nSmtp Rx Enabled=NO\r\nNntp Enabled=NO\r\n");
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
}

TEST_F(ControllerTest, AbortBySignalClosesTheNormalWay) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    panel_ = {};
    Configure("Auto Terminate Time=600\r\nDelete Temp Files=NO\r\n");
    // Mail collected for a local user before the abort must still reach
    // its scratchpad.
    std::string msg = dir_ + "spool/in.txt";
    std::ofstream(msg, std::ios::binary) << "Subject: kept\n\nbody\n";
    App().ParseList().Add(new CMemoItem(msg, "someone@else"));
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
    EXPECT_NE(LogPos("Aborted by user"), std::string::npos);
    EXPECT_TRUE(Saw("Closing..."));
    ASSERT_EQ(App().ParseList().Scratchpads().size(), 1u);
    const auto& [name, pad] = *App().ParseList().Scratchpads().begin();
    EXPECT_EQ(pad->User(), "postmaster");
    EXPECT_EQ(ReadFile(dir_ + "spool/" + name), "Memo #1 (20)\nSubject: kept\n\nbody\n");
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
}

TEST_F(ControllerTest, DialUpWithoutAProviderEndsTheRunAtSetUp) {
  Configure("Ras Dial=YES\r\nAuto Terminate Time=0\r\n");
  EXPECT_EQ(Run(), 0);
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

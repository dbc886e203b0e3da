// Whole sessions over a dial-up line played by the scripted provider: the
// controller runs for real on an event loop and a manual clock, so dials,
// redials and a line's loss happen at exact clock times and a session of
// many clock seconds takes a fraction of one. The provider's trace tells
// what was dialled and hung up, and when; the event log and the status line
// tell what the session made of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/password.h"
#include "net/asystskt.h"
#include "platform/eventloop.h"
#include "platform/tick.h"
#include "session/Interdlg.h"
#include "unit/session/session_fixture.h"

namespace {

// Every change of the status line, with the clock ms it showed at.
class StatusPanel : public CStatusPanel {
 public:
  struct Log {
    std::vector<std::pair<std::string, uint32_t>> status;
    uint32_t start = 0;
  };
  explicit StatusPanel(Log& log) : log_(log) {}
  void Open(platform::EventLoop&, std::function<void()>) override {}
  void Draw(const PanelModel& m) override {
    if (log_.status.empty() || log_.status.back().first != m.rows[0])
      log_.status.push_back({m.rows[0], platform::GetTickCount() - log_.start});
  }
  void Close(const PanelModel& m) override { Draw(m); }
  void ShowAbout() override {}
  PanelKind Kind() const override { return PanelKind::Full; }

 private:
  Log& log_;
};

struct TraceLine {
  std::string what;  // the line without its tick
  uint32_t at;       // clock ms since the run began
};

class DialUpSessionTest : public SessionTest {
 protected:
  // Settings for a session with nothing to do but dial: the script is the
  // provider's, `switches` follow the service on the command line.
  void Dial(const std::string& script, const std::string& settings, const std::string& switches = "") {
    std::ofstream(dir_ + "dial.script") << script << "\ntrace dial.trace\n";
    std::remove((dir_ + "dial.trace").c_str());
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_
                                         << "\r\n[service net]\r\nSpool Path=" << dir_
                                         << "spool/\r\nSmtp Rx Enabled=NO\r\nPop3 Enabled=NO\r\nNntp Enabled=NO\r\n"
                                         << "Ras Dial=YES\r\nRas Provider=SCRIPT\r\nRas Script=" << dir_
                                         << "dial.script\r\n"
                                         << settings;
    app_.reset();
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI" + switches, dir_ + "skylark");
    ASSERT_TRUE(app_->OpenEventLog());
  }

  // Runs one whole session; -1 when the guard had to end it. `during` may
  // set timers of its own on the loop.
  int Run(const std::function<void(CInternetDlg&)>& during = nullptr) {
    panel_.start = platform::GetTickCount();
    dlg_ = std::make_unique<CInternetDlg>(loop_, std::make_unique<StatusPanel>(panel_));
    int guard = 0;
    loop_.SetTimer(&guard, 1, 600000, [this] { loop_.EndModal(-1); });
    if (during) during(*dlg_);
    int result = dlg_->DoModal();
    loop_.KillTimers(&guard);
    endedAt_ = platform::GetTickCount() - panel_.start;
    return result;
  }

  std::vector<TraceLine> Trace() {
    std::vector<TraceLine> out;
    std::ifstream in(dir_ + "dial.trace");
    static const std::regex line("(.*) at ([0-9]+)");
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, line))
        out.push_back({m[1], static_cast<uint32_t>(std::stoul(m[2])) - panel_.start});
      else
        ADD_FAILURE() << "trace line " << text;
    }
    return out;
  }
  std::vector<TraceLine> Trace(const std::string& prefix) {
    std::vector<TraceLine> out;
    for (const TraceLine& t : Trace())
      if (t.what.rfind(prefix, 0) == 0) out.push_back(t);
    return out;
  }
  // The hang-ups of handles that were still valid: the watch hangs up
  // again, harmlessly, once it finds a handle gone.
  std::vector<TraceLine> HangUps() {
    std::vector<TraceLine> out;
    for (const TraceLine& t : Trace("hangup"))
      if (t.what.find("(not valid)") == std::string::npos) out.push_back(t);
    return out;
  }
  size_t Count(const std::string& text) {
    std::string log = EventLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& text) { return Count(text) > 0; }
  bool ClientsStarted() { return Logged("Starting smtp client"); }
  std::vector<std::string> StatusLines() {
    std::vector<std::string> out;
    for (const auto& s : panel_.status) out.push_back(s.first);
    return out;
  }
  bool Showed(const std::string& status) {
    for (const auto& s : panel_.status)
      if (s.first == status) return true;
    return false;
  }

  platform::ManualClock clock_;
  platform::EventLoop loop_;
  StatusPanel::Log panel_;
  std::unique_ptr<CInternetDlg> dlg_;
  uint32_t endedAt_ = 0;
};

// --- An entry that another program has already connected -----------------

TEST_F(DialUpSessionTest, AlreadyConnectedEntryIsUsedWithoutDialling) {
  const struct {
    const char* switches;
    bool hungUp;
  } cases[] = {
      {"", false},                            // the line stays up
      {" /nodisconnect", false},
      {" /disconnect", true},                 // asked to drop it
      {" /disconnect /nodisconnect", false},  // keeping wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    // More connections are up than the four the platform's list held: the
    // entry is found all the same (a machine today has several lines up).
    Dial("entry Work\nentry Home\nactive lo\nactive Wired\nactive Bridge\nactive Home\nactive Work\n",
         "Ras Entry=Work\r\nAuto Terminate Time=2\r\n", c.switches);
    ASSERT_EQ(Run(), 1);
    EXPECT_TRUE(ClientsStarted());
    EXPECT_FALSE(Logged("Ras dialling")) << EventLog();
    EXPECT_TRUE(Trace("dial").empty());
    // The entries were never listed: the connection was found first.
    EXPECT_TRUE(Trace("enum-entries").empty());
    auto hangUps = HangUps();
    if (c.hungUp) {
      // Work is the fifth connection listed.
      ASSERT_EQ(hangUps.size(), 1u);
      EXPECT_EQ(hangUps[0].what, "hangup 5");
    } else {
      EXPECT_TRUE(hangUps.empty());
    }
    EXPECT_FALSE(dlg_->Aborted());
    EXPECT_TRUE(Showed("Active..."));
    // The session ran its idle time out; nothing made it close early.
    EXPECT_GE(endedAt_, 2000u);
    EXPECT_FALSE(Logged("RasGetConnectStatus error"));
  }
}

TEST_F(DialUpSessionTest, EntryInOtherCapitalsIsDialledThoughItsLineIsUp) {
  // The phonebook ignores case, the list of connections does not.
  Dial("entry Home Dial\nactive Home Dial\ndial\n pending x2\n state connected\n",
       "Ras Entry=HOME dial\r\nAuto Terminate Time=1\r\n");
  ASSERT_EQ(Run(), 1);
  auto dials = Trace("dial");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].what, "dial \"HOME dial\" number=\"\" user=\"\" domain=\"\" -> 0 handle 2");
  EXPECT_TRUE(Logged("Ras dialling HOME dial"));
  EXPECT_TRUE(ClientsStarted());
  // Our own dial is dropped at the end; the other program's line is not.
  auto hangUps = HangUps();
  ASSERT_EQ(hangUps.size(), 1u);
  EXPECT_EQ(hangUps[0].what, "hangup 2");
}

// --- Dialling, redialling --------------------------------------------------

TEST_F(DialUpSessionTest, DialShowsItsProgressThenStartsTheClients) {
  Dial("entry Home\ndial\n pending\n state authenticate\n state project\n state linkspeed\n state connected\n",
       "Ras Entry=Home\r\nAuto Terminate Time=1\r\nRas Number=0123 456\r\nRas Username=joe\r\nRas Domain=NT\r\n");
  ASSERT_EQ(Run(), 1);
  std::vector<std::string> expected = {"Ras dialling...",
                                       "Authenticating username and password...",
                                       "Registering on remote network...",
                                       "Calculating link speed...",
                                       "Idle 0 secs"};
  std::vector<std::string> shown = StatusLines();
  // "Connected..." and "Active..." give way to the idle count before the
  // panel is drawn: there is nothing to do.
  size_t at = 0;
  for (const std::string& s : expected) {
    while (at < shown.size() && shown[at] != s) ++at;
    EXPECT_LT(at, shown.size()) << s << "\n" << testing::PrintToString(shown);
  }
  auto dials = Trace("dial");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].what, "dial \"Home\" number=\"0123 456\" user=\"joe\" domain=\"NT\" -> 0 handle 1");
  EXPECT_TRUE(ClientsStarted());
  EXPECT_EQ(HangUps().size(), 1u);
}

TEST_F(DialUpSessionTest, BusyLineIsRedialledAtLeastASecondApart) {
  // The line is busy at the first look, so only the delay keeps the dials
  // apart.
  Dial("entry Home\ndial\n error 676\n", "Ras Entry=Home\r\nRas Retry Count=2\r\n");
  ASSERT_EQ(Run(), 1);
  auto dials = Trace("dial");
  ASSERT_EQ(dials.size(), 3u) << EventLog();
  for (size_t i = 1; i < dials.size(); ++i) EXPECT_GE(dials[i].at - dials[i - 1].at, 1000u) << i;
  // Each failure logged with the provider's text, each dial hung up.
  EXPECT_EQ(Count("RasDial failed, The line is busy"), 3u);
  EXPECT_EQ(Count("Ras dialling Home"), 3u);
  EXPECT_EQ(Count("Retrying RasDial..."), 2u);
  EXPECT_EQ(HangUps().size(), 3u);
  // Out of redials: the session closes without ever starting the clients.
  EXPECT_FALSE(ClientsStarted());
  EXPECT_TRUE(Showed("Closing..."));
  EXPECT_FALSE(Logged("RasGetConnectStatus error"));
  EXPECT_FALSE(dlg_->Aborted());
}

TEST_F(DialUpSessionTest, RedialThatGetsThroughStartsTheSession) {
  Dial("entry Home\ndial\n error 676\ndial\n error 678\ndial\n pending\n state connected\n",
       "Ras Entry=Home\r\nRas Retry Count=5\r\nAuto Terminate Time=1\r\n");
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(Trace("dial").size(), 3u);
  EXPECT_TRUE(Logged("RasDial failed, The line is busy"));
  EXPECT_TRUE(Logged("RasDial failed, There is no answer"));
  EXPECT_TRUE(ClientsStarted());
  // The line that got through is ours, and dropped at the end.
  auto hangUps = HangUps();
  ASSERT_FALSE(hangUps.empty());
  EXPECT_EQ(hangUps.back().what, "hangup 3");
}

TEST_F(DialUpSessionTest, NoDisconnectKeepsTheDialledLineAndTheRunStillEnds) {
  Dial("entry Home\ndial\n pending\n state connected\n", "Ras Entry=Home\r\nAuto Terminate Time=1\r\n",
       " /nodisconnect");
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(ClientsStarted());
  EXPECT_EQ(Trace("dial").size(), 1u);
  EXPECT_TRUE(HangUps().empty());
}

TEST_F(DialUpSessionTest, AbortWhileDiallingHangsUpAndDoesNotRedial) {
  const struct {
    const char* switches;
    bool hungUp;
  } cases[] = {{"", true}, {" /nodisconnect", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    Dial("entry Home\ndial\n pending\n", "Ras Entry=Home\r\nRas Retry Count=2\r\n", c.switches);
    int aborter = 0;
    ASSERT_EQ(Run([&](CInternetDlg& dlg) {
                loop_.SetTimer(&aborter, 1, 3000, [&] {
                  loop_.KillTimer(&aborter, 1);
                  dlg.OnCancel();
                });
              }),
              1);
    EXPECT_TRUE(dlg_->Aborted());
    EXPECT_TRUE(Logged("Aborted by user"));
    EXPECT_EQ(Trace("dial").size(), 1u);
    EXPECT_FALSE(Logged("Retrying RasDial"));
    auto hangUps = HangUps();
    if (c.hungUp) {
      ASSERT_FALSE(hangUps.empty());
      EXPECT_EQ(hangUps[0].what, "hangup 1");
      EXPECT_GE(hangUps[0].at, 3000u);
    } else {
      EXPECT_TRUE(hangUps.empty());
    }
    EXPECT_FALSE(ClientsStarted());
    EXPECT_FALSE(Logged("RasGetConnectStatus error"));
    // Closed promptly, not after a dial that never ends.
    EXPECT_LT(endedAt_, 6000u);
  }
}

// --- A line that goes while the session runs ------------------------------

TEST_F(DialUpSessionTest, LineLostWhileActiveClosesTheSession) {
  // The session would otherwise idle for ten minutes.
  const char* endings[] = {"lost", "state disconnected"};
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    Dial(std::string("entry Home\ndial\n state connected x25\n ") + ending + "\n",
         "Ras Entry=Home\r\nAuto Terminate Time=600\r\nRas Retry Count=3\r\n");
    ASSERT_EQ(Run(), 1);
    EXPECT_TRUE(ClientsStarted());
    // Queries come with every timer event, five a second while only the
    // cycle timer runs: the line went after about five seconds.
    EXPECT_GE(endedAt_, 4000u);
    EXPECT_LT(endedAt_, 8000u);
    EXPECT_TRUE(Showed("Closing..."));
    // No message of its own, and no redial once the clients ran.
    EXPECT_FALSE(Logged("RasGetConnectStatus error"));
    EXPECT_FALSE(Logged("Retrying RasDial"));
    EXPECT_EQ(Trace("dial").size(), 1u);
    EXPECT_FALSE(dlg_->Aborted());
  }
}

TEST_F(DialUpSessionTest, StatusQueryErrorsAreLoggedExceptWhileTheDialIsSetUp) {
  // 601 while dialling: the dial is still being set up.
  Dial("entry Home\ndial\n fail 601 x4\n state connected\n", "Ras Entry=Home\r\nAuto Terminate Time=1\r\n");
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(ClientsStarted());
  EXPECT_FALSE(Logged("RasGetConnectStatus error"));

  // Any other failure drops the line, with its number.
  Dial("entry Home\ndial\n state connected x10\n fail 633\n", "Ras Entry=Home\r\nAuto Terminate Time=600\r\n");
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(ClientsStarted());
  EXPECT_EQ(Count("RasGetConnectStatus error 633"), 1u);
  EXPECT_LT(endedAt_, 10000u);
  EXPECT_EQ(HangUps().size(), 1u);
}

TEST_F(DialUpSessionTest, PasswordReachesTheProviderInPlainForm) {
  const std::string stored = "$zzzz";
  std::string plain;
  DecodeStoredPassword(stored, plain);
  ASSERT_NE(plain, stored);
  Dial("entry Home\naccount joe " + plain + "\n",
       "Ras Entry=Home\r\nRas Username=joe\r\nRas Password=" + stored + "\r\nAuto Terminate Time=1\r\n");
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(ClientsStarted());
  EXPECT_FALSE(Logged("RasDial failed"));

  // The stored form itself would be turned down.
  Dial("entry Home\naccount joe " + stored + "\n",
       "Ras Entry=Home\r\nRas Username=joe\r\nRas Password=" + stored + "\r\n");
  ASSERT_EQ(Run(), 1);
  EXPECT_FALSE(ClientsStarted());
  EXPECT_TRUE(Logged("RasDial failed, The user name or password was not accepted"));
}

// --- Set-up that cannot go on ----------------------------------------------

TEST_F(DialUpSessionTest, SetUpFailuresEndTheRunBeforeAnyClient) {
  const struct {
    const char* script;
    const char* settings;
    std::vector<const char*> logged;
  } cases[] = {
      {"entry Home\nenum-connections 603\n", "Ras Entry=Home\r\n", {"RasEnumConnections returned 603"}},
      {"entry Home\nenum-entries 610\n", "Ras Entry=Home\r\n", {"RasEnumEntries returned 610"}},
      {"entry Home\n", "Ras Entry=Elsewhere\r\n", {"Unknown RAS entry Elsewhere"}},
      {"entry Home\n", "", {"Unknown RAS entry "}},
      {"entry Home\ndial 633\n", "Ras Entry=Home\r\n", {"Ras dialling Home", "RasDial failed, error 633"}},
      {"", "Ras Entry=Home\r\nRas Script=\r\n",
       {"No dial-up provider: no Ras Script is set", "RasEnumConnections returned 126"}},
      {"", "Ras Entry=Home\r\nRas Provider=MODEM\r\n",
       {"No dial-up provider: unknown Ras Provider MODEM", "RasEnumConnections returned 126"}},
      {"entry Home\ndial\n  bogus\n", "Ras Entry=Home\r\n",
       {"dial.script, line 3: unknown statement bogus", "RasEnumConnections returned 126"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged.back());
    // A later key of the same name does not override the first; the cases
    // that clear or change the provider put theirs ahead.
    std::string settings = c.settings;
    Dial(c.script, "");
    std::string ini = ReadFile(dir_ + "HOLLIBAR.INI");
    size_t section = ini.find("[service net]\r\n") + 15;
    ini.insert(section, settings);
    std::ofstream(dir_ + "HOLLIBAR.INI") << ini;
    app_.reset();
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    ASSERT_TRUE(app_->OpenEventLog());

    EXPECT_EQ(Run(), 0);
    for (const char* text : c.logged) EXPECT_TRUE(Logged(text)) << text << "\n" << EventLog();
    EXPECT_FALSE(ClientsStarted());
    EXPECT_FALSE(dlg_->Aborted());
  }
}

}  // namespace

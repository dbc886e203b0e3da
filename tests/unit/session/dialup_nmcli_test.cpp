// The NetworkManager provider against a stand-in nmcli (no NetworkManager
// runs here): the stand-in answers from files and records every call, so
// these tests see the exact commands the provider gives, how it reads the
// answers, and that no call can hold it longer than its bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/tick.h"
#include "session/nmcliprovider.h"
#include "support/files.h"

namespace {

using ras::ConnectStatus;
using ras::DialParams;
using ras::Handle;
using ras::NmcliProvider;
using ras::NmcliTiming;

const std::string kStandIn = std::string(SK_SOURCE_DIR) + "/tests/integration/dialup/nmcli";

// nmcli's terse lines for the tests' profiles: a modem, a PPPoE line, and
// a wired connection whose name holds the separator.
const char kProfiles[] =
    "Home Dial:11111111-aaaa:gsm\n"
    "DSL:22222222-bbbb:pppoe\n"
    "Wired\\: eth0:33333333-cccc:802-3-ethernet\n";

void SleepMs(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

class NmcliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_nmcli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("NMCLI_STATE", dir_.c_str(), 1);
    Write("profiles", kProfiles);
    Write("active", "Wired\\: eth0:33333333-cccc:activated\n");
    timing_.queryBoundMs = 3000;
    timing_.dialBoundMs = 5000;
    timing_.hangUpBoundMs = 3000;
    timing_.pollIntervalMs = 20;
  }
  void TearDown() override {
    unsetenv("NMCLI_STATE");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string Read(const std::string& name) { return sktest::ReadFile(dir_ + "/" + name); }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Read("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t Count(const std::string& call) { return Count(call, Calls()); }
  static size_t Count(const std::string& call, const std::vector<std::string>& calls) {
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
  // The calls once there are at least n: a dial's nmcli runs on its own
  // and records itself a moment later.
  std::vector<std::string> CallsAtLeast(size_t n) {
    uint32_t start = platform::MonotonicTick();
    while (Calls().size() < n && platform::MonotonicTick() - start < 3000) SleepMs(5);
    return Calls();
  }
  std::unique_ptr<NmcliProvider> Provider() { return std::make_unique<NmcliProvider>(kStandIn, timing_); }
  // A dial of the modem profile by name alone.
  static Handle DialHome(NmcliProvider& p) {
    DialParams params;
    params.entryName = "Home Dial";
    Handle h = 0;
    EXPECT_EQ(p.Dial(params, h), 0u);
    EXPECT_NE(h, 0u);
    return h;
  }

  // Asks for the status until done() says so or ms of real time passed;
  // returns the last result.
  unsigned StatusUntil(NmcliProvider& p, Handle h, ConnectStatus& st,
                       const std::function<bool(unsigned, const ConnectStatus&)>& done, uint32_t ms = 4000) {
    uint32_t start = platform::MonotonicTick();
    unsigned r = 0;
    do {
      st = {};
      r = p.GetConnectStatus(h, st);
      if (done(r, st)) return r;
      SleepMs(5);
    } while (platform::MonotonicTick() - start < ms);
    ADD_FAILURE() << "status stayed at result " << r << " state " << st.state << " error " << st.error;
    return r;
  }
  static bool Connected(unsigned r, const ConnectStatus& st) {
    return r == 0 && st.error == 0 && st.state == ras::kStateConnected;
  }

  std::string dir_;
  NmcliTiming timing_;
};

TEST(NmcliText, TerseLinesSplitOnUnescapedSeparators) {
  const struct {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a:b:c", {"a", "b", "c"}},
      {"Wired\\: eth0:33:activated", {"Wired: eth0", "33", "activated"}},
      {"back\\\\:slash", {"back\\", "slash"}},
      {"a::", {"a", "", ""}},
      {"", {""}},
      {"ends in\\", {"ends in\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ras::SplitTerseLine(c.line), c.fields) << c.line;
}

TEST(NmcliText, DialFailuresAsErrorNumbers) {
  const struct {
    int exit;
    const char* output;
    unsigned error;
  } cases[] = {
      {0, "Connection successfully activated", 0},
      {-1, "", ras::kErrNoAnswer},  // killed at our bound
      {3, "Error: Timeout expired (90 seconds)", ras::kErrNoAnswer},
      {2, "Error: invalid extra argument", ras::kErrInvalidParameter},
      {8, "Error: NetworkManager is not running.", ras::kErrServiceUnavailable},
      {10, "Error: unknown connection 'x'.", ras::kErrEntryNotFound},
      {4, "Error: Connection activation failed: The line is busy.", ras::kErrLineBusy},
      {4, "Error: Connection activation failed: No dial tone.", ras::kErrNoDialTone},
      {4, "Error: Connection activation failed: No carrier could be established.", ras::kErrNoCarrier},
      {4, "Error: Connection activation failed: Secrets were required, but not provided.",
       ras::kErrAuthenticationFailed},
      {4, "Error: Connection activation failed: The dialing attempt timed out.", ras::kErrNoAnswer},
      {4, "Error: Connection activation failed: The modem could not be found.", ras::kErrDeviceError},
      {1, "", ras::kErrDeviceError},
      // The hint nmcli adds after its error is not read as the reason.
      {4, "Error: Connection activation failed: unknown reason\nHint: the line is busy", ras::kErrDeviceError},
  };
  for (const auto& c : cases) EXPECT_EQ(ras::DialErrorOf(c.exit, c.output), c.error) << c.output;

  EXPECT_EQ(ras::NmcliMessage("Error: Connection activation failed: busy.\nHint: journalctl\n"),
            "Connection activation failed: busy.");
  EXPECT_EQ(ras::NmcliMessage("\nsomething odd\nmore\n"), "something odd");
  EXPECT_EQ(ras::NmcliMessage(std::string(400, 'x')).size(), 255u);
}

TEST_F(NmcliTest, ListingsReadProfilesAndActiveConnections) {
  auto p = Provider();
  std::vector<std::string> entries;
  ASSERT_EQ(p->EnumEntries(entries), 0u);
  EXPECT_EQ(entries, (std::vector<std::string>{"Home Dial", "DSL", "Wired: eth0"}));
  std::vector<ras::Connection> up;
  ASSERT_EQ(p->EnumConnections(up), 0u);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].entryName, "Wired: eth0");
  EXPECT_NE(up[0].handle, 0u);
  // The same connection keeps its handle.
  std::vector<ras::Connection> again;
  ASSERT_EQ(p->EnumConnections(again), 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].handle, up[0].handle);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"[-t][-f][NAME,UUID,TYPE][connection][show]",
                                               "[-t][-f][NAME,UUID,STATE][connection][show][--active]",
                                               "[-t][-f][NAME,UUID,STATE][connection][show][--active]"}));
}

TEST_F(NmcliTest, DialBringsTheProfileUpWithItsSettingsForThisActivationOnly) {
  auto p = Provider();
  std::vector<std::string> entries;
  ASSERT_EQ(p->EnumEntries(entries), 0u);
  DialParams params;
  params.entryName = "HOME DIAL";  // the phonebook ignores case
  params.phoneNumber = "*99#";
  params.userName = "joe";
  params.password = "open sesame";
  params.domain = "ignored";
  Handle h = 0;
  ASSERT_EQ(p->Dial(params, h), 0u);
  ASSERT_NE(h, 0u);
  ConnectStatus st;
  StatusUntil(*p, h, st, Connected);

  // The dial's own nmcli and the status queries run side by side; only
  // the listing and the change of settings come in a fixed order.
  std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "[-t][-f][NAME,UUID,TYPE][connection][show]");
  EXPECT_EQ(calls[1],
            "[connection][modify][--temporary][uuid][11111111-aaaa][gsm.number][*99#][gsm.username][joe]");
  const std::string head = "[--wait][90][connection][up][uuid][11111111-aaaa][passwd-file][";
  std::string up;
  for (size_t i = 2; i < calls.size(); ++i) {
    if (calls[i].rfind(head, 0) == 0) {
      EXPECT_TRUE(up.empty()) << "dialled twice";
      up = calls[i];
    } else {
      EXPECT_EQ(calls[i], "[-t][-f][NAME,UUID,STATE][connection][show][--active]") << i;
    }
  }
  ASSERT_FALSE(up.empty());
  std::string passwordFile = up.substr(head.size(), up.size() - head.size() - 1);
  // The password went in a private file, never on a command line, and the
  // file is gone once the dial has ended.
  EXPECT_EQ(Read("passwd.1"), "gsm.password:open sesame\n");
  EXPECT_EQ(Read("passwd.1.mode"), "600\n");
  EXPECT_EQ(Read("calls").find("sesame"), std::string::npos);
  // Connected can be seen in the listing before the dial's own nmcli has
  // ended; its end, which removes the file, comes to a later status call.
  StatusUntil(*p, h, st, [&](unsigned, const ConnectStatus&) { return access(passwordFile.c_str(), F_OK) != 0; });
  EXPECT_NE(access(passwordFile.c_str(), F_OK), 0) << passwordFile;

  // Hung up: `connection down`, the handle invalid at once.
  ASSERT_EQ(p->HangUp(h), 0u);
  EXPECT_EQ(p->GetConnectStatus(h, st), unsigned(ras::kErrInvalidHandle));
  EXPECT_EQ(p->HangUp(h), unsigned(ras::kErrInvalidHandle));
  p.reset();  // waits for the hang-up to finish
  EXPECT_EQ(Count("[connection][down][uuid][11111111-aaaa]"), 1u);
  EXPECT_EQ(Read("active"), "Wired\\: eth0:33333333-cccc:activated\n");
}

TEST_F(NmcliTest, ProfilesWithoutDialSettingsAreDialledAsTheyAre) {
  auto p = Provider();
  const struct {
    const char* entry;
    std::vector<std::string> calls;
  } cases[] = {
      // PPPoE has a user name and password but no number.
      {"DSL",
       {"[-t][-f][NAME,UUID,TYPE][connection][show]",
        "[connection][modify][--temporary][uuid][22222222-bbbb][pppoe.username][joe]"}},
      {"wired: ETH0", {"[-t][-f][NAME,UUID,TYPE][connection][show]"}},
  };
  for (const auto& c : cases) {
    std::remove((dir_ + "/calls").c_str());
    p = Provider();
    DialParams params;
    params.entryName = c.entry;
    params.phoneNumber = "123";
    params.userName = "joe";
    params.password = "pw";
    Handle h = 0;
    ASSERT_EQ(p->Dial(params, h), 0u) << c.entry;
    std::vector<std::string> calls = CallsAtLeast(c.calls.size() + 1);
    ASSERT_EQ(calls.size(), c.calls.size() + 1) << c.entry;
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(calls[i], c.calls[i]);
    bool pppoe = std::string(c.entry) == "DSL";
    EXPECT_EQ(calls.back().find("passwd-file") != std::string::npos, pppoe) << calls.back();
  }
  DialParams unknown;
  unknown.entryName = "Elsewhere";
  Handle h = 0;
  EXPECT_EQ(p->Dial(unknown, h), unsigned(ras::kErrEntryNotFound));
  EXPECT_EQ(h, 0u);
}

TEST_F(NmcliTest, FailedDialReportsItsErrorWithNmclisText) {
  Write("up", "fail 4 The line is busy.\n");
  auto p = Provider();
  Handle h = DialHome(*p);
  ConnectStatus st;
  // Under way until nmcli gives up.
  unsigned r = StatusUntil(*p, h, st, [](unsigned r, const ConnectStatus& s) { return r != 0 || s.error != 600; });
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(st.error, unsigned(ras::kErrLineBusy));
  std::string text;
  p->GetErrorString(st.error, text);
  EXPECT_EQ(text, "Connection activation failed: The line is busy.");
  p->GetErrorString(ras::kErrNoAnswer, text);
  EXPECT_EQ(text, "There is no answer");
  // The error stays until the dial is hung up.
  EXPECT_EQ(p->GetConnectStatus(h, st), 0u);
  EXPECT_EQ(st.error, unsigned(ras::kErrLineBusy));
  EXPECT_EQ(p->HangUp(h), 0u);
  EXPECT_EQ(p->GetConnectStatus(h, st), unsigned(ras::kErrInvalidHandle));
}

TEST_F(NmcliTest, ConnectionThatGoesIsReportedGone) {
  auto p = Provider();
  std::vector<ras::Connection> up;
  ASSERT_EQ(p->EnumConnections(up), 0u);
  ASSERT_EQ(up.size(), 1u);
  Handle h = up[0].handle;
  ConnectStatus st;
  StatusUntil(*p, h, st, Connected);
  Write("active", "");
  EXPECT_EQ(StatusUntil(*p, h, st, [](unsigned r, const ConnectStatus&) { return r != 0; }),
            unsigned(ras::kErrInvalidHandle));
  // Gone for good.
  EXPECT_EQ(p->GetConnectStatus(h, st), unsigned(ras::kErrInvalidHandle));
}

TEST_F(NmcliTest, HangUpWhileDiallingTakesTheActivationDown) {
  Write("up", "ok 2\n");
  auto p = Provider();
  Handle h = DialHome(*p);
  ConnectStatus st;
  // Listed as activating: a dial in progress, no error.
  StatusUntil(*p, h, st, [](unsigned r, const ConnectStatus& s) {
    return r == 0 && s.error == 0 && s.state == ras::kStateConnectDevice;
  });
  uint32_t start = platform::MonotonicTick();
  ASSERT_EQ(p->HangUp(h), 0u);
  p.reset();
  // Neither the hang-up nor the end waits out the dial's two seconds.
  EXPECT_LT(platform::MonotonicTick() - start, 1800u);
  EXPECT_EQ(Read("active"), "Wired\\: eth0:33333333-cccc:activated\n");
  EXPECT_EQ(Count("[connection][down][uuid][11111111-aaaa]"), 1u);
}

TEST_F(NmcliTest, EveryCallIsBounded) {
  // Bounds well above what the fake program needs to answer on a loaded
  // machine, and far below the time its hanging calls would take.
  timing_.queryBoundMs = 1000;
  timing_.dialBoundMs = 1200;
  // A listing that never answers.
  Write("hang-show", "");
  auto p = Provider();
  std::vector<std::string> entries;
  uint32_t start = platform::MonotonicTick();
  EXPECT_EQ(p->EnumEntries(entries), unsigned(ras::kErrTimeout));
  std::vector<ras::Connection> up;
  EXPECT_EQ(p->EnumConnections(up), unsigned(ras::kErrTimeout));
  EXPECT_LT(platform::MonotonicTick() - start, 4000u);
  std::remove((dir_ + "/hang-show").c_str());

  // A dial that never ends is one that got no answer.
  Write("up", "hang\n");
  Handle h = DialHome(*p);
  ConnectStatus st;
  start = platform::MonotonicTick();
  StatusUntil(*p, h, st, [](unsigned r, const ConnectStatus& s) { return r != 0 || s.error != 600; });
  EXPECT_EQ(st.error, unsigned(ras::kErrNoAnswer));
  EXPECT_LT(platform::MonotonicTick() - start, 4000u);

  // The status of a line whose listing hangs: each status call returns at
  // once, and the listing is given up at its bound.
  ASSERT_EQ(p->EnumConnections(up), 0u);
  ASSERT_EQ(up.size(), 1u);
  Write("hang-show", "");
  start = platform::MonotonicTick();
  unsigned r = StatusUntil(*p, up[0].handle, st, [](unsigned r, const ConnectStatus&) { return r != 0; });
  EXPECT_EQ(r, unsigned(ras::kErrTimeout));
  EXPECT_LT(platform::MonotonicTick() - start, 4000u);
}

TEST_F(NmcliTest, NoNetworkManagerIsAFailedListing) {
  Write("exit", "8");
  auto p = Provider();
  std::vector<ras::Connection> up;
  EXPECT_EQ(p->EnumConnections(up), unsigned(ras::kErrServiceUnavailable));
  Write("exit", "1");
  std::vector<std::string> entries;
  EXPECT_EQ(p->EnumEntries(entries), unsigned(ras::kErrProviderFailed));
  // A program that is not there at all.
  NmcliProvider missing(dir_ + "/no-such-nmcli", timing_);
  EXPECT_EQ(missing.EnumConnections(up), unsigned(ras::kErrServiceUnavailable));
}

TEST(ChildProcess, OutputAndExitCodeUnderABound) {
  platform::ChildProcess ok;
  ASSERT_EQ(ok.Start("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}), 0);
  EXPECT_TRUE(ok.Wait(5000));
  EXPECT_EQ(ok.ExitCode(), 3);
  EXPECT_FALSE(ok.Killed());
  EXPECT_EQ(ok.Output(), "out\nerr\n");

  // A child and what it started are killed at the bound.
  platform::ChildProcess slow;
  ASSERT_EQ(slow.Start("/bin/sh", {"-c", "sleep 100 & sleep 100"}), 0);
  uint32_t start = platform::MonotonicTick();
  EXPECT_FALSE(slow.Wait(200));
  EXPECT_LT(platform::MonotonicTick() - start, 2000u);
  EXPECT_TRUE(slow.Killed());
  EXPECT_TRUE(slow.Ended());
  EXPECT_EQ(slow.ExitCode(), -1);

  // Output beyond the limit is read and dropped, so the child never blocks.
  platform::ChildProcess chatty;
  ASSERT_EQ(chatty.Start("/bin/sh", {"-c", "head -c 300000 /dev/zero"}), 0);
  EXPECT_TRUE(chatty.Wait(5000));
  EXPECT_EQ(chatty.Output().size(), platform::ChildProcess::kMaxOutput);

  platform::ChildProcess missing;
  EXPECT_NE(missing.Start("/nonexistent/program", {}), 0);
}

TEST(FindProgram, SearchesPath) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (std::string("/nonexistent:") + SK_SOURCE_DIR + "/tests/integration/dialup").c_str(), 1);
  EXPECT_EQ(platform::FindProgram("nmcli"), kStandIn);
  EXPECT_EQ(platform::FindProgram("no-such-program-here"), "");
  EXPECT_EQ(platform::FindProgram(kStandIn), kStandIn);
  // A file that cannot be run is not a program.
  EXPECT_EQ(platform::FindProgram(std::string(SK_SOURCE_DIR) + "/README.md"), "");
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace

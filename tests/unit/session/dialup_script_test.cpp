// The scripted dial-up provider: its script reader, and the answers it
// gives, query by query, as the dial-up logic sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tick.h"
#include "session/scriptprovider.h"

namespace {

using ras::ConnectStatus;
using ras::DialParams;
using ras::DialUpScript;
using ras::Handle;
using ras::ScriptProvider;
using ras::ScriptStep;

// Parses a script the test expects to be valid. It uses EXPECT because a gtest ASSERT cannot stand
// in a function that returns a value, so after a failure the test goes on with whatever the parser
// left in the script and the reason is in the log.
DialUpScript Parse(const std::string& text) {
  DialUpScript script;
  std::string why;
  EXPECT_TRUE(ras::ParseDialUpScript(text, script, why)) << why;
  return script;
}

TEST(DialUpScriptParse, ReadsEveryStatement) {
  // The text mixes in a comment, a blank line, one CRLF ending and an indented top-level
  // statement; the expectations below hold only if none of these changes what is read.
  DialUpScript s = Parse(
      "# a comment\n"
      "entry Home Dial\r\n"
      "  entry Work\n"
      "\n"
      "active Work\n"
      "  state connected x3\n"
      "  lost\n"
      "dial\n"
      "  pending x2\n"
      "  state authenticate\n"
      "  error 676\n"
      "dial 0x26f\n"
      "enum-connections 603\n"
      "enum-entries 5\n"
      "account joe open sesame\n"
      "text 676 The line is engaged\n"
      "trace trace.log\n");
  // The carriage return after the first name is dropped, while the space inside it is kept.
  EXPECT_EQ(s.entries, (std::vector<std::string>{"Home Dial", "Work"}));
  ASSERT_EQ(s.active.size(), 1u);
  EXPECT_EQ(s.active[0].entryName, "Work");
  // Steps belong to the block opened last, so these two go to the active line and the next three
  // to the first dial.
  ASSERT_EQ(s.active[0].line.steps.size(), 2u);
  EXPECT_EQ(s.active[0].line.steps[0].kind, ScriptStep::kState);
  EXPECT_EQ(s.active[0].line.steps[0].value, unsigned(ras::kStateConnected));
  EXPECT_EQ(s.active[0].line.steps[0].count, 3u);
  EXPECT_EQ(s.active[0].line.steps[1].kind, ScriptStep::kLost);
  ASSERT_EQ(s.dials.size(), 2u);
  EXPECT_EQ(s.dials[0].result, 0u);
  ASSERT_EQ(s.dials[0].line.steps.size(), 3u);
  // A pending step has no kind of its own: it is stored as an error step whose value is
  // kErrPending.
  EXPECT_EQ(s.dials[0].line.steps[0].kind, ScriptStep::kError);
  EXPECT_EQ(s.dials[0].line.steps[0].value, unsigned(ras::kErrPending));
  EXPECT_EQ(s.dials[0].line.steps[0].count, 2u);
  EXPECT_EQ(s.dials[0].line.steps[1].value, unsigned(ras::kStateAuthenticate));
  EXPECT_EQ(s.dials[0].line.steps[2].kind, ScriptStep::kError);
  EXPECT_EQ(s.dials[0].line.steps[2].value, 676u);
  // Numbers may be hexadecimal: 0x26f is 2*256 + 6*16 + 15 = 623. A number on the dial line is the
  // result of the dial call itself, and this block has no steps.
  EXPECT_EQ(s.dials[1].result, 623u);
  EXPECT_TRUE(s.dials[1].line.steps.empty());
  EXPECT_EQ(s.enumConnectionsResult, 603u);
  EXPECT_EQ(s.enumEntriesResult, 5u);
  EXPECT_TRUE(s.checkAccount);
  EXPECT_EQ(s.user, "joe");
  // The user name ends at the first space and the password is the rest of the line, spaces
  // included.
  EXPECT_EQ(s.password, "open sesame");
  EXPECT_EQ(s.texts.at(676), "The line is engaged");
  EXPECT_EQ(s.trace, "trace.log");
}

TEST(DialUpScriptParse, RefusesWhatMakesNoSense) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"state connected\n", "line 1: state outside an active or dial block"},
      {"entry\n", "line 1: entry needs a name"},
      {"entry A\ndial x\n", "line 2: bad dial result x"},
      {"dial\n  state nowhere\n", "line 2: unknown state nowhere"},
      {"dial\n  error 0\n", "line 2: error needs a non-zero number"},
      {"dial\n  fail\n", "line 2: fail takes one value"},
      {"dial\n  pending 3\n", "line 2: pending takes no value"},
      {"dial\n  lost x0\n", "line 2: bad count x0"},
      {"dial\n  state 5 x-1\n", "line 2: bad count x-1"},
      {"enum-entries -1\n", "line 1: enum-entries needs a number"},
      {"text busy\n", "line 1: text needs an error number"},
      {"account\n", "line 1: account needs a user name"},
      {"hangup\n", "line 1: unknown statement hangup"},
  };
  for (const auto& c : cases) {
    DialUpScript script;
    std::string why;
    EXPECT_FALSE(ras::ParseDialUpScript(c.text, script, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

// The statuses of one handle, query after query.
std::vector<std::string> Queries(ScriptProvider& p, Handle h, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // A fresh status for each query, so nothing from the last answer can show in this one.
    ConnectStatus st;
    unsigned r = p.GetConnectStatus(h, st);
    // A non-zero result means the query itself failed. A dial that failed still answers with
    // result 0 and carries its number in st.error, hence the two forms. Each call moves the handle
    // on through its script, so a second Queries continues where the first stopped.
    out.push_back(r ? "fail " + std::to_string(r)
                    : "state " + std::to_string(st.state) + " error " + std::to_string(st.error));
  }
  return out;
}

DialParams Params(const std::string& entry, const std::string& user = "", const std::string& password = "") {
  DialParams p;
  p.entryName = entry;
  p.userName = user;
  p.password = password;
  return p;
}

TEST(ScriptProvider, StepsAnswerQueriesInTurnAndTheLastRepeats) {
  ScriptProvider p(Parse("entry Home\n"
                         "dial\n pending x2\n state authenticate\n fail 601\n state connected\n"),
                   "");
  Handle h = 0;
  ASSERT_EQ(p.Dial(Params("Home"), h), 0u);
  EXPECT_NE(h, 0u);
  // Two queries use up "pending x2", one each takes the authenticate and the fail step, and the
  // last step serves the remaining two. A failed query does not end the handle: the connected
  // state still follows 601.
  EXPECT_EQ(Queries(p, h, 6), (std::vector<std::string>{"state 2 error 600", "state 2 error 600",
                                                         "state 5 error 0", "fail 601", "state 8192 error 0",
                                                         "state 8192 error 0"}));
  // Hung up, the handle is no longer valid, and says so for ever.
  EXPECT_EQ(p.HangUp(h), 0u);
  EXPECT_EQ(Queries(p, h, 2), (std::vector<std::string>{"fail 6", "fail 6"}));
  EXPECT_EQ(p.HangUp(h), unsigned(ras::kErrInvalidHandle));
}

TEST(ScriptProvider, DialsUseTheirBlocksAndTheLastBlockServesTheRest) {
  ScriptProvider p(Parse("entry Home Dial\n"
                         "dial\n error 676\n"
                         "dial\n state connected x2\n lost\n"),
                   "");
  Handle first = 0, second = 0, third = 0;
  // The phonebook ignores case.
  ASSERT_EQ(p.Dial(Params("home dial"), first), 0u);
  ASSERT_EQ(p.Dial(Params("HOME DIAL"), second), 0u);
  ASSERT_EQ(p.Dial(Params("Home Dial"), third), 0u);
  EXPECT_EQ(Queries(p, first, 2), (std::vector<std::string>{"state 2 error 676", "state 2 error 676"}));
  EXPECT_EQ(Queries(p, second, 4),
            (std::vector<std::string>{"state 8192 error 0", "state 8192 error 0", "fail 6", "fail 6"}));
  // The third dial shares the second's block but keeps its own place in it, so it starts again at
  // the first step although the second has already run to the end.
  EXPECT_EQ(Queries(p, third, 3), (std::vector<std::string>{"state 8192 error 0", "state 8192 error 0", "fail 6"}));
  ASSERT_EQ(p.Dials().size(), 3u);
  // The dial is recorded with the name as the caller spelled it, not as the phonebook has it.
  EXPECT_EQ(p.Dials()[0].entryName, "home dial");

  Handle none = 0;
  EXPECT_EQ(p.Dial(Params("Elsewhere"), none), unsigned(ras::kErrEntryNotFound));
  EXPECT_EQ(none, 0u);
}

TEST(ScriptProvider, RefusedDialGivesNoHandle) {
  ScriptProvider p(Parse("entry Home\ndial 633\n"), "");
  // Starts non-zero, so the check below shows that a refused dial clears the handle.
  Handle h = 77;
  EXPECT_EQ(p.Dial(Params("Home"), h), 633u);
  EXPECT_EQ(h, 0u);
}

TEST(ScriptProvider, ActiveConnectionsAreListedUntilTheyGo) {
  // Work has no steps and simply stays connected; Other is connected for one query and then lost.
  // Other has no entry statement, which an active line does not need.
  ScriptProvider p(Parse("entry Work\nactive Work\nactive Other\n state connected\n lost\n"), "");
  std::vector<ras::Connection> up;
  ASSERT_EQ(p.EnumConnections(up), 0u);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].entryName, "Work");
  EXPECT_EQ(up[1].entryName, "Other");
  EXPECT_EQ(Queries(p, up[0].handle, 2), (std::vector<std::string>{"state 8192 error 0", "state 8192 error 0"}));
  EXPECT_EQ(Queries(p, up[1].handle, 2), (std::vector<std::string>{"state 8192 error 0", "fail 6"}));
  ASSERT_EQ(p.HangUp(up[0].handle), 0u);
  ASSERT_EQ(p.EnumConnections(up), 0u);
  // The two leave the list in different ways: Work was hung up, and Other went when the second
  // query above reached its lost step.
  EXPECT_TRUE(up.empty());
}

TEST(ScriptProvider, ListingsFailAsScripted) {
  // The script does have an entry and an active line, so the empty lists show that a failing
  // listing hands out nothing.
  ScriptProvider p(Parse("entry Home\nactive Home\nenum-connections 603\nenum-entries 610\n"), "");
  std::vector<ras::Connection> up;
  std::vector<std::string> entries;
  EXPECT_EQ(p.EnumConnections(up), 603u);
  EXPECT_TRUE(up.empty());
  EXPECT_EQ(p.EnumEntries(entries), 610u);
  EXPECT_TRUE(entries.empty());
}

TEST(ScriptProvider, OtherCredentialsFailAuthentication) {
  ScriptProvider p(Parse("entry Home\naccount joe open sesame\n"), "");
  Handle good = 0, bad = 0;
  ASSERT_EQ(p.Dial(Params("Home", "joe", "open sesame"), good), 0u);
  // "open" is the first word of the right password, so this would get through if the comparison
  // stopped at the space. The dial is still accepted and gives a handle; the refusal arrives with
  // the status, as error 691 in the authenticate state.
  ASSERT_EQ(p.Dial(Params("Home", "joe", "open"), bad), 0u);
  EXPECT_EQ(Queries(p, good, 1), (std::vector<std::string>{"state 8192 error 0"}));
  EXPECT_EQ(Queries(p, bad, 1), (std::vector<std::string>{"state 5 error 691"}));
}

TEST(ScriptProvider, ErrorTextsFromTheScriptOrBuiltIn) {
  ScriptProvider p(Parse("text 676 Engaged, try later\n"), "");
  std::string text;
  EXPECT_EQ(p.GetErrorString(676, text), 0u);
  EXPECT_EQ(text, "Engaged, try later");
  p.GetErrorString(678, text);
  EXPECT_EQ(text, "There is no answer");
  // Neither the script nor the built-in texts know this number, so the answer is a general text
  // that names it.
  p.GetErrorString(4242, text);
  EXPECT_EQ(text, "Dial-up error 4242");
}

TEST(ScriptProvider, LoadsAFileAndTracesBesideIt) {
  char tmpl[] = "/tmp/sk_dialscript_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/";
  std::ofstream(dir + "dial.script") << "entry Home\ntrace dial.trace\n";
  std::string why;
  // The trace takes its ticks from this clock: the dial is at 5000 and the hang-up, after the
  // advance of 250, at 5250.
  platform::ManualClock clock(5000);
  {
    // The provider lives only in this inner block and is destroyed before the trace is read, so
    // the check does not depend on when it writes its lines out.
    auto p = ScriptProvider::Load(dir + "dial.script", why);
    ASSERT_TRUE(p) << why;
    Handle h = 0;
    p->Dial(Params("home", "fred"), h);
    clock.Advance(250);
    p->HangUp(h);
  }
  std::ifstream in(dir + "dial.trace");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all,
            "dial \"home\" number=\"\" user=\"fred\" domain=\"\" -> 0 handle 1 at 5000\n"
            "hangup 1 at 5250\n");

  EXPECT_FALSE(ScriptProvider::Load(dir + "missing", why));
  EXPECT_NE(why.find("cannot read " + dir + "missing"), std::string::npos) << why;
  std::ofstream(dir + "bad.script") << "entry Home\nwhatever\n";
  EXPECT_FALSE(ScriptProvider::Load(dir + "bad.script", why));
  // The parser's own message, with its line number, follows the path of the script.
  EXPECT_EQ(why, dir + "bad.script, line 2: unknown statement whatever");
  EXPECT_FALSE(ScriptProvider::Load("", why));
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

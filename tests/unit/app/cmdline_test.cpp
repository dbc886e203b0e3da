/*
 * Checks how a command line becomes a service name, user, settings file and switches, and how
 * separate arguments are joined into such a line. Both tests run tables of cases through a fresh
 * CInternetApp, so no value can carry over from one row to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Internet.h"

namespace {

// One row: the line to parse and what each accessor must return afterwards. An empty string means
// the value was not set.
struct Expect {
  const char* line;
  const char* service;
  const char* user;
  const char* ini;
  bool disconnect;
  bool noDisconnect;
  bool sched;
};

TEST(CommandLine, ScannerTable) {
  // The 300 characters are split at the limit: 259 stay in the settings file name and the other 41
  // are left over.
  const std::string long300(300, 'p');
  const std::string longLine = "/ini=" + long300;
  const std::string first259 = long300.substr(0, 259);
  const std::string rest41 = long300.substr(259);
  // Switches match by their beginning and without regard to case, and what follows is read as a
  // new word: "/SCHEDULE" sets sched and leaves "ULE" as the service. An empty value does not
  // count as given, so "/user= /user=bob" yields "bob". A slash inside a word starts no switch, as
  // "net/sched" shows.
  const Expect cases[] = {
      // line                                   service        user    ini              dis    nodis  sched
      {"", "", "", "", false, false, false},
      {"   ", "", "", "", false, false, false},
      {"net /user=fred /nodisconnect", "net", "fred", "", false, true, false},
      // A quoted path after the service word: the closing quote is a
      // further bare word and is skipped.
      {"net /ini=\"/a b/h.ini\"", "net", "", "/a b/h.ini", false, false, false},
      // Before the service word, the leftover quote becomes the service.
      {"/ini=\"/a b/h.ini\" net", "\"", "", "/a b/h.ini", false, false, false},
      {"/INI=x.ini", "", "", "x.ini", false, false, false},
      {"/ini=x.ini net", "net", "", "x.ini", false, false, false},
      {"net /ini=a.ini /ini=b.ini", "net", "", "a.ini", false, false, false},
      // A second ini= is a bare word, so it names the service if none has.
      {"/ini=a.ini /ini=b.ini", "ini=b.ini", "", "a.ini", false, false, false},
      {"/ini= net /ini=b.ini", "net", "", "b.ini", false, false, false},
      {"/ini=\"a b", "", "", "a b", false, false, false},
      {"/ini=\"\" news", "\"", "", "", false, false, false},
      {"/user= /user=bob", "", "bob", "", false, false, false},
      {"/user=al /user=bob net", "user=bob", "al", "", false, false, false},
      {"/USER=Al", "", "Al", "", false, false, false},
      {"/disconnectnow", "now", "", "", true, false, false},
      {"net /disconnectnow", "net", "", "", true, false, false},
      {"/nodisconnectx", "x", "", "", false, true, false},
      {"/sched /DISCONNECT /NoDisconnect", "", "", "", true, true, true},
      {"/SCHEDULE", "ULE", "", "", false, false, true},
      {"/foo net", "foo", "", "", false, false, false},
      {"/ net", "net", "", "", false, false, false},
      {"/", "", "", "", false, false, false},
      {"  mail\t /sched  ", "mail", "", "", false, false, true},
      {"net extra words", "net", "", "", false, false, false},
      {"net/sched", "net/sched", "", "", false, false, false},
  };
  for (const Expect& c : cases) {
    CInternetApp app;
    app.ParseCommandLine(c.line);
    // Names the line in failure messages, since the rows share the same checks.
    SCOPED_TRACE(std::string("command line [") + c.line + "]");
    EXPECT_EQ(app.ServiceName(), c.service);
    EXPECT_EQ(app.UserName(), c.user);
    EXPECT_EQ(app.SettingsFile(), c.ini);
    EXPECT_EQ(app.Disconnect(), c.disconnect);
    EXPECT_EQ(app.NoDisconnect(), c.noDisconnect);
    EXPECT_EQ(app.Sched(), c.sched);
  }

  // An ini= value is cut at 259 characters; the rest is read as a bare word.
  CInternetApp app;
  app.ParseCommandLine(longLine);
  EXPECT_EQ(app.SettingsFile(), first259);
  EXPECT_EQ(app.ServiceName(), rest41);
}

// Joins arguments, then parses the result. An argument with a space or tab gets quotes, and after
// /ini= they go around the value alone, so the scanner still sees the switch. The scanner honours
// quotes only in such a value: "my service" is joined as one quoted word, but the service read
// back is "\"my".
TEST(CommandLine, JoinKeepsArgumentsWhole) {
  struct Case {
    std::vector<std::string> args;
    const char* joined;
    const char* service;
    const char* ini;
  } cases[] = {
      {{}, "", "", ""},
      {{"net", "/user=fred"}, "net /user=fred", "net", ""},
      {{"net", "/ini=/a b/h.ini"}, "net /ini=\"/a b/h.ini\"", "net", "/a b/h.ini"},
      {{"/INI=/a b.ini", "news"}, "/INI=\"/a b.ini\" news", "\"", "/a b.ini"},
      {{"my service"}, "\"my service\"", "\"my", ""},
      {{"net", "/ini=/tab\there.ini"}, "net /ini=\"/tab\there.ini\"", "net", "/tab\there.ini"},
  };
  for (const Case& c : cases) {
    std::string joined = CInternetApp::JoinCommandLine(c.args);
    EXPECT_EQ(joined, c.joined);
    CInternetApp app;
    app.ParseCommandLine(joined);
    EXPECT_EQ(app.ServiceName(), c.service) << joined;
    EXPECT_EQ(app.SettingsFile(), c.ini) << joined;
  }
}

}  // namespace

/*
 * Checks how the application finds its local users and decides which mail recipients to accept. A
 * user is a .usr marker file in the message folder with an .ini file of the same name beside it;
 * from these pairs LoadUserFiles fills the POP3 account lists and the map from mail address to
 * user. The fixture writes the main settings, configures the application and loads the domains,
 * but leaves LoadUserFiles to the test. The marker files must therefore be in place before that
 * call, and the event log open if complaints are to be checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/Internet.h"
#include "unit/base/scratch.h"

namespace {

using Strings = std::vector<std::string>;

class Users : public ::testing::Test {
 protected:
  // Message Path points at the scratch folder, so the user files a test puts there are the ones
  // LoadUserFiles reads.
  void Configure(const std::string& serviceSettings, const std::string& commandLine = "") {
    dir_.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + dir_.path() + "\nScramble Key=ABCDEFGHIJ\n[service net]\n" +
                                 serviceSettings);
    app_.Configure(commandLine, dir_ / "skylark");
    app_.LoadDomains();
  }
  ScratchDir dir_;
  CInternetApp app_;
};

// Covers letter case in marker, file and section names, and files that must add nothing. User
// names come out in lower case, so JSmith.usr gives jsmith.
TEST_F(Users, LoadsMarkersAndTheirSettings) {
  dir_.Put("JSmith.usr", "");
  dir_.Put("JSmith.ini", "[service net]\nEmail Address=John.Smith@Example.COM\nPop Account=jsmith\nPop Password=$abc\n");
  dir_.Put("a.b.usr", "");
  dir_.Put("a.b.ini", "[Service Net]\nEmail Address=ab@example.com\n");
  dir_.Put("a.ini", "[service net]\nEmail Address=wrong@example.com\n");  // not a.b's file
  dir_.Put("nofile.usr", "");                                                // no settings: nothing
  dir_.Put("other.usr", "");
  dir_.Put("other.ini", "[service news]\nEmail Address=other@example.com\nPop Account=o\n");  // other service
  dir_.Put("Upper.USR", "");  // its settings file in another letter case
  dir_.Put("UPPER.Ini", "[service net]\nEmail Address=up@example.com\n");
  dir_.Put("zed.usr", "");
  dir_.Put("zed.ini", "[service net]\nEmail Address=AB@example.com\nPop Account=zacc\nPop Password=plain pw\n");
  dir_.MakeDir("net");
  Configure("Pop3 Username=svc\nPop3 Password=!abc\nDefault User=Boss\n");
  app_.LoadUserFiles();

  // Only LoadUserFiles ran, so only the users' accounts are here, sorted
  // by marker name.
  EXPECT_EQ(app_.Pop3Accounts(), (Strings{"jsmith", "zacc"}));
  // The three lists run in parallel: entry 0 of each belongs to jsmith, entry 1 to zed. The
  // password starting with "$" comes back as different text, the plain one exactly as written. The
  // users a.b and upper have no Pop Account and so no entry.
  EXPECT_EQ(app_.Pop3Passwords(), (Strings{"AAA", "plain pw"}));
  EXPECT_EQ(app_.Pop3Users(), (Strings{"jsmith", "zed"}));

  struct Case {
    const char* address;
    const char* user;
  } cases[] = {
      {"john.smith@example.com", "jsmith"},
      {"JOHN.SMITH@EXAMPLE.COM", "jsmith"},
      {"ab@example.com", "zed"},  // the later file wins
      {"up@example.com", "upper"},
      {"<john.smith@example.com>", "Boss"},
      {"John Smith <john.smith@example.com>", "Boss"},
      {"other@example.com", "Boss"},
      {"wrong@example.com", "Boss"},
      {"", "Boss"},
  };
  // The whole string is compared without regard to letter case. Angle brackets or a display name
  // are not stripped, so such forms miss the map and go to the default user.
  for (const Case& c : cases) EXPECT_EQ(app_.LookupLocalUser(c.address), c.user) << c.address;
  EXPECT_EQ(app_.AddressMap().size(), 3u);
}

TEST_F(Users, NoMessageBaseMeansNoUsers) {
  dir_.Put("HOLLIBAR.INI", "[Main]\nMessage Path=" + (dir_ / "missing/") + "\n");
  app_.Configure("", dir_ / "skylark");
  app_.LoadDomains();
  app_.LoadUserFiles();
  EXPECT_TRUE(app_.Pop3Accounts().empty());
  EXPECT_TRUE(app_.AddressMap().empty());
  // No Default User is set here, so the built-in postmaster is the answer.
  EXPECT_EQ(app_.LookupLocalUser("anyone@x"), "postmaster");
}

// Domain matching is exact: letter case counts, a subdomain does not match, and an address with
// two @ signs is refused. A bare postmaster is accepted only while Domains is not empty. Each case
// has its own folder and application, so no settings carry over.
TEST_F(Users, AcceptedRecipients) {
  struct Case {
    const char* settings;
    const char* address;
    bool accepted;
  } cases[] = {
      {"", "anyone@anywhere.org", true},  // rejection off
      {"Smtp Reject Unknown Mail=NO\nDomains=<lab.test>\n", "x@elsewhere", true},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "u@lab.test", true},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "u@LAB.test", false},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "u@sub.lab.test", false},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "u@other.test", false},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "postmaster", true},
      {"Smtp Reject Unknown Mail=YES\nDomains=<lab.test>\n", "a@b@lab.test", false},
      {"Smtp Reject Unknown Mail=YES\nDomains=<a.test> junk <lab.test>\n", "u@lab.test", true},
      {"Smtp Reject Unknown Mail=YES\nDomains=\n", "u@lab.test", false},
      {"Smtp Reject Unknown Mail=YES\nDomains=\n", "postmaster", false},
      {"Smtp Reject Unknown Mail=1\nDomains=<lab.test>\n", "u@x.test", false},
      {"Smtp Reject Unknown Mail=yes\nDomains=<lab.test>\n", "u@x.test", true},  // lower case is the default
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.Put("HOLLIBAR.INI", std::string("[service net]\n") + c.settings);
    CInternetApp app;
    app.Configure("", dir / "skylark");
    app.LoadDomains();
    EXPECT_EQ(app.IsAcceptedRecipient(c.address), c.accepted) << c.settings << " / " << c.address;
  }
}

TEST_F(Users, DomainSettings) {
  Configure("Domains=<lab.test>\nDefault User=Boss\nSmtp Reject Unknown Mail=YES\n");
  EXPECT_EQ(app_.Domains(), "<lab.test>");
  EXPECT_EQ(app_.DefaultUser(), "Boss");
  EXPECT_TRUE(app_.RejectUnknownMail());
}

TEST_F(Users, AUserFileThatCannotBeReadIsSaidAndSkipped) {
  dir_.MakeDir("net");
  dir_.Put("ann.usr", "");
  ASSERT_EQ(::mkfifo((dir_ / "ann.ini").c_str(), 0600), 0);  // nobody writes to it
  dir_.Put("bob.usr", "");
  dir_.MakeDir("bob.ini");
  dir_.Put("cid.usr", "");
  dir_.Put("cid.ini", "[service net]\nPop Account=cid\n");
  Configure("");
  // The log must be open before the user files are loaded, or the complaints would not be in
  // net.log to be found below.
  ASSERT_TRUE(app_.OpenEventLog());
  alarm(20);  // a FIFO opened blocking would hold the test
  app_.LoadUserFiles();
  alarm(0);
  // Markers are taken in name order, so cid comes after both unusable files; its account shows
  // that a skipped file does not end the loading.
  EXPECT_EQ(app_.Pop3Accounts(), (Strings{"cid"}));
  std::string log = dir_.Get("net/net.log");
  for (const char* name : {"ann.ini", "bob.ini"})
    EXPECT_NE(log.find("ERR User file " + (dir_ / name) + " is not a readable regular file: ignored (users #"),
              std::string::npos)
        << log;
  EXPECT_EQ(log.find("cid.ini"), std::string::npos);
}

}  // namespace

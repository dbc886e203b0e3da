// The protocol tests stand on the fakes of support/fake_services.h instead
// of the application: what they read from the in-memory event log must be
// the file's lines, byte for byte, and the temporary files must get the
// application's names, or those tests would check what the program never
// does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "app/Internet.h"
#include "support/fake_services.h"
#include "unit/base/scratch.h"

namespace {

TEST(FakeEventLog, WritesTheLinesTheApplicationsLogFileGets) {
  ScratchDir dir;
  dir.Put("HOLLIBAR.INI", "");
  dir.MakeDir("net");
  CInternetApp app;
  app.Configure("net /user=fred", dir / "skylark");
  ASSERT_TRUE(app.OpenEventLog());
  const size_t header = dir.Get("net/net.log").size();
  sktest::FakeEventLog fake;
  const std::string longArg(600, 'x');
  const std::function<void(IEventLog&)> calls[] = {
      [](IEventLog& l) { l.Log("/src/app/Internet.cpp", 356, kLogInfo, 0, 12202, "10:28:37"); },
      [](IEventLog& l) { l.Log("C:\\src\\session\\Interdlg.cpp", 968, kLogError, 0, 12106, "Foo"); },
      [](IEventLog& l) { l.Log("/build/../src/mail/pop3clnt.cpp", 130, kLogSocketError, 10055, 12302); },
      [](IEventLog& l) { l.Log("x.cpp", 1, kLogSocketError, 99, 12302); },
      [](IEventLog& l) { l.Log("x.cpp", 2, kLogError, 10055, 12302); },
      [](IEventLog& l) { l.LogText("x.cpp", 3, kLogDebug, 0, "d"); },
      [](IEventLog& l) { l.LogText("x.cpp", 4, 7, 0, "q"); },
      [](IEventLog& l) { l.LogText("x.cpp", 5, kLogInfo, 0, "%s", "peer \x1b[2J text\x7f\r\n"); },
      [](IEventLog& l) { l.LogText("x.cpp", 6, kLogInfo, 0, "%s", "ends in a lone LF\n"); },
      [](IEventLog& l) { l.LogText("x.cpp", 7, kLogError, 0, "%s", "\r\n!end\r\n"); },
      [&](IEventLog& l) { l.LogText("x.cpp", 8, kLogInfo, 0, "%s", longArg.c_str()); },
      [](IEventLog& l) { l.Log("x.cpp", 9, kLogInfo, 0, 1); },  // no text for the number: no line
  };
  for (const auto& call : calls) {
    call(app);
    call(fake);
  }
  std::string file = dir.Get("net/net.log").substr(header);
  ASSERT_FALSE(file.empty());
  // The fake's text begins with the line end that closes the file's header.
  EXPECT_EQ(fake.Text(), "\n" + file);
  EXPECT_EQ(fake.lines.size(), 11u);
  EXPECT_TRUE(fake.Has("\nDBG d (x #3)\r\n"));

  char fromApp[256], fromFake[256];
  EXPECT_EQ(app.FormatMessageText(fromApp, 12106, "Foo"), fake.FormatMessageText(fromFake, 12106, "Foo"));
  EXPECT_STREQ(fromApp, fromFake);
  EXPECT_EQ(fake.FormatMessageText(fromFake, 1), 0);
  EXPECT_STREQ(fromFake, "");
}

// The settings lines the protocol tests hand the fake read as the
// application reads them from its settings file: the first of a key, keys
// in any case, blanks around key and value, flags, numbers and the socket
// logging list; and the users with their accounts in the order and with
// the passwords start-up gives (a password stored in plain text is used
// as it is), each account signing in as its user's file says where it
// says so (a key written empty counts; the token command and its shell
// flag only together) and as the service says elsewhere.
TEST(FakeSettings, ReadsTheLinesAsTheApplicationDoes) {
  const std::string lines =
      "Pop Socket=2110\r\nDelete Mail=NO\r\ndelete mail=YES\r\n  Pop3 TLS =  Implicit  \r\n"
      "Socket Logging=smtptx,Pop3\r\nPop3 Pipelining=1\nDelete Old Mail=3\r\nNo Value=\r\n"
      "Pop3 Auth=XOAUTH2\r\nPop3 Token Command=svc-token\r\nPop3 Token Shell=YES\r\n";
  const std::string bobSignIn = "Pop3 Auth= oauthbearer \r\nPop3 Token Command=bob-token --quiet\r\n";
  const std::string carolSignIn = "Pop3 Auth=\r\nPop3 Token Command=\r\nPop3 Token Shell=1\r\n";
  const std::string aliceSignIn = "Pop3 Token Shell=NO\r\n";
  ScratchDir dir;
  dir.Put("HOLLIBAR.INI", "[Main]\r\nMessage Path=" + (dir / "") + "\r\n[service net]\r\n" + lines);
  dir.MakeDir("net");
  dir.Put("bob.usr", "");
  dir.Put("bob.ini", "[service net]\r\nPop Account=robert\r\nPop Password=pw-robert\r\n" + bobSignIn);
  dir.Put("alice.usr", "");
  dir.Put("alice.ini", "[service net]\r\nPop Account=alice\r\nPop Password=pw-alice\r\n" + aliceSignIn);
  dir.Put("carol.usr", "");
  dir.Put("carol.ini", "[service net]\r\nPop Account=carol\r\n" + carolSignIn);
  CInternetApp app;
  app.Configure("net /ini=" + (dir / "HOLLIBAR.INI"), dir / "skylark");
  app.LoadUserFiles();
  sktest::FakeSettings fake;
  fake.Read(lines)
      .AddPop3User("alice", "alice", "pw-alice", aliceSignIn)
      .AddPop3User("bob", "robert", "pw-robert", bobSignIn)
      .AddPop3User("carol", "carol", "", carolSignIn);
  for (const char* key : {"Pop Socket", "Delete Mail", "DELETE MAIL", "Pop3 TLS", "Socket Logging",
                          "Pop3 Pipelining", "Delete Old Mail", "No Value", "Absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(fake.GetServiceString(key, "def"), app.GetServiceString(key, "def"));
    EXPECT_EQ(fake.GetServiceInt(key, -7), app.GetServiceInt(key, -7));
    for (bool def : {false, true}) EXPECT_EQ(fake.GetServiceBool(key, def), app.GetServiceBool(key, def));
  }
  EXPECT_EQ(fake.SocketLogging(), app.SocketLogging());
  EXPECT_EQ(fake.Pop3Users(), app.Pop3Users());
  EXPECT_EQ(fake.Pop3Accounts(), app.Pop3Accounts());
  EXPECT_EQ(fake.Pop3Passwords(), app.Pop3Passwords());
  // Past the last account: the service's.
  for (size_t account = 0; account <= 3; ++account)
    for (const char* key : {"Pop3 Auth", "Pop3 Token Command", "Pop3 Token Shell", "Delete Mail", "Absent"}) {
      SCOPED_TRACE(std::to_string(account) + " " + key);
      EXPECT_EQ(fake.Pop3AccountString(account, key, "def"), app.Pop3AccountString(account, key, "def"));
    }
  EXPECT_EQ(app.Pop3AccountString(1, "Pop3 Auth", ""), "oauthbearer");
  EXPECT_EQ(app.Pop3AccountString(1, "Pop3 Token Shell", ""), "NO");
  EXPECT_EQ(app.Pop3AccountString(2, "Pop3 Token Shell", ""), "1");
  EXPECT_EQ(app.Pop3AccountString(2, "Pop3 Auth", "def"), "");
  EXPECT_EQ(app.Pop3AccountString(0, "Pop3 Token Shell", ""), "YES");
  EXPECT_EQ(fake.LocalHostName(), app.LocalHostName());
  // A counter hands out the same numbers, from what the section holds or
  // the default (what each writes back is its own affair: the application
  // keeps a block ahead).
  fake.Read("Next Memo=41\r\n");
  ASSERT_TRUE(app.WriteServiceString("Next Memo", "41"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake.TakeCounter("Next Memo", 7), app.TakeCounter("Next Memo", 7));
    EXPECT_EQ(fake.TakeCounter("Fresh Counter", 7), app.TakeCounter("Fresh Counter", 7));
  }
}

// The same names as the application's temporary files, from the same
// start: in order, past a name already taken (a link counts), and the first
// name tried when the folder is not there.
TEST(FakeTempFiles, NamesFilesAsTheApplicationDoes) {
  ScratchDir dir;
  dir.MakeDir("spool");
  dir.MakeDir("fake");
  dir.Put("HOLLIBAR.INI", "[service net]\r\nSpool Path=" + (dir / "spool/") + "\r\nNext Temp File=0\r\n");
  CInternetApp app;
  app.Configure("net /ini=" + (dir / "HOLLIBAR.INI"), dir / "skylark");
  sktest::FakeTempFiles fake(dir / "fake/");
  auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  std::string a, f;
  ASSERT_TRUE(app.CreateTempFile("pop3", a));
  ASSERT_TRUE(fake.CreateTempFile("pop3", f));
  EXPECT_EQ(base(a), base(f));
  EXPECT_EQ(f, dir / "fake/" + base(a));
  const std::string taken = base(a).substr(0, 4) + "0002.dat";
  ASSERT_EQ(::symlink("elsewhere", (dir / "spool/" + taken).c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (dir / "fake/" + taken).c_str()), 0);
  ASSERT_TRUE(app.CreateTempFile("pop3", a));
  ASSERT_TRUE(fake.CreateTempFile("pop3", f));
  EXPECT_EQ(base(a), base(f));
  EXPECT_NE(base(f), taken);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fake.made.size(), 2u);

  CInternetApp none;
  dir.Put("NONE.INI", "[service net]\r\nSpool Path=" + (dir / "missing/") + "\r\nNext Temp File=0\r\n");
  none.Configure("net /ini=" + (dir / "NONE.INI"), dir / "skylark");
  sktest::FakeTempFiles missing(dir / "missing/");
  errno = 0;
  EXPECT_FALSE(none.CreateTempFile("pop3", a));
  const int appErrno = errno;
  errno = 0;
  EXPECT_FALSE(missing.CreateTempFile("pop3", f));
  EXPECT_EQ(errno, appErrno);
  EXPECT_EQ(f, a);
}

}  // namespace

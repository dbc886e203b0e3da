// The stored grant: what a save leaves on disk, and the files and folders a
// load or save must refuse.
#include "oauth/grantstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "oauth_fixture.h"

namespace {

using oauth::Grant;
using oauth::GrantStore;
using Load = GrantStore::LoadResult;

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OAuthGrantStore, SavesOwnerOnlyAndLoadsBack) {
  oauthtest::ScratchFolder dir;
  GrantStore store(dir.Path(), "net", "alice@example.com");
  EXPECT_EQ(store.Path(), dir.Path() + "oauth/net,alice@example.com.grant");
  Grant g;
  std::string why;
  // Nothing saved yet is kMissing, which callers can tell apart from kFailed, the result for
  // something present but unusable.
  EXPECT_EQ(store.Load(&g, &why), Load::kMissing);

  ::umask(022);
  // Under the umask set above, default creation modes would give 0755 and 0644. The checks below
  // therefore hold only if the store itself asks for owner-only modes.
  ASSERT_TRUE(store.Save({"RT1", "AT1", 1700000000}, &why)) << why;
  EXPECT_EQ(ModeOf(dir.Path() + "oauth"), 0700u);
  EXPECT_EQ(ModeOf(store.Path()), 0600u);
  ASSERT_EQ(store.Load(&g, &why), Load::kLoaded) << why;
  EXPECT_EQ(g.refreshToken, "RT1");
  EXPECT_EQ(g.accessToken, "AT1");
  EXPECT_EQ(g.expiresAt, 1700000000);

  // A second save replaces the first whole and leaves no temporary file.
  ASSERT_TRUE(store.Save({"RT2", "", 0}, &why)) << why;
  // The same Grant is loaded into again, so the empty access token checked below also shows that
  // AT1 does not linger from the first load.
  ASSERT_EQ(store.Load(&g, &why), Load::kLoaded);
  EXPECT_EQ(g.refreshToken, "RT2");
  EXPECT_EQ(g.accessToken, "");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "oauth")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(OAuthGrantStore, AFolderOthersCanReadIsNarrowed) {
  oauthtest::ScratchFolder dir;
  // The mode given to mkdir is cut by the umask, so the chmod that follows makes it 0755 whatever
  // the umask is.
  ASSERT_EQ(::mkdir((dir.Path() + "oauth").c_str(), 0755), 0);
  ::chmod((dir.Path() + "oauth").c_str(), 0755);
  std::string why;
  ASSERT_TRUE(GrantStore(dir.Path(), "net", "a").Save({"RT", "", 0}, &why)) << why;
  EXPECT_EQ(ModeOf(dir.Path() + "oauth"), 0700u);
}

TEST(OAuthGrantStore, NamesKeepEveryAccountInItsOwnFile) {
  struct Case {
    const char* service;
    const char* account;
    const char* name;
  };
  // A slash, a comma, a blank, a control byte and a leading dot become %XX, while later dots stay.
  // Escaping the comma keeps accounts apart: service "a,b" with account "c" and service "a" with
  // account "b,c" would otherwise both be named a,b,c.grant.
  const Case cases[] = {
      {"net", "../../etc/passwd", "net,%2E.%2F..%2Fetc%2Fpasswd.grant"},
      {"net", ".hidden", "net,%2Ehidden.grant"},
      {"a,b", "c", "a%2Cb,c.grant"},
      {"a", "b,c", "a,b%2Cc.grant"},
      {"net", "user name\n", "net,user%20name%0A.grant"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GrantStore("/x/", c.service, c.account).Path(), std::string("/x/oauth/") + c.name) << c.account;
}

TEST(OAuthGrantStore, RefusesLinksAndFilesWithoutAGrant) {
  struct Case {
    const char* what;
    // Sets up the folder before the load.
    std::function<void(const std::string& dir, const std::string& file)> prepare;
    Load load;
    // Whether a save must work afterwards: a bad file is replaced, but a link in the folder's
    // place makes the save fail too.
    bool saves;
  };
  const std::vector<Case> cases = {
      {"a link in the grant's place",
       [](const std::string& dir, const std::string& file) {
         // The target holds a usable grant, so a load that followed the link would succeed. That
         // makes kFailed proof that the link itself is refused.
         std::ofstream(dir + "elsewhere") << R"({"refresh_token":"RT"})";
         ASSERT_EQ(::mkdir((dir + "oauth").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((dir + "elsewhere").c_str(), file.c_str()), 0);
       },
       Load::kFailed, true},
      {"a link in the folder's place",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir((dir + "real").c_str(), 0700), 0);
         std::ofstream(dir + "real/net,a.grant") << R"({"refresh_token":"RT"})";
         ASSERT_EQ(::symlink((dir + "real").c_str(), (dir + "oauth").c_str()), 0);
       },
       Load::kFailed, false},
      {"a FIFO",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(::mkdir((dir + "oauth").c_str(), 0700), 0);
         // Opening a FIFO for reading normally blocks until a writer comes, so a careless load
         // would hang here instead of failing.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       Load::kFailed, true},
      {"not JSON",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(::mkdir((dir + "oauth").c_str(), 0700), 0);
         std::ofstream(file) << "refresh_token=RT";
       },
       Load::kFailed, true},
      {"no refresh token",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(::mkdir((dir + "oauth").c_str(), 0700), 0);
         std::ofstream(file) << R"({"access_token":"AT"})";
       },
       Load::kFailed, true},
  };
  for (const Case& c : cases) {
    oauthtest::ScratchFolder dir;
    GrantStore store(dir.Path(), "net", "a");
    c.prepare(dir.Path(), store.Path());
    Grant g;
    std::string why;
    EXPECT_EQ(store.Load(&g, &why), c.load) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(g.refreshToken, "") << c.what;
    // Cleared so that a message printed for the save is not the one left by the load.
    why.clear();
    EXPECT_EQ(store.Save({"NEW", "", 0}, &why), c.saves) << c.what << ": " << why;
    if (c.saves) {
      // The save put a file of its own there; whatever stood there before
      // (and what a link pointed to) is left alone.
      struct stat st {};
      // With lstat a link still standing there shows up as a link, and the regular file check
      // fails.
      ASSERT_EQ(::lstat(store.Path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
      ASSERT_EQ(store.Load(&g, &why), Load::kLoaded) << c.what;
      EXPECT_EQ(g.refreshToken, "NEW");
    }
    std::ifstream other(dir.Path() + "elsewhere");
    // Only the first case creates this file. Its unchanged text shows that the save replaced the
    // link and did not write through it.
    if (other) {
      std::string text((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, R"({"refresh_token":"RT"})") << c.what;
    }
  }
}

}  // namespace

namespace {

TEST(OAuthGrantStore, ASaveRemovesTemporaryFilesOfRunsThatAreGone) {
  oauthtest::ScratchFolder dir;
  GrantStore store(dir.Path(), "net", "a");
  std::string why;
  ASSERT_TRUE(store.Save({"RT1", "", 0}, &why)) << why;
  // A writer killed before its rename, one still running (this test's
  // parent), and another account's leftovers.
  const std::string folder = dir.Path() + "oauth/";
  // The digits after .new are the writer's process id. This one is above the highest id Linux
  // hands out, so no running process can have it.
  const std::string gone = folder + "net,a.grant.new999999999";
  // The parent process exists while the test runs, so its file counts as a save still in progress.
  const std::string alive = folder + "net,a.grant.new" + std::to_string(::getppid());
  const std::string other = folder + "net,b.grant.new999999999";
  for (const std::string& f : {gone, alive, other}) std::ofstream(f) << R"({"refresh_token":"RT0"})";
  ASSERT_TRUE(store.Save({"RT2", "", 0}, &why)) << why;
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(alive));
  // A save cleans up only after its own account, even when the other writer is gone as well.
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace

// Posting: the composed header lines, the wire form of a whole post (header,
// file in pieces, terminator) against a scripted server, and what success
// and the refusals leave behind: success log, file, counters, log lines.
#include "news/nntppost.h"
#include "base/msgid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"

namespace {

using newstest::Exists;
using newstest::NewsTest;
using newstest::ReadFile;
using sktest::ScriptedPeer;

TEST(PostHeaderLines, EightLinesOrNineWithAnOrganization) {
  nntp::PostHeaderValues v;
  v.date = "Sun, 25 Aug 1996 10:28:37 -0500";
  v.newsgroups = "comp.lang.c,alt.test";
  v.idNumber = 5;
  v.idTick = 1234567;
  v.host = "pc1";
  v.subject = "";
  const std::vector<std::string> eight = {
      "Date: Sun, 25 Aug 1996 10:28:37 -0500",
      "Newsgroups: comp.lang.c,alt.test",
      "Mime-Version: 1.0",
      "Content-Type: text/plain; charset=iso-8859-1",
      "Content-Transfer-Encoding: 8bit",
      nntp::kNewsreaderLine,
      "Message-Id: <QN.00000005.0012d687@pc1>",
      "Subject: ",
  };
  EXPECT_EQ(nntp::PostHeaderLines(v), eight);
  v.organization = "Hollibar Research";
  std::vector<std::string> nine = eight;
  nine.insert(nine.begin() + 6, "Organization: Hollibar Research");
  EXPECT_EQ(nntp::PostHeaderLines(v), nine);
  EXPECT_EQ(std::string(nntp::kNewsreaderLine).rfind("X-Newsreader: Quillon by Hollibar Research Ltd, ", 0), 0u);
}

TEST(PostHeaderLines, DateTextIsEnglishLocalTimeAndTheZoneAsSet) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(MailDateText(840968917, "+0000"), "Sun, 25 Aug 1996 10:28:37 +0000");
  EXPECT_EQ(MailDateText(840968917, "-0500"), "Sun, 25 Aug 1996 10:28:37 -0500");
}

class PostTest : public NewsTest {
 protected:
  // The article part of the wire: what follows "POST" up to the end.
  static std::string ArticleOnWire(const std::string& transcript) {
    size_t from = transcript.find("POST\r\n");
    return from == std::string::npos ? "" : transcript.substr(from + 6);
  }
  // The composed header as sent, with the Date and Message-Id values made
  // comparable.
  static std::string Normalised(std::string wire) {
    wire = std::regex_replace(wire, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "),
                              "Date: <date> ");
    return std::regex_replace(wire, std::regex("<QN\\.([0-9a-f]{8})\\.[0-9a-f]{8}@"), "<QN.$1.<tick>@");
  }
  std::string Host() const { return client_->HostName(); }
};

TEST_F(PostTest, APostSendsTheComposedHeaderAndTheFileInPiecesThenTheEnd) {
  std::string body = "From: me@here\r\n\r\n..dot\r\ncaf\xe9\r\n";
  for (int i = 0; i < 300; ++i) body += "line " + std::to_string(i) + " of a long article\r\n";
  body += "no final line end";
  ASSERT_GT(body.size(), 3u * nntp::kDataBufferSize);
  const std::string file = WriteScratch("article.txt", body);
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").SendLine("340 send article").ExpectUntil(".").SendLine("240 article posted ok");
  Bye(peer);
  Configure(peer, "Organization=Hollibar Research\r\nTimezone=-0500\r\nNext Message Id=41\r\n");
  client_->AddPostCommand("p1", "alt.test", "Hello", file, false, false);
  Run(peer);
  EXPECT_EQ(Normalised(ArticleOnWire(peer.Transcript())),
            "Date: <date> -0500\r\nNewsgroups: alt.test\r\nMime-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n" +
                std::string(nntp::kNewsreaderLine) + "\r\nOrganization: Hollibar Research\r\n"
                "Message-Id: <QN.00000029.<tick>@" + Host() + ">\r\nSubject: Hello\r\n" + body + "\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(Setting("Next Message Id"), "42");
  EXPECT_EQ(SuccessLog(), "p1\r\n");
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(LogHas("\nPost reply 240 article posted ok (nntppost #")) << Log();
  EXPECT_TRUE(window_.Saw("Posting article"));
  EXPECT_TRUE(window_.Saw("Posted OK"));
  EXPECT_TRUE(outcome_.failures.empty());
}

// A large article goes out piece by piece, each read only once the one
// before has been handed on; the bytes arrive unchanged.
TEST_F(PostTest, AMegabyteArticleArrivesWhole) {
  std::string body = "From: me@here\r\n\r\n";
  for (int i = 0; body.size() < 1024 * 1024; ++i) body += "body line " + std::to_string(i) + "\r\n";
  const std::string file = WriteScratch("large.txt", body);
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").SendLine("340 ok").ExpectUntil(".").SendLine("240 ok");
  Bye(peer);
  Configure(peer);
  client_->AddPostCommand("big", "alt.test", "Large", file, false, false);
  Run(peer, 30000);
  std::string wire = ArticleOnWire(peer.Transcript());
  size_t at = wire.find("Subject: Large\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(wire.substr(at + 16), body + "\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(SuccessLog(), "big\r\n");
  EXPECT_TRUE(window_.Saw("Posted OK"));
}

TEST_F(PostTest, AnEmptyFileIsFollowedDirectlyByTheTerminator) {
  const std::string file = WriteScratch("empty.txt", "");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").SendLine("340 go ahead").ExpectUntil(".").SendLine("240 ok");
  Bye(peer);
  Configure(peer, "Delete Temp Files=NO\r\n");
  client_->AddPostCommand("p", "alt.test", "Empty", file, false, false);
  Run(peer);
  std::string wire = ArticleOnWire(peer.Transcript());
  EXPECT_NE(wire.find("\r\nSubject: Empty\r\n\r\n.\r\nQUIT\r\n"), std::string::npos) << wire;
  // Eight composed lines without an Organization.
  EXPECT_EQ(std::count(wire.begin(), wire.end(), '\n'), 8 + 2 + 1);
  EXPECT_EQ(SuccessLog(), "p\r\n");
  EXPECT_TRUE(Exists(file));  // Delete Temp Files=NO
}

TEST_F(PostTest, RefusalsLeaveTheFileAndWriteNoSuccess) {
  const std::string refused = WriteScratch("refused.txt", "Body");
  const std::string rejected = WriteScratch("rejected.txt", "Body");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").SendLine("440 posting not allowed");
  peer.Expect("POST").SendLine("340 ok").ExpectUntil(".").SendLine("441 duplicate article");
  Bye(peer);
  Configure(peer);
  client_->AddPostCommand("a", "alt.refused", "S", refused, false, false);
  client_->AddPostCommand("b", "alt.rejected", "S", rejected, false, false);
  // A file that cannot be read is passed over without a word.
  client_->AddPostCommand("c", "alt.test", "S", dir_ + "missing.txt", false, false);
  Run(peer);
  EXPECT_TRUE(LogHas("ERR Can't post, alt.refused (nntppost #")) << Log();
  EXPECT_TRUE(LogHas("ERR Posting failed, 441 duplicate article (nntppost #")) << Log();
  EXPECT_FALSE(LogHas("missing.txt")) << Log();
  EXPECT_TRUE(Exists(refused));
  EXPECT_TRUE(Exists(rejected));
  EXPECT_EQ(SuccessLog(), "");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  EXPECT_EQ(window_.rows.back(), "All actions complete");
}

// Replies and cancel requests are counted apart, in the order they start.
TEST_F(PostTest, RepliesAndCancelRequestsAreNumberedInTheirOwnCounters) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(WriteScratch("a" + std::to_string(i), "x"));
  ScriptedPeer peer(loop_);
  Greet(peer);
  for (int i = 0; i < 4; ++i) peer.Expect("POST").SendLine("340 ok").ExpectUntil(".").SendLine("240 ok");
  Bye(peer);
  Configure(peer);
  client_->AddPostCommand("r1", "g", "Re: a", files[0], true, false);
  client_->AddPostCommand("c1", "g", "Cancel request", files[1], false, true);
  client_->AddPostCommand("r2", "g", "Re: b", files[2], true, false);
  client_->AddPostCommand("c2", "g", "Cancel request", files[3], false, true);
  Run(peer);
  std::vector<std::string> posting;
  for (const auto& row : window_.rows)
    if (row.rfind("Posting", 0) == 0) posting.push_back(row);
  EXPECT_EQ(posting, (std::vector<std::string>{"Posting reply 1", "Posting cancel request 1", "Posting reply 2",
                                               "Posting cancel request 2"}));
  EXPECT_EQ(SuccessLog(), "r1\r\nc1\r\nr2\r\nc2\r\n");
}

// The cancel file ends without "." of its own: the server sees one
// terminator, and the command after the cancel gets its own reply.
TEST_F(PostTest, ACancelArticleHasOneTerminatorAndTheSessionGoesOn) {
  const std::string cancel = WriteScratch(
      "can0001.dat",
      "Sender: me@here\r\nFrom: me@here\r\nReply-To: me@here\r\nControl: cancel <a@b>\r\n\r\nMessage cancelled by author");
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").SendLine("340 ok").ExpectUntil(".").SendLine("240 cancelled");
  peer.Expect("LIST").SendLine("215 list").SendLine(".");
  Bye(peer);
  Configure(peer);
  client_->AddPostCommand("c", "alt.test", "Cancel request", cancel, false, true);
  client_->AddGroupListCommand("l", dir_ + "groups.lst");
  Run(peer);
  EXPECT_NE(peer.Transcript().find("Message cancelled by author\r\n.\r\nLIST\r\n"), std::string::npos)
      << peer.Transcript();
  EXPECT_EQ(SuccessLog(), "c\r\nl\r\n");
}


// The fd the session reads the article from, found by the file's path.
int OpenFdOf(const std::string& path) {
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

// The article file fails to read part way: its first piece goes out, the
// next read fails. The article must not be ended, so the server never takes
// a cut article; the file stays for a later run, nothing counts as posted,
// and the run counts a failure.
TEST_F(PostTest, AFileThatCannotBeReadToTheEndIsNotPosted) {
  std::string body = "From: me@here\r\n\r\n";
  while (body.size() < 3000) body += "a line of the body\r\n";
  const std::string file = WriteScratch("cut.txt", body);
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeFds), 0);
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("POST").Call([&] {
    // In place of the file: a pipe that holds the first 3000 bytes and
    // then would block, so that the second read fails.
    int fd = OpenFdOf(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(pipeFds[1], body.data(), 3000), 3000);
    ASSERT_EQ(::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::dup2(pipeFds[0], fd), fd);
  });
  peer.SendLine("340 send article").Silence();
  Configure(peer);
  client_->AddPostCommand("p1", "alt.test", "Cut", file, false, false);
  client_->AddPostCommand("p2", "alt.test", "Never", WriteScratch("next.txt", "x"), false, false);
  Run(peer);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_TRUE(loop_.RunUntil([&] { return peer.PeerClosed(); }, 5000));
  // What went out before the connection was dropped is a beginning of the
  // article and never its end; the next post was not begun.
  const std::string wire = ArticleOnWire(peer.Transcript());
  size_t at = wire.find("Subject: Cut\r\n");
  if (at != std::string::npos) {
    EXPECT_EQ(body.compare(0, wire.size() - at - 14, wire, at + 14), 0) << wire;
  }
  EXPECT_EQ(peer.Transcript().find("\r\n.\r\n"), std::string::npos) << wire;
  EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos);
  EXPECT_EQ(peer.Lines().size() > 0 ? peer.Lines()[0] : "", "POST");
  EXPECT_EQ(peer.Transcript().find("POST", 1), std::string::npos);
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_EQ(SuccessLog(), "");
  EXPECT_TRUE(LogHas("ERR Error reading " + file + " (nntppost #")) << Log();
  EXPECT_FALSE(LogHas("Post reply")) << Log();
  EXPECT_TRUE(window_.Saw("!Err - can't read article"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

}  // namespace

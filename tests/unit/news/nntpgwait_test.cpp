// The collection of waiting articles: the forum-line reader, the Newsgroups
// rewrite and the count lines as pure pieces; then whole runs against a
// scripted server that answers exactly the pipelined requests the collector
// must send (HEAD 50 deep, BODY as soon as the headers are judged), checking
// the batch byte for byte, the forum file, the log and the success log.
#include "news/nntpgwait.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"

namespace {

using newstest::Exists;
using newstest::NewsTest;
using newstest::ReadFile;
using sktest::ScriptedPeer;

TEST(ForumLine, NamesNumbersAndLineEnds) {
  struct Case {
    std::string text;
    nntp::ForumLine::Kind kind;
    std::string group;
    long number;
    size_t numberOffset;
    size_t textEnd;
  };
  const std::vector<Case> cases = {
      {"comp.lang.c 0000000120\r\nnext 0000000001\r\n", nntp::ForumLine::kGroup, "comp.lang.c", 120, 12, 22},
      {"\r\n* alt.test 0000000007 any text here\r\n", nntp::ForumLine::kGroup, "alt.test", 7, 13, 37},
      {"a.b 0000000000", nntp::ForumLine::kGroup, "a.b", 0, 4, 14},
      {"\r\n\r\n  12 \r\n", nntp::ForumLine::kNoGroup, "", 0, 0, 0},
      {"nospace\r\nnext 0000000001\r\n", nntp::ForumLine::kMalformed, "", 0, 0, 0},
      {"a.b 000000001\r\n", nntp::ForumLine::kMalformed, "", 0, 0, 0},
      {"a.b x000000001\r\n", nntp::ForumLine::kMalformed, "", 0, 0, 0},
      {"a.b 00000", nntp::ForumLine::kMalformed, "", 0, 0, 0},
      // First and tenth places are digits, but the line ends between them:
      // writing the number back would overwrite the line end and the next
      // line.
      {"a.b 0\r\n00000009 next\r\n", nntp::ForumLine::kMalformed, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    nntp::ForumLine line = nntp::ParseForumLine(c.text);
    EXPECT_EQ(line.kind, c.kind) << c.text;
    if (c.kind != nntp::ForumLine::kGroup) continue;
    EXPECT_EQ(line.group, c.group) << c.text;
    EXPECT_EQ(line.number, c.number) << c.text;
    EXPECT_EQ(line.numberOffset, c.numberOffset) << c.text;
    EXPECT_EQ(line.textEnd, c.textEnd) << c.text;
  }
}

TEST(NewsgroupsRewrite, CollectedGroupFirstOthersInOrder) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"b", "a,b,c", "b,a,c"},
      {"a", "a,b,c", "a,b,c"},
      {"c", "a,b,c", "c,a,b"},
      {"b", "b", "b"},
      {"x", "a,b", "x,a,b"},
      // A group that only contains the collected one's name is another group.
      {"comp.lang.c", "comp.lang.c++,comp.lang.c", "comp.lang.c,comp.lang.c++"},
      {"comp.lang.c", "comp.lang.c++", "comp.lang.c,comp.lang.c++"},
      {"lang.c", "comp.lang.c,lang.c", "lang.c,comp.lang.c"},
      {"b", "a, b ,c", "b,a,c"},
  };
  for (const auto& [group, value, result] : cases)
    EXPECT_EQ(nntp::RewriteNewsgroups(group, value), result) << group << " in " << value;
}

TEST(RnewsCountLines, WholeArticlesArePaddedHeadersAreNot) {
  EXPECT_EQ(nntp::RnewsWholeCountLine(1234), "#! rnews 1234     \r\n");
  EXPECT_EQ(nntp::RnewsWholeCountLine(0), "#! rnews 0        \r\n");
  EXPECT_EQ(nntp::RnewsWholeCountLine(0).size(), 20u);
  EXPECT_EQ(nntp::RnewsHeaderCountLine(310), "#! rnews 310\r\n");
  std::string_view id;
  EXPECT_TRUE(nntp::ReplyMessageId("221 7 <a@b> head\r\n", id));
  EXPECT_EQ(id, "a@b");
  EXPECT_FALSE(nntp::ReplyMessageId("221 7 <a@b head\r\n", id));
  EXPECT_FALSE(nntp::ReplyMessageId("221 7 head\r\n", id));
}

// ---------------------------------------------------------------------------
// Scripted runs

// An article as the server keeps it: header and body lines without line
// ends (the body's dots already doubled as the server sends them).
struct Article {
  long number = 0;
  bool exists = true;
  std::vector<std::string> head;
  std::vector<std::string> body;
  // What the collector is expected to do with it.
  enum Fate { kWhole, kHeaders, kNothing } fate = kWhole;
  std::string id;
};

Article MakeArticle(long n, const std::string& newsgroups, Article::Fate fate, const std::string& subject = "",
                    int bodyLines = 3) {
  Article a;
  a.number = n;
  a.fate = fate;
  a.id = "art" + std::to_string(n) + "@test";
  a.head = {"Path: news.test!not-for-mail", "From: poster@example.test",
            "Newsgroups: " + newsgroups, "Subject: " + (subject.empty() ? "article " + std::to_string(n) : subject),
            "Message-ID: <" + a.id + ">", "Lines: " + std::to_string(bodyLines)};
  for (int i = 0; i < bodyLines; ++i) a.body.push_back("line " + std::to_string(i) + " of " + std::to_string(n));
  return a;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string Lf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The server's side of one group: GROUP, then answers to the requests in
// the order a correct collector sends them. That order follows from the
// rules alone: 50 HEADs first; each judged article whose body is wanted
// asks BODY at once and goes to the back of the queue; each finished one
// lets one more HEAD go out.
void PlayGroup(ScriptedPeer& peer, const std::string& group, long first, long last,
               const std::vector<Article>& articles, bool expectGroup = true) {
  if (expectGroup) peer.Expect("GROUP " + group);
  peer.SendLine("211 " + std::to_string(last - first + 1) + " " + std::to_string(first) + " " +
                std::to_string(last) + " " + group);
  auto headReply = [](const Article& a) {
    if (!a.exists) return std::string("423 no such article number in this group\r\n");
    return "221 " + std::to_string(a.number) + " <" + a.id + "> head\r\n" + Crlf(a.head) + ".\r\n";
  };
  auto bodyReply = [](const Article& a) {
    return "222 " + std::to_string(a.number) + " <" + a.id + "> body\r\n" + Crlf(a.body) + ".\r\n";
  };
  // The server answers each request once it has it, in order.
  std::deque<std::pair<size_t, bool>> queue;
  size_t next = 0;
  auto topUp = [&] {
    while (queue.size() < 50 && next < articles.size()) {
      peer.Expect("HEAD " + std::to_string(articles[next].number));
      queue.push_back({next++, false});
    }
  };
  topUp();
  while (!queue.empty()) {
    auto [i, body] = queue.front();
    queue.pop_front();
    const Article& a = articles[i];
    peer.Send(body ? bodyReply(a) : headReply(a));
    if (!body && a.exists && a.fate == Article::kWhole) {
      peer.Expect("BODY " + std::to_string(a.number));
      queue.push_back({i, true});
      continue;
    }
    topUp();
  }
}

// The batch a correct collector writes for these articles, in number order.
std::string ExpectedBatch(const std::vector<Article>& articles) {
  std::string out;
  for (const Article& a : articles) {
    if (!a.exists || a.fate == Article::kNothing) continue;
    std::string head = Lf(a.head);
    if (a.fate == Article::kHeaders) {
      out += "#! rnews " + std::to_string(head.size()) + "\r\n" + head;
    } else {
      std::string text = head + "\n" + Lf(a.body);
      out += nntp::RnewsWholeCountLine(static_cast<long>(text.size())) + text;
    }
  }
  return out;
}

class WaitingTest : public NewsTest {
 protected:
  void Setup(ScriptedPeer& peer, const std::string& forum, const std::string& extra = "") {
    forumPath_ = WriteScratch("forum.txt", forum);
    Configure(peer, "Forum File=" + forumPath_ + "\r\n" + extra);
  }
  std::string Forum() const { return ReadFile(forumPath_); }
  // The batches handed to the importer, in order.
  std::vector<std::string> Batches() const {
    std::vector<std::string> files;
    for (const auto& q : queue_.records) {
      files.push_back(q.file);
      EXPECT_EQ(q.service + " " + q.user + " " + std::to_string(q.type), "net newsuser 64");
    }
    return files;
  }
  std::string forumPath_;
};

std::vector<Article> Range(long from, long to, const std::string& group, Article::Fate fate) {
  std::vector<Article> out;
  for (long n = from; n <= to; ++n) out.push_back(MakeArticle(n, group, fate));
  return out;
}

// Which articles are asked for, and what the forum file says afterwards.
TEST_F(WaitingTest, RangesFollowTheStoredNumberTheLimitAndTheServer) {
  struct Case {
    long stored, first, last;
    int limit;
    long from, to;  // asked for; from > to: nothing
    long after;     // stored number afterwards
  };
  const std::vector<Case> cases = {
      {0, 1, 120, 50, 71, 120, 120},   // never collected: the newest 50
      {0, 1, 30, 50, 1, 30, 30},       // fewer than the limit
      {0, 1, 120, 100, 21, 120, 120},  // more than 50 in flight: topped up
      {100, 1, 120, 50, 101, 120, 120},
      {5, 50, 60, 50, 50, 60, 60},     // expired below the stored number
      {130, 1, 120, 50, 1, 0, 120},    // beyond the server's last: lowered
      {120, 1, 120, 50, 1, 0, 120},
      {0, 1, 0, 50, 1, 0, 0},          // an empty group, as INN shows one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored " + std::to_string(c.stored) + " first " + std::to_string(c.first) + " last " +
                 std::to_string(c.last));
    ScriptedPeer peer(loop_);
    Greet(peer);
    std::vector<Article> articles = c.from <= c.to ? Range(c.from, c.to, "comp.lang.c", Article::kHeaders)
                                                   : std::vector<Article>{};
    PlayGroup(peer, "comp.lang.c", c.first, c.last, articles);
    Bye(peer);
    char stored[16];
    std::snprintf(stored, sizeof stored, "%010ld", c.stored);
    Setup(peer, std::string("comp.lang.c ") + stored + " kept text\r\n",
          "New Message Limit=" + std::to_string(c.limit) + "\r\n");
    client_->RegisterGroupMode("g1", "comp.lang.c", 'h');
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    char after[16];
    std::snprintf(after, sizeof after, "%010ld", c.after);
    EXPECT_EQ(Forum(), std::string("comp.lang.c ") + after + " kept text\r\n");
    std::vector<std::string> batches = Batches();
    if (articles.empty()) {
      // Made and deleted: nothing for the importer.
      EXPECT_TRUE(batches.empty());
      EXPECT_FALSE(Exists(client_->NewsScratchpadName()));
    } else {
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_EQ(ReadFile(batches[0]), ExpectedBatch(articles));
    }
    EXPECT_EQ(SuccessLog(), "tw\r\ng1\r\n");
  }
}

// Whole articles: the count covers exactly the text after the count line;
// dots stay doubled; line ends are LF, also where a long line's CR LF was
// split between two reads; a long header line is judged and stored whole.
TEST_F(WaitingTest, WholeArticlesByteForByte) {
  std::vector<Article> articles = Range(1, 3, "a.b", Article::kWhole);
  articles[0].body = {"..starts with a dot", "", std::string(1020, 'x'), std::string(2500, 'y'), "end"};
  articles[1].head.push_back("References: " + std::string(1500, 'r'));
  articles[2].body = {};
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "a.b", 1, 3, articles);
  Bye(peer);
  Setup(peer, "a.b 0000000000\r\n");
  client_->RegisterGroupMode("g", "a.b", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::string batch = ReadFile(batches[0]);
  EXPECT_EQ(batch, ExpectedBatch(articles));
  EXPECT_NE(batch.find("\n..starts with a dot\n\n" + std::string(1020, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(batch.find('\r', 20), batch.find("#! rnews", 20) + 18);
  EXPECT_EQ(Forum(), "a.b 0000000003\r\n");
  EXPECT_TRUE(LogHas("Selecting a.b"));
}

// Groups without a mode, or with one other than h and f, cost no traffic;
// a group the server does not have keeps its number; the next line goes on.
TEST_F(WaitingTest, GroupsWithoutModeAndUnknownGroupsAreSkipped) {
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP gone.group").SendLine("411 no such group");
  std::vector<Article> articles = Range(1, 2, "c.d", Article::kWhole);
  PlayGroup(peer, "c.d", 1, 2, articles);
  Bye(peer);
  const std::string forum =
      "no.mode 0000000003\r\n"
      "\r\n"
      "other.mode 0000000004 text\r\n"
      "gone.group 0000000005\r\n"
      "c.d 0000000000\r\n";
  Setup(peer, forum);
  client_->RegisterGroupMode("t1", "other.mode", 'z');
  client_->RegisterGroupMode("t2", "gone.group", 'f');
  client_->RegisterGroupMode("t3", "c.d", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::string expected = forum;
  expected.replace(expected.find("c.d 0000000000") + 4, 10, "0000000002");
  EXPECT_EQ(Forum(), expected);
  EXPECT_TRUE(LogHas("Can't get waiting messages from gone.group, 411 no such group"));
  EXPECT_TRUE(window_.Saw("gone.group, 411 no such group"));
  EXPECT_TRUE(window_.Saw("c.d, hdrs 2 full 2"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch(articles));
  EXPECT_EQ(SuccessLog(), "tw\r\nt1\r\nt2\r\nt3\r\n");
}

// An article cross-posted to two collected groups is stored once, under
// the first; each group's batch has the Newsgroups header rewritten with
// its own group first.
TEST_F(WaitingTest, CrossPostsAreTakenOnceAndNewsgroupsPutTheGroupFirst) {
  Article shared = MakeArticle(1, "x.one,x.two,x.three", Article::kWhole);
  std::vector<Article> one = {shared, MakeArticle(2, "x.one", Article::kWhole)};
  one[0].head[2] = "Newsgroups: x.one,x.two,x.three";
  Article inTwo = shared;
  inTwo.number = 7;
  inTwo.fate = Article::kNothing;
  std::vector<Article> two = {inTwo, MakeArticle(8, "x.two,x.one", Article::kWhole)};
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "x.one", 1, 2, one);
  PlayGroup(peer, "x.two", 7, 8, two);
  Bye(peer);
  Setup(peer, "x.one 0000000000\r\nx.two 0000000000\r\n");
  client_->RegisterGroupMode("a", "x.one", 'f');
  client_->RegisterGroupMode("b", "x.two", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(ReadFile(batches[0]), ExpectedBatch(one));
  // As stored: the collected group first, then the others in their order.
  two[1].head[2] = "Newsgroups: x.two,x.one";
  EXPECT_EQ(ReadFile(batches[1]), ExpectedBatch(two));
  EXPECT_TRUE(LogHas("Filtered article <art1@test>"));
  EXPECT_EQ(Forum(), "x.one 0000000002\r\nx.two 0000000008\r\n");
}

TEST_F(WaitingTest, NewsgroupsRewrittenInTheBatch) {
  std::vector<Article> articles = {MakeArticle(1, "a,b,c", Article::kHeaders),
                                   MakeArticle(2, "comp.lang.c++,comp.lang.c", Article::kHeaders)};
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "b", 1, 1, {articles[0]});
  PlayGroup(peer, "comp.lang.c", 2, 2, {articles[1]});
  Bye(peer);
  Setup(peer, "b 0000000000\r\ncomp.lang.c 0000000000\r\n");
  client_->RegisterGroupMode("t", "b", 'h');
  client_->RegisterGroupMode("t", "comp.lang.c", 'h');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(ReadFile(batches[0]).find("\nNewsgroups: b,a,c\n"), std::string::npos);
  EXPECT_NE(ReadFile(batches[1]).find("\nNewsgroups: comp.lang.c,comp.lang.c++\n"), std::string::npos);
}

// Killfile verdicts in a headers-only group: KILL drops, KEEP fetches the
// whole article, HEADER and no decision keep the headers. Articles that
// finish before an earlier article's body still land in number order, and
// an article the server no longer has is passed over.
TEST_F(WaitingTest, KillfileVerdictsAndNumberOrder) {
  std::vector<Article> articles = {
      MakeArticle(10, "k.g", Article::kWhole, "keep this one"),
      MakeArticle(11, "k.g", Article::kNothing, "buy SPAM now"),
      MakeArticle(12, "k.g", Article::kHeaders, "hdr only"),
      MakeArticle(13, "k.g", Article::kHeaders, "plain"),
      MakeArticle(14, "k.g", Article::kWhole, "Keep that too"),
      MakeArticle(15, "k.g", Article::kHeaders, "gone"),
  };
  articles[5].exists = false;
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "k.g", 10, 15, articles);
  Bye(peer);
  const std::string kill = WriteScratch("kill.ini",
                                        "[Group1]\r\nGroupPattern=k.*\r\nAction=KILL\r\nPattern1=spam\r\n"
                                        "[Group2]\r\nGroupPattern=k.*\r\nAction=KEEP\r\nPattern1=keep\r\n"
                                        "[Group3]\r\nGroupPattern=k.*\r\nAction=HEADER\r\nPattern1=hdr\r\n"
                                        "[spam]\r\nFilter1=Subject: *spam*\r\n"
                                        "[keep]\r\nFilter1=Subject: keep*\r\n"
                                        "[hdr]\r\nFilter1=Subject: hdr*\r\n");
  Setup(peer, "k.g 0000000009\r\n", "Nntp Killfile=" + kill + "\r\n");
  client_->RegisterGroupMode("t", "k.g", 'h');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(ReadFile(batches[0]), ExpectedBatch(articles));
  EXPECT_EQ(Forum(), "k.g 0000000015\r\n");
}

// The connection drops in the middle of a body: the batch keeps the
// articles before it and goes to the importer; the forum file counts
// exactly those, so the next run starts with the article that was cut.
TEST_F(WaitingTest, ADropKeepsCommittedArticlesAndTheirNumber) {
  std::vector<Article> articles = Range(1, 4, "d.g", Article::kWhole);
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP d.g").SendLine("211 4 1 4 d.g");
  for (int n = 1; n <= 4; ++n) peer.Expect("HEAD " + std::to_string(n));
  for (int n = 1; n <= 4; ++n) {
    const Article& a = articles[static_cast<size_t>(n - 1)];
    peer.Send("221 " + std::to_string(n) + " <" + a.id + "> head\r\n" + Crlf(a.head) + ".\r\n");
  }
  for (int n = 1; n <= 4; ++n) peer.Expect("BODY " + std::to_string(n));
  for (int n = 1; n <= 2; ++n) {
    const Article& a = articles[static_cast<size_t>(n - 1)];
    peer.Send("222 " + std::to_string(n) + " <" + a.id + "> body\r\n" + Crlf(a.body) + ".\r\n");
  }
  peer.Send("222 3 <art3@test> body\r\nline 0 of 3\r\n").Drop();
  Setup(peer, "d.g 0000000000\r\n");
  client_->RegisterGroupMode("t", "d.g", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(ReadFile(batches[0]), ExpectedBatch({articles[0], articles[1]}));
  EXPECT_EQ(Forum(), "d.g 0000000002\r\n");
}

// A forum line that cannot be read is logged and passed over, also when it
// is longer than a read; the groups after it are still collected.
TEST_F(WaitingTest, ForumLinesThatCannotBeReadAreSkipped) {
  std::vector<Article> articles = Range(1, 2, "a.b", Article::kWhole);
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "a.b", 1, 2, articles);
  Bye(peer);
  const std::string longLine = "long." + std::string(400, 'x') + " 0000000001";
  const std::string forum = "broken-line-without-number\r\n" + longLine + "\r\na.b 0000000000\r\nshort 12\r\n";
  Setup(peer, forum);
  client_->RegisterGroupMode("g", "a.b", 'f');
  client_->RegisterGroupMode("l", "short", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  EXPECT_TRUE(LogHas("Error processing line broken-line-without-number from " + forumPath_)) << Log();
  EXPECT_TRUE(LogHas("Error processing line long.xxx")) << Log();
  EXPECT_TRUE(LogHas("Error processing line short 12 from " + forumPath_)) << Log();
  std::string expected = forum;
  expected.replace(expected.find("a.b 0000000000") + 4, 10, "0000000002");
  EXPECT_EQ(Forum(), expected);
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch(articles));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

TEST_F(WaitingTest, ForumFileProblemsStopTheCommand) {
  {
    ScriptedPeer peer(loop_);
    Greet(peer);
    Bye(peer);
    Configure(peer, "Forum File=" + dir_ + "missing.txt\r\n");
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    EXPECT_TRUE(LogHas("Can't open " + dir_ + "missing.txt"));
    EXPECT_FALSE(Exists(dir_ + "missing.txt"));
  }
  {
    ScriptedPeer peer(loop_);
    Greet(peer);
    Bye(peer);
    Configure(peer);
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    EXPECT_TRUE(LogHas("No forum file defined in ini file"));
  }
}

// A 211 whose numbers cannot be asked for or written back in ten places:
// that group fails and keeps its number, the next group is collected.
TEST_F(WaitingTest, UnusableGroupNumbersFailTheGroupOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"211 5 -5 -1 g.one", "unusable GROUP reply: 211 5 -5 -1 g.one"},
      {"211 5 10 5 g.one", "unusable GROUP reply"},
      {"211 five one five g.one", "unusable GROUP reply"},
      {"211 5 1 5", "unusable GROUP reply"},
      {"211 5 18446744073709551610 18446744073709551615 g.one", "article numbers past 9999999999 are not collected"},
      {"211 2 9999999999 10000000000 g.one", "article numbers past 9999999999 are not collected"},
  };
  for (const auto& [reply, logged] : cases) {
    SCOPED_TRACE(reply);
    std::vector<Article> articles = Range(1, 2, "g.two", Article::kWhole);
    ScriptedPeer peer(loop_);
    Greet(peer);
    peer.Expect("GROUP g.one").SendLine(reply);
    PlayGroup(peer, "g.two", 1, 2, articles);
    Bye(peer);
    Setup(peer, "g.one 0000000003 kept\r\ng.two 0000000000\r\n");
    client_->RegisterGroupMode("t1", "g.one", 'f');
    client_->RegisterGroupMode("t2", "g.two", 'f');
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    EXPECT_TRUE(LogHas("Can't get waiting messages from g.one, " + logged)) << Log();
    EXPECT_EQ(Forum(), "g.one 0000000003 kept\r\ng.two 0000000002\r\n");
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch(articles));
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  }
}

// Lines that cannot answer what was asked: the server and the collector no
// longer agree on which line answers which request, so nothing more is
// taken from the connection. It closes at once, without QUIT; the forum
// file keeps what had settled before.
TEST_F(WaitingTest, RepliesOutOfStepEndTheConnection) {
  struct Case {
    std::string name;
    long stored;
    std::string reply;     // sent in answer to GROUP g.one
    int heads;             // HEAD requests that go out before the close
    std::string logged;
    long after;            // g.one's number afterwards
  };
  const std::vector<Case> cases = {
      {"211 with a list", 0, "211 3 1 3 g.one\r\n1\r\n2\r\n3\r\n.\r\n", 3, "The reply to HEAD 1 does not answer it", 0},
      {"empty 211 with a list", 0, "211 0 1 0 g.one\r\n.\r\n", 0, "The reply to GROUP g.two does not answer it", 0},
      {"NUL", 3, std::string("211 5 1 5 g.o\0ne\r\n", 18), 0, "The reply to GROUP g.one does not answer it", 3},
      {"not a reply", 3, "hello there\r\n", 0, "The reply to GROUP g.one does not answer it", 3},
      {"other group", 3, "211 5 1 5 g.two\r\n", 0, "The reply to GROUP g.one does not answer it", 3},
      {"no GROUP code", 3, "381 more please\r\n", 0, "The reply to GROUP g.one does not answer it", 3},
      {"wrong article", 3, "211 2 4 5 g.one\r\n221 5 <x@y> head\r\n", 2, "The reply to HEAD 4 does not answer it", 3},
      {"cut reply", 3, "211 5 1 5 g.one " + std::string(1100, 'z') + "\r\n", 0,
       "The reply to GROUP g.one does not answer it", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(loop_);
    Greet(peer);
    peer.Expect("GROUP g.one").Send(c.reply);
    for (int i = 0; i < c.heads; ++i) peer.ExpectAny();
    if (c.logged.find("g.two") != std::string::npos) peer.Expect("GROUP g.two");
    peer.Silence();
    char stored[16];
    std::snprintf(stored, sizeof stored, "%010ld", c.stored);
    Setup(peer, std::string("g.one ") + stored + "\r\ng.two 0000000000\r\n");
    client_->RegisterGroupMode("t1", "g.one", 'h');
    client_->RegisterGroupMode("t2", "g.two", 'h');
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    EXPECT_TRUE(LogHas(c.logged + ", connection closed")) << Log();
    char after[16];
    std::snprintf(after, sizeof after, "%010ld", c.after);
    EXPECT_EQ(Forum(), std::string("g.one ") + after + "\r\ng.two 0000000000\r\n");
    EXPECT_TRUE(Batches().empty());
    EXPECT_EQ(peer.Transcript().find("QUIT"), std::string::npos) << peer.Transcript();
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  }
}

// Articles larger than `Nntp Max Article Size`, by a long header line or a
// long body, are left out: nothing of them in the batch, a line each in the
// log, a failure for the run; the replies are read to their end, so the
// articles after them come as usual.
TEST_F(WaitingTest, ArticlesOverTheLimitAreLeftOut) {
  std::vector<Article> articles = Range(1, 4, "big.g", Article::kWhole);
  articles[0].head.push_back("X-Long: " + std::string(100 * 1024, 'h'));
  articles[0].fate = Article::kNothing;  // never gets as far as its body
  articles[2].body.assign(1500, std::string(60, 'b'));
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "big.g", 1, 4, articles);
  Bye(peer);
  Setup(peer, "big.g 0000000000\r\n", "Nntp Max Article Size=64\r\n");
  client_->RegisterGroupMode("t", "big.g", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  EXPECT_TRUE(LogHas("Article 1 from big.g is larger than 64 KB (Nntp Max Article Size), left out")) << Log();
  EXPECT_TRUE(LogHas("Article 3 from big.g is larger than 64 KB (Nntp Max Article Size), left out")) << Log();
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch({articles[1], articles[3]}));
  EXPECT_EQ(Forum(), "big.g 0000000004\r\n");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// Headers wait in memory for the bodies of the articles before them. Each
// one here is within the limit, but together they would pass twice it: the
// article whose header would take them past is left out, the others come
// whole, and the forum file goes past it.
TEST_F(WaitingTest, HeadersWaitingTogetherStayWithinTwiceTheLimit) {
  std::vector<Article> articles = Range(1, 3, "h.g", Article::kWhole);
  for (Article& a : articles) a.head.push_back("X-Big: " + std::string(50 * 1024, 'h'));
  articles[2].fate = Article::kNothing;  // its body is never asked for
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "h.g", 1, 3, articles);
  Bye(peer);
  Setup(peer, "h.g 0000000000\r\n", "Nntp Max Article Size=64\r\n");
  client_->RegisterGroupMode("t", "h.g", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  EXPECT_TRUE(LogHas("Article 3 from h.g left out: with the headers waiting before it, more than 128 KB")) << Log();
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch({articles[0], articles[1]}));
  EXPECT_EQ(Forum(), "h.g 0000000003\r\n");
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A HEAD or BODY reply that never ends: read on to twice the limit, then
// the connection is closed. What had settled is kept, the endless article
// is passed over in the forum file, and nothing of it stays on disk.
TEST_F(WaitingTest, EndlessArticleRepliesCloseTheConnection) {
  const std::string endless(3 * 64 * 1024, 'e');
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "body" : "header");
    Article one = MakeArticle(1, "e.g", inBody ? Article::kWhole : Article::kHeaders);
    Article two = MakeArticle(2, "e.g", inBody ? Article::kWhole : Article::kHeaders);
    ScriptedPeer peer(loop_);
    Greet(peer);
    peer.Expect("GROUP e.g").SendLine("211 2 1 2 e.g").Expect("HEAD 1").Expect("HEAD 2");
    peer.Send("221 1 <art1@test> head\r\n" + Crlf(one.head) + ".\r\n");
    if (inBody) {
      peer.Expect("BODY 1").Send("221 2 <art2@test> head\r\n" + Crlf(two.head) + ".\r\n").Expect("BODY 2");
      peer.Send("222 1 <art1@test> body\r\n" + Crlf(one.body) + ".\r\n");
      peer.Send("222 2 <art2@test> body\r\n");
    } else {
      peer.Send("221 2 <art2@test> head\r\nX-Endless: ");
    }
    for (int i = 0; i < 4; ++i) peer.Send(endless);
    peer.Silence();
    Setup(peer, "e.g 0000000000\r\n", "Nntp Max Article Size=64\r\n");
    client_->RegisterGroupMode("t", "e.g", inBody ? 'f' : 'h');
    client_->AddGetWaitingCommand("tw");
    Run(peer);
    EXPECT_TRUE(LogHas("Article 2 from e.g is larger than 64 KB (Nntp Max Article Size), left out")) << Log();
    EXPECT_TRUE(LogHas("Article 2 did not end within 128 KB: connection closed")) << Log();
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_EQ(ReadFile(Batches()[0]), ExpectedBatch({one}));
    EXPECT_EQ(Forum(), "e.g 0000000002\r\n");
    EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
  }
}

// The to-do list refuses the batch: the forum file already counts its
// articles, so the batch stays where it is, for the next start to queue.
TEST_F(WaitingTest, ARefusedBatchIsKeptForTheNextStart) {
  std::vector<Article> articles = Range(1, 2, "r.g", Article::kWhole);
  ScriptedPeer peer(loop_);
  Greet(peer);
  PlayGroup(peer, "r.g", 1, 2, articles);
  Bye(peer);
  Setup(peer, "r.g 0000000000\r\n");
  queue_.refuse = true;
  client_->RegisterGroupMode("t", "r.g", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  EXPECT_EQ(Forum(), "r.g 0000000002\r\n");
  EXPECT_EQ(ReadFile(client_->NewsScratchpadName()), ExpectedBatch(articles));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A stray reply left by an earlier command comes before the GROUP reply.
TEST_F(WaitingTest, AStrayErrorBeforeTheGroupReplyIsSkipped) {
  std::vector<Article> articles = Range(5, 5, "s.g", Article::kWhole);
  ScriptedPeer peer(loop_);
  Greet(peer);
  peer.Expect("GROUP s.g").SendLine("502 cancel refused");
  PlayGroup(peer, "s.g", 5, 5, articles, false);
  Bye(peer);
  Setup(peer, "s.g 0000000004\r\n");
  client_->RegisterGroupMode("t", "s.g", 'f');
  client_->AddGetWaitingCommand("tw");
  Run(peer);
  EXPECT_TRUE(LogHas("Cancel request failed, 502 cancel refused"));
  EXPECT_EQ(Forum(), "s.g 0000000005\r\n");
}

}  // namespace

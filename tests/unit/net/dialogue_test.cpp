// The line-dialogue engine: its two reply readers on their own, fed whole
// and in the pieces line requests cut; then a small protocol on it against
// scripted peers on loopback: replies reach it with the state of their
// command, data lines are read apart, secrets stay out of the socket log,
// commands go ahead of their replies within the window and are matched to
// them in order, STARTTLS and the TLS texts, connect retries and a sign-in
// exchange.
#include "net/dialogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/services.h"
#include "platform/eventloop.h"
#include "support/scripted_peer.h"
#include "support/testpki.h"

namespace {

using dialogue::CodeReplyReader;
using dialogue::Reply;
using dialogue::ReplyKind;
using dialogue::ReplyReader;
using dialogue::Secret;
using dialogue::StatusReplyReader;
using Step = ReplyReader::Step;

// Turns a kind into text, so that failed checks and the reply lists TestDialogue records read as
// words instead of numbers.
const char* KindName(ReplyKind k) {
  switch (k) {
    case ReplyKind::Positive: return "Positive";
    case ReplyKind::Intermediate: return "Intermediate";
    case ReplyKind::Negative: return "Negative";
    case ReplyKind::Other: return "Other";
  }
  // Reached only for a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a kind is added without a name here.
  return "?";
}

// ---------------------------------------------------------------------------
// The readers

TEST(DialogueReaders, StatusLinesByTheirFirstCharacters) {
  // Each line is read by two readers and has an expected kind for each. Matching is by prefix and
  // case-sensitive: "+OKAY" is still Positive, while "+ok" and "-ER" are Other. Only a bare "+" or
  // a "+" followed by a space depends on the reader; "+x" is Other for both.
  struct Case {
    std::string line;
    ReplyKind plain, withContinuations;
  } cases[] = {
      {"+OK ready\r\n", ReplyKind::Positive, ReplyKind::Positive},
      {"+OK", ReplyKind::Positive, ReplyKind::Positive},
      {"+OKAY\r\n", ReplyKind::Positive, ReplyKind::Positive},
      {"-ERR no\r\n", ReplyKind::Negative, ReplyKind::Negative},
      {"-ER\r\n", ReplyKind::Other, ReplyKind::Other},
      {"+ok\r\n", ReplyKind::Other, ReplyKind::Other},
      {"-err\r\n", ReplyKind::Other, ReplyKind::Other},
      {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", ReplyKind::Other, ReplyKind::Intermediate},
      {"+\r\n", ReplyKind::Other, ReplyKind::Intermediate},
      {"+", ReplyKind::Other, ReplyKind::Intermediate},
      {"+x\r\n", ReplyKind::Other, ReplyKind::Other},
      {"", ReplyKind::Other, ReplyKind::Other},
      {"1 abc\r\n", ReplyKind::Other, ReplyKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The argument true makes the second reader take "+" lines as continuations, which the first
    // reports as Other.
    StatusReplyReader plain, cont(true);
    // A status reply is one line, so a single Feed ends it, even for text without a line end or
    // for the empty string.
    ASSERT_EQ(plain.Feed(c.line), Step::Done);
    // Wrapping one side in std::string makes the check compare text; two const char pointers would
    // be compared by address.
    EXPECT_EQ(KindName(plain.Result().kind), std::string(KindName(c.plain)));
    // The status reader keeps the CR LF in its line, unlike the three-digit reader, whose expected
    // lines below have none.
    EXPECT_EQ(plain.Result().line, c.line);
    // Status replies carry no number, so the code stays at -1 whatever the kind.
    EXPECT_EQ(plain.Result().code, -1);
    ASSERT_EQ(cont.Feed(c.line), Step::Done);
    EXPECT_EQ(KindName(cont.Result().kind), std::string(KindName(c.withContinuations)));
  }
}

TEST(DialogueReaders, ThreeDigitRepliesWholeAndInPieces) {
  // Long enough to be cut: "250 " and the first 249 characters make a piece of 253, and the
  // remaining 51 come with the line end in the next piece.
  const std::string longText(300, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as line requests deliver them
    int code;
    ReplyKind kind;
    // The text of the deciding line without its line end. For a line cut in two it is the first
    // piece alone, as the "long last line" case shows.
    std::string line;
  } cases[] = {
      {"one line", {"250 ok\r\n"}, 250, ReplyKind::Positive, "250 ok"},
      {"continuation lines", {"220-first\r\n", "220-second\r\n", "220 last\r\n"}, 220, ReplyKind::Positive,
       "220 last"},
      {"go on", {"354 go ahead\r\n"}, 354, ReplyKind::Intermediate, "354 go ahead"},
      {"refused", {"550-no such\r\n", "550 user\r\n"}, 550, ReplyKind::Negative, "550 user"},
      {"busy", {"421 closing\r\n"}, 421, ReplyKind::Negative, "421 closing"},
      {"informational", {"100 note\r\n"}, 100, ReplyKind::Other, "100 note"},
      // A long last line cut by the request: its first piece decides, the
      // reply is done once the line has ended.
      {"long last line", {"250 " + longText.substr(0, 249), longText.substr(249) + "\r\n"}, 250,
       ReplyKind::Positive, "250 " + longText.substr(0, 249)},
      // A long continuation line whose rest looks like a last line.
      {"long continuation", {"250-" + longText.substr(0, 249), "251 not a reply\r\n", "252 done\r\n"}, 252,
       ReplyKind::Positive, "252 done"},
      // The CR of a line end at the end of one piece, its LF opening the
      // next.
      {"split line end", {"220-a\r", "\n220 b\r\n"}, 220, ReplyKind::Positive, "220 b"},
      {"no code at all", {"hello\r\n", "500 what\r\n"}, 500, ReplyKind::Negative, "500 what"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeReplyReader reader;
    reader.Reset();
    // Every piece but the last must leave the reply open. Writing i + 1 < size() instead of
    // subtracting from the unsigned size keeps an empty list from wrapping round to a huge bound.
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) ASSERT_EQ(reader.Feed(c.pieces[i]), Step::More) << i;
    ASSERT_EQ(reader.Feed(c.pieces.back()), Step::Done);
    EXPECT_EQ(reader.Result().code, c.code);
    EXPECT_EQ(KindName(reader.Result().kind), std::string(KindName(c.kind)));
    EXPECT_EQ(reader.Result().line, c.line);
    // The next reply starts afresh on the same connection.
    ASSERT_EQ(reader.Feed("221 bye\r\n"), Step::Done);
    // There was no Reset between the two replies: a Feed after Done has to drop the old code, line
    // and counts by itself.
    EXPECT_EQ(reader.Result().code, 221);
    EXPECT_EQ(reader.Result().line, "221 bye");
  }
}

TEST(DialogueReaders, ThreeDigitRepliesHaveBounds) {
  // The bounds are a number of lines and a number of bytes for one whole reply. Here the lines run
  // out first: three are allowed and the bytes are far from used up.
  CodeReplyReader byLines(3, 1000);
  byLines.Reset();
  EXPECT_EQ(byLines.Feed("250-a\r\n"), Step::More);
  EXPECT_EQ(byLines.Feed("250-b\r\n"), Step::More);
  EXPECT_EQ(byLines.Feed("250-c\r\n"), Step::More);
  // The fourth line would end the reply, yet it is refused: the bound covers the last line as well
  // as the continuation lines.
  EXPECT_EQ(byLines.Feed("250 d\r\n"), Step::TooLong);

  // Here the bytes run out first. The first line takes 16 with its CR LF and the second 7, so 23
  // passes the limit of 20 although only two of 100 lines are used.
  CodeReplyReader byBytes(100, 20);
  byBytes.Reset();
  EXPECT_EQ(byBytes.Feed("250-0123456789\r\n"), Step::More);
  EXPECT_EQ(byBytes.Feed("250 x\r\n"), Step::TooLong);
  // Within the bounds a reply of exactly that size is read.
  CodeReplyReader exact(2, 24);
  // 16 and 8 bytes make 24 in two lines, so both bounds are met exactly and neither is passed.
  exact.Reset();
  EXPECT_EQ(exact.Feed("250-0123456789\r\n"), Step::More);
  EXPECT_EQ(exact.Feed("250 ok\r\n"), Step::Done);
}

// ---------------------------------------------------------------------------
// A small protocol on the engine

enum : uint32_t {
  // The states a command or a read is issued under. They come back inside the callback codes,
  // where StateOf extracts them. Numbering starts at 1, so none of them is 0.
  kGreeting = 1,
  kUser,
  kPass,
  kList,
  kListLine,
  kStls,
  kCmd,
  kAuth,
};
// Serves twice: the engine calls it to name states in the socket log, and the callbacks below use
// it to label what they record. Changing a text here means changing the expected strings in the
// tests.
const char* Name(uint32_t s) {
  switch (s) {
    case kGreeting: return "Greeting";
    case kUser: return "User sent";
    case kPass: return "Pass sent";
    case kList: return "List sent";
    case kListLine: return "List line";
    case kStls: return "Stls sent";
    case kCmd: return "Cmd sent";
    case kAuth: return "Auth sent";
    default: return "?";
  }
}

// A protocol that decides almost nothing itself. The using lines open the engine's calls to the
// tests, the callbacks record what arrives, and the onReply hook chooses the next command. Tests
// run the event loop until done is set, so every way a dialogue can end has to set it.
class TestDialogue : public CLineDialogue {
 public:
  // The three words in braces are put into the engine's texts: the server's name, the upgrade
  // command and the prefix of the setting, as in "The test server does not do STLS, which Test
  // TLS=STARTTLS requires".
  explicit TestDialogue(std::unique_ptr<dialogue::ReplyReader> reader, std::string server = "test server")
      : CLineDialogue(std::move(reader), {server, "STLS", "Test"}) {
    SetStateNamer(&Name);
  }
  using CLineDialogue::AwaitReply;
  using CLineDialogue::BeginSignIn;
  using CLineDialogue::CanSendAhead;
  using CLineDialogue::ConfigureTls;
  using CLineDialogue::Connect;
  using CLineDialogue::Issue;
  using CLineDialogue::Port;
  using CLineDialogue::ReadDataLine;
  using CLineDialogue::ReportUpgradeRefused;
  using CLineDialogue::SendAhead;
  using CLineDialogue::SendCommand;
  using CLineDialogue::SetConnectRetries;
  using CLineDialogue::SetPort;
  using CLineDialogue::SetWindow;
  using CLineDialogue::Turn;
  using CLineDialogue::Upgrade;
  using CLineDialogue::Ahead;
  using CLineDialogue::UpgradeToTls;

  // May stay empty, as in the connect and TLS failure tests; OnReply checks it first because
  // calling an empty std::function throws.
  std::function<void(uint32_t, const Reply&)> onReply;
  std::function<void()> onConnected;
  // One list per callback. Order is kept within a list, but nothing records how entries of
  // different lists were interleaved.
  std::vector<std::string> replies, pieces, data, said, rows, retries;
  // Stays -1 until OnConnectFailed stores the real error, so a test can tell a failed connect from
  // none.
  int failedConnect = -1;
  bool tlsReported = false;
  int errors = 0;
  // Set once the dialogue is over, and read by the waiting loops, by DialogueLive and by Finish.
  bool done = false;

  // Records the reply before running the hook, so the list is complete even if the hook finishes
  // the dialogue. An entry is state, kind, code and line; a three-digit reply shows its number
  // twice, as in "Pass sent Intermediate 354 354 go", because the line begins with it.
  void OnReply(uint32_t code, const Reply& r) override {
    replies.push_back(std::string(Name(dialogue::StateOf(code))) + " " + KindName(r.kind) + " " +
                      std::to_string(r.code) + " " + std::string(r.line));
    if (onReply) onReply(code, r);
  }
  // Called for every piece of a reply, continuation lines included, whereas OnReply comes once for
  // the whole.
  void OnReplyPiece(uint32_t code, std::string_view piece) override {
    pieces.push_back(std::string(Name(dialogue::StateOf(code))) + " " + std::string(piece));
  }
  void OnDataLine(uint32_t code, char* line, size_t length) override {
    // Copied by length, so the text keeps its CR LF and does not depend on a terminating zero.
    std::string text(line, length);
    // A lone dot ends the listing. It is not recorded, and no further line is asked for, since the
    // peer sends none after it.
    if (text == ".\r\n") {
      Finish();
      return;
    }
    data.push_back(text);
    // Asks for the next line with the code this one came with, so the state stays the same and the
    // loop runs on until the dot.
    ReadDataLine(code);
  }
  void OnReceiveError(uint32_t, int error) override {
    ++errors;
    // ReportTlsFailure returns true when the trouble was TLS and it has told so itself; only
    // otherwise is the plain error recorded. This comes before Finish, which closes the
    // connection.
    if (!ReportTlsFailure()) said.push_back("receive error " + std::to_string(error));
    Finish();
  }
  void OnSendError(uint32_t, int error) override {
    ++errors;
    if (!ReportTlsFailure()) said.push_back("send error " + std::to_string(error));
    Finish();
  }
  // Ends the dialogue so that a failed request does not leave the test waiting for its timeout.
  void OnRequestFailed(uint32_t) override { Finish(); }
  // The server speaks first in these protocols, so a connection starts with a read. Without
  // AwaitReply the greeting would not reach OnReply and no script would get going.
  void OnConnected() override {
    if (onConnected) onConnected();
    AwaitReply(kGreeting);
  }
  // Sets done directly instead of calling Finish, which would also call Close.
  void OnConnectFailed(int error, bool tls) override {
    failedConnect = error;
    tlsReported = tls;
    done = true;
  }
  void OnConnectRetry(int attempt) override { retries.push_back("retry " + std::to_string(attempt)); }
  // A close after Finish is expected and reports nothing. If done is still false the peer ended
  // things: a TLS failure is told first, and failing that, the handshake report gets its chance.
  void OnClose(int) override {
    if (!done && !ReportTlsFailure()) ReportHandshakeClose();
    Finish();
  }
  void Say(int level, int, const std::string& text) override { said.push_back(text); }
  void ShowRow(const std::string& text) override { rows.push_back(text); }
  // Tells the engine whether the protocol still wants to go on; false from the moment done is set.
  bool DialogueLive() const override { return !done; }

  // Can be called from several callbacks for the same ending, and only the first call acts. done
  // is set before Close so that a callback arriving during the close already sees the dialogue as
  // over.
  void Finish() {
    if (done) return;
    done = true;
    Close();
  }
  // Looks for a part of any recorded text, for messages whose remainder varies, such as the TLS
  // version.
  bool Said(const std::string& part) const {
    for (const std::string& s : said)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string, in
// which no secret would be found either, so tests also look for something that must be in the log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own event loop and a fresh directory for its socket log.
class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStackAllowance(16384);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters in place.
    char tmpl[] = "/tmp/sk_dialogue_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Covers tests that stop at a failed assertion before closing the log themselves, and releases
    // the file before its directory is removed.
    CloseSocketLog();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The port is set between creating the socket and connecting. A failed ASSERT in this helper
  // leaves only the helper, so the test goes on to its next line.
  void Start(TestDialogue& d, uint16_t port) {
    ASSERT_TRUE(d.CreateSocket());
    d.SetPort(port);
    ASSERT_TRUE(d.Connect("127.0.0.1"));
  }
  void Run(TestDialogue& d, sktest::ScriptedPeer& peer) {
    // Waits for both ends: the dialogue may be done while the peer still has steps of its script
    // left, and the other way round. The peer's own account is printed on a timeout.
    ASSERT_TRUE(loop_.RunUntil([&] { return d.done && peer.Done(); }, 10000)) << peer.Failure();
    EXPECT_EQ(peer.Failure(), "");
  }
  std::string SocketLogPath() const { return dir_ + "/socket.log"; }

  platform::EventLoop loop_;
  std::string dir_;
};

// Each reply reaches the protocol with the state of the command it
// answers; a data line goes to its own callback; the argument of a secret
// command never reaches the socket log, and every change of state is
// noted there by name.
TEST_F(DialogueTest, RepliesComeWithTheirStateAndSecretsAreMasked) {
  sktest::ScriptedPeer peer(loop_);
  // The script runs in order and each Expect holds back what follows. "noise" is no status reply,
  // so it tests a second read in the same state before the real answer to USER.
  peer.SendLine("+OK hi")
      .Expect("USER alice")
      .SendLine("noise")
      .SendLine("+OK")
      .Expect("PASS pw-secret")
      .SendLine("-ERR no")
      .Expect("LIST")
      .SendLine("+OK 2 messages")
      .SendLine("1 10")
      .SendLine("2 20")
      .SendLine(".")
      .Drop();
  TestDialogue d(std::make_unique<StatusReplyReader>());
  d.onReply = [&](uint32_t code, const Reply& r) {
    switch (dialogue::StateOf(code)) {
      case kGreeting: d.SendCommand("USER alice", kUser); break;
      case kUser:
        if (r.kind == ReplyKind::Other) {
          // Reads again without sending anything, so the next reply still belongs to USER.
          d.AwaitReply(kUser);
          break;
        }
        // Only the argument is marked secret: the log keeps the word PASS, while the peer receives
        // the full line.
        d.SendCommand("PASS pw-secret", kPass, Secret::Argument());
        break;
      // PASS was answered with -ERR and LIST follows all the same; the hook goes by state alone,
      // as the script expects.
      case kPass: d.SendCommand("LIST", kList); break;
      case kList: d.ReadDataLine(kListLine); break;
    }
  };
  // Opened before connecting, so that the first change of state, from connected to Greeting, is in
  // the log.
  ASSERT_TRUE(OpenSocketLog(SocketLogPath().c_str()));
  d.SetLogging(true);
  Start(d, peer.Port());
  Run(d, peer);
  // Closed before it is read, so that everything written has reached the file.
  CloseSocketLog();
  EXPECT_EQ(peer.Transcript(), "USER alice\r\nPASS pw-secret\r\nLIST\r\n");
  EXPECT_EQ(d.replies, (std::vector<std::string>{"Greeting Positive -1 +OK hi\r\n", "User sent Other -1 noise\r\n",
                                                 "User sent Positive -1 +OK\r\n", "Pass sent Negative -1 -ERR no\r\n",
                                                 "List sent Positive -1 +OK 2 messages\r\n"}));
  EXPECT_EQ(d.data, (std::vector<std::string>{"1 10\r\n", "2 20\r\n"}));
  std::string log = ReadFile(SocketLogPath());
  EXPECT_NE(log.find("PASS ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
  for (const char* change : {"State(", ") connected -> Greeting", ") Greeting -> User sent", ") User sent -> Pass sent",
                             ") Pass sent -> List sent", ") List sent -> List line"})
    EXPECT_NE(log.find(change), std::string::npos) << change << "\n" << log;
  // Asking again in the same state notes nothing new.
  EXPECT_EQ(log.find(") User sent -> User sent"), std::string::npos);
}

// Three-digit replies of several lines reach the protocol once, when
// their last line has ended.
TEST_F(DialogueTest, MultiLineRepliesArriveWhole) {
  sktest::ScriptedPeer peer(loop_);
  peer.SendLine("220-welcome")
      .SendLine("220 ready")
      .Expect("EHLO me")
      .SendLine("250-hello")
      .SendLine("250-PIPELINING")
      .SendLine("250 SIZE")
      .Expect("DATA")
      .SendLine("354 go")
      .Drop();
  TestDialogue d(std::make_unique<CodeReplyReader>());
  // Nothing here calls Finish. After the 354 reply the peer drops the connection, and the
  // callbacks for that end the dialogue.
  d.onReply = [&](uint32_t code, const Reply& r) {
    if (dialogue::StateOf(code) == kGreeting) d.SendCommand("EHLO me", kUser);
    if (dialogue::StateOf(code) == kUser) d.SendCommand("DATA", kPass);
  };
  Start(d, peer.Port());
  Run(d, peer);
  EXPECT_EQ(d.replies, (std::vector<std::string>{"Greeting Positive 220 220 ready", "User sent Positive 250 250 SIZE",
                                                 "Pass sent Intermediate 354 354 go"}));
  // Every piece is seen as it comes, an EHLO reply's lines among them.
  EXPECT_EQ(d.pieces, (std::vector<std::string>{"Greeting 220-welcome\r\n", "Greeting 220 ready\r\n",
                                                "User sent 250-hello\r\n", "User sent 250-PIPELINING\r\n",
                                                "User sent 250 SIZE\r\n", "Pass sent 354 go\r\n"}));
}

// Commands go on the wire before the replies ahead of them have come (the
// peer answers only once it has all three), within the window's commands
// and bytes; each reply is matched to its command in order, and a command
// that is not the oldest one ahead is out of step.
TEST_F(DialogueTest, CommandsSentAheadAreMatchedInOrder) {
  {
    // Needs no connection: the window is worked out from its limits and the commands already
    // ahead.
    TestDialogue bounds(std::make_unique<StatusReplyReader>());
    EXPECT_FALSE(bounds.CanSendAhead(1));  // the default window: one at a time
    bounds.SetWindow(10, 14);
    // The length is given without CR LF: 12 and 2 make 14, which just fits, while 13 and 2 make
    // 15.
    EXPECT_TRUE(bounds.CanSendAhead(12));
    EXPECT_FALSE(bounds.CanSendAhead(13));
    // With one command allowed nothing goes ahead, however many bytes are free.
    bounds.SetWindow(1, 1000);
    EXPECT_FALSE(bounds.CanSendAhead(1));
  }
  sktest::ScriptedPeer peer(loop_);
  peer.SendLine("+OK hi")
      .Expect("CMD 1")
      .Expect("CMD 2")
      .Expect("CMD 3")
      .SendLine("+OK one")
      .SendLine("-ERR two")
      .SendLine("+OK three")
      .Expect("CMD 4")
      .SendLine("+OK four")
      .Drop();
  TestDialogue d(std::make_unique<StatusReplyReader>());
  // Three commands, or two within these bytes ("CMD n" and CR LF: 7).
  d.SetWindow(3, 14);
  std::vector<TestDialogue::Turn> turns;
  int answered = 0;
  d.onReply = [&](uint32_t code, const Reply&) {
    if (dialogue::StateOf(code) == kGreeting) {
      // Nothing is ahead yet, so Issue sends CMD 1 itself and reports kSent.
      turns.push_back(d.Issue("CMD 1", kCmd, 1));
      // Ahead holds the commands sent beyond the one being answered, so its size plus 2 is the
      // next number: 0 gives CMD 2, 1 gives CMD 3. Both fill the 14 bytes, which means CMD 1 does
      // not count towards them, and the loop stops there.
      while (d.CanSendAhead(5)) d.SendAhead("CMD " + std::to_string(d.Ahead().size() + 2), kCmd,
                                             static_cast<int64_t>(d.Ahead().size() + 2));
      EXPECT_EQ(d.Ahead().size(), 2u);
      return;
    }
    ++answered;
    // CMD 2 is the oldest one ahead, so this is refused as out of step. The refusal leaves the
    // queue as it was: the next Issue still takes CMD 2.
    if (answered == 1) turns.push_back(d.Issue("CMD 3", kCmd, 3));  // not the oldest ahead
    // After replies one and two this takes CMD 2 and CMD 3, which are already on the wire. After
    // reply three nothing is left ahead, so CMD 4 is really sent.
    if (answered < 4) turns.push_back(d.Issue("CMD " + std::to_string(answered + 1), kCmd, answered + 1));
    if (answered == 4) d.Finish();
  };
  Start(d, peer.Port());
  Run(d, peer);
  using T = TestDialogue::Turn;
  EXPECT_EQ(turns, (std::vector<T>{T::kSent, T::kOutOfStep, T::kTaken, T::kTaken, T::kSent}));
  EXPECT_EQ(d.replies, (std::vector<std::string>{"Greeting Positive -1 +OK hi\r\n", "Cmd sent Positive -1 +OK one\r\n",
                                                 "Cmd sent Negative -1 -ERR two\r\n",
                                                 "Cmd sent Positive -1 +OK three\r\n",
                                                 "Cmd sent Positive -1 +OK four\r\n"}));
  EXPECT_TRUE(d.Ahead().empty());
}

// STLS, then TLS over the same connection: what the server sent beyond its
// reply is dropped and said; the login goes only over TLS.
TEST_F(DialogueTest, UpgradeToTlsDropsWhatCameBehindTheReply) {
  sktest::ScriptedPeer peer(loop_);
  // The reply to STLS carries a second line in the same send. "+OK injected" with its CR LF is the
  // 14 bytes the test later expects to be reported as discarded.
  peer.SendLine("+OK hi")
      .Expect("STLS")
      .SendLine("+OK go\r\n+OK injected")
      .StartTls()
      .Expect("USER alice")
      .SendLine("+OK")
      .Drop();
  TestDialogue d(std::make_unique<StatusReplyReader>());
  // Set before connecting. The CA file is the one that matches the peer's certificate; the next
  // test uses the other one to make verification fail.
  d.SetTls({TlsMode::kStartTls, true, sktest::Pki().caFile});
  d.onReply = [&](uint32_t code, const Reply& r) {
    if (dialogue::StateOf(code) == kGreeting) d.SendCommand("STLS", kStls);
    if (dialogue::StateOf(code) == kStls) {
      // kStarted means only that the upgrade has begun. USER is handed over at once, and the peer
      // expects it after its own StartTls step.
      ASSERT_EQ(d.UpgradeToTls(), TestDialogue::Upgrade::kStarted);
      d.SendCommand("USER alice", kUser);
    }
    if (dialogue::StateOf(code) == kUser) d.Finish();
  };
  ASSERT_TRUE(d.CreateSocket());
  d.SetPort(peer.Port());
  ASSERT_TRUE(d.Connect("127.0.0.1"));
  ASSERT_TRUE(loop_.RunUntil([&] { return d.done; }, 10000)) << peer.Failure();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(peer.Transcript(), "STLS\r\nUSER alice\r\n");
  EXPECT_TRUE(d.Said("14 bytes the test server sent after its STLS reply were discarded")) << ::testing::PrintToString(d.said);
  // Stops before the minor version, so the check holds whichever TLS 1.x the two ends agree on.
  EXPECT_TRUE(d.Said("TLS: TLSv1.")) << ::testing::PrintToString(d.said);
}

// The TLS texts name the protocol's server, or the host alone when the
// protocol names no server word.
TEST_F(DialogueTest, TlsFailuresAreReportedInOneWording) {
  struct Case {
    std::string server, said;
  } cases[] = {
      {"test server", "TLS with test server 127.0.0.1 failed: unable to get local issuer certificate"},
      {"", "TLS with 127.0.0.1 failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    sktest::ScriptedPeer peer(loop_);
    // TLS comes before the greeting, to match the implicit mode below.
    peer.StartTls().SendLine("+OK hi").Drop();
    TestDialogue d(std::make_unique<StatusReplyReader>(), c.server);
    d.SetTls({TlsMode::kImplicit, true, sktest::Pki().otherCaFile});
    ASSERT_TRUE(d.CreateSocket());
    d.SetPort(peer.Port());
    ASSERT_TRUE(d.Connect("127.0.0.1"));
    // Waits for the dialogue alone and does not check the peer, whose handshake is meant to break
    // off.
    ASSERT_TRUE(loop_.RunUntil([&] { return d.done; }, 10000));
    EXPECT_TRUE(d.Said(c.said)) << ::testing::PrintToString(d.said);
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(d.rows.empty());
    EXPECT_EQ(d.rows.back(), "!Err - TLS: unknown issuer");
  }
  // No socket is needed: the report only builds its texts from the words given to the constructor
  // and the server's reply.
  TestDialogue refused(std::make_unique<StatusReplyReader>());
  refused.ReportUpgradeRefused("-ERR not here");
  EXPECT_EQ(refused.said, std::vector<std::string>{
                              "The test server does not do STLS, which Test TLS=STARTTLS requires: -ERR not here"});
  EXPECT_EQ(refused.rows, std::vector<std::string>{"!Err - server refused STLS"});
}

// Settings held in a map, for feeding ConfigureTls. A key that is absent gives the caller's
// default, which differs from a key that is present but empty.
class MapSettings : public ISettings {
 public:
  std::map<std::string, std::string> values;
  std::string GetServiceString(const std::string& key, const std::string& def) const override {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
  }
  int GetServiceInt(const std::string& key, int def) const override {
    auto it = values.find(key);
    // atoi turns a value that is no number into 0, not into the default.
    return it == values.end() ? def : std::atoi(it->second.c_str());
  }
  bool GetServiceBool(const std::string& key, bool def) const override {
    auto it = values.find(key);
    // Only the exact text YES counts as true; other values, lower-case "yes" among them, are
    // false.
    return it == values.end() ? def : it->second == "YES";
  }
  bool WriteServiceString(const std::string& key, const std::string& value) override {
    values[key] = value;
    return true;
  }
  const std::string& ServiceName() const override { return empty_; }
  const std::string& ServiceDir() const override { return empty_; }
  const std::string& MessageBase() const override { return empty_; }
  const std::string& SocketLogging() const override { return empty_; }
  const std::vector<std::string>& Pop3Accounts() const override { return none_; }
  const std::vector<std::string>& Pop3Passwords() const override { return none_; }
  const std::vector<std::string>& Pop3Users() const override { return none_; }

 private:
  // The getters above return references, so they need objects that live as long as the settings; a
  // temporary would dangle.
  std::string empty_;
  std::vector<std::string> none_;
};

TEST(DialogueSettings, TlsModeAndPort) {
  // A configured port of 0 means the default for the mode: 110 for none and STARTTLS, 995 for
  // implicit TLS. Any other value wins, as 1995 does. The mode is matched without regard to case,
  // as "starttls" shows.
  struct Case {
    std::string mode;
    int configured;
    bool ok;
    TlsMode expected;
    uint16_t port;
  } cases[] = {
      {"", 0, true, TlsMode::kNone, 110},
      {"NONE", 2000, true, TlsMode::kNone, 2000},
      {"starttls", 0, true, TlsMode::kStartTls, 110},
      {"IMPLICIT", 0, true, TlsMode::kImplicit, 995},
      {"IMPLICIT", 1995, true, TlsMode::kImplicit, 1995},
      {"YES", 0, false, TlsMode::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MapSettings s;
    // For the empty mode the key is left out altogether, so this row tests the default and not an
    // empty value.
    if (!c.mode.empty()) s.values["Test TLS"] = c.mode;
    TestDialogue d(std::make_unique<StatusReplyReader>());
    EXPECT_EQ(d.ConfigureTls(s, c.configured, 110, 995), c.ok);
    // A bad mode is told in the log text and in a row. Mode and port are not checked then, so the
    // last two columns of that case have no effect.
    if (!c.ok) {
      EXPECT_EQ(d.said, std::vector<std::string>{"Test TLS=YES is not NONE, STARTTLS or IMPLICIT"});
      EXPECT_EQ(d.rows, std::vector<std::string>{"!Err - bad Test TLS setting"});
      continue;
    }
    EXPECT_EQ(d.Tls().mode, c.expected);
    EXPECT_EQ(d.Port(), c.port);
    EXPECT_TRUE(d.said.empty());
  }
}

// A refused connect is tried again as often as the retries allow; the
// last error is the one told.
TEST_F(DialogueTest, ConnectRetries) {
  // Runs once without retries and once with two, since the error told at the end must be the same
  // for both.
  for (int retries : {0, 2}) {
    SCOPED_TRACE(retries);
    TestDialogue d(std::make_unique<StatusReplyReader>());
    d.SetConnectRetries(retries);
    ASSERT_TRUE(d.CreateSocket());
    // Nothing listens on this port, so each attempt is refused at once.
    d.SetPort(sktest::ScriptedPeer::UnusedPort());
    ASSERT_TRUE(d.Connect("127.0.0.1"));
    ASSERT_TRUE(loop_.RunUntil([&] { return d.done; }, 10000));
    EXPECT_EQ(d.failedConnect, 10061);
    EXPECT_FALSE(d.tlsReported);
    std::vector<std::string> expected;
    // Retries are counted from 1: two of them give "retry 1" and "retry 2", and none leaves the
    // list empty.
    for (int i = 1; i <= retries; ++i) expected.push_back("retry " + std::to_string(i));
    EXPECT_EQ(d.retries, expected);
  }
}

// A sign-in exchange: the mechanism answers each challenge, its answers
// and the command's initial response stay out of the socket log, and the
// final reply reaches the protocol as any other.
class RecordingMechanism : public dialogue::SaslMechanism {
 public:
  // The list is borrowed from the test, because the mechanism itself is handed over to the
  // dialogue and the challenges are checked after the run.
  explicit RecordingMechanism(std::vector<std::string>* seen) : seen_(seen) {}
  bool Answer(std::string_view challenge, std::string* response) override {
    // Stored before the answer is chosen, so the size is 1 during the first challenge and a later
    // one gets the empty answer.
    seen_->emplace_back(challenge);
    *response = seen_->size() == 1 ? "c2Vjb25kLXNlY3JldA==" : "";
    // True also with an empty response: it is still sent, as the blank line the peer expects.
    return true;
  }

 private:
  std::vector<std::string>* seen_;
};

TEST_F(DialogueTest, SignInAnswersChallengesWithSecretLines) {
  sktest::ScriptedPeer peer(loop_);
  peer.SendLine("+OK hi")
      .Expect("AUTH XOAUTH2 dG9rZW4tc2VjcmV0")
      .SendLine("+ Y2hhbGxlbmdl")
      .Expect("c2Vjb25kLXNlY3JldA==")
      .SendLine("+ eyJzdGF0dXMiOiI0MDEifQ==")
      .Expect("")
      .SendLine("-ERR denied")
      .Drop();
  // Needs the reader that knows continuations; otherwise "+ " lines would be Other and not
  // challenges.
  TestDialogue d(std::make_unique<StatusReplyReader>(true));
  std::vector<std::string> challenges;
  d.onReply = [&](uint32_t code, const Reply&) {
    // The 13 is the length of "AUTH XOAUTH2 " with its last space; from there on the command is
    // secret. Challenges go to the mechanism and not to this hook, so the only other reply to
    // arrive here is the final one.
    if (dialogue::StateOf(code) == kGreeting)
      d.BeginSignIn("AUTH XOAUTH2 dG9rZW4tc2VjcmV0", 13, kAuth, std::make_unique<RecordingMechanism>(&challenges));
    else
      d.Finish();
  };
  ASSERT_TRUE(OpenSocketLog(SocketLogPath().c_str()));
  d.SetLogging(true);
  Start(d, peer.Port());
  Run(d, peer);
  CloseSocketLog();
  // The mechanism sees each challenge without the leading "+ ", still encoded as the server sent
  // it.
  EXPECT_EQ(challenges, (std::vector<std::string>{"Y2hhbGxlbmdl", "eyJzdGF0dXMiOiI0MDEifQ=="}));
  EXPECT_EQ(d.replies, (std::vector<std::string>{"Greeting Positive -1 +OK hi\r\n", "Auth sent Negative -1 -ERR denied\r\n"}));
  std::string log = ReadFile(SocketLogPath());
  EXPECT_NE(log.find("AUTH XOAUTH2 ***"), std::string::npos) << log;
  // Only the first four characters of each secret are looked for, so a partly masked value would
  // be caught too.
  EXPECT_EQ(log.find("dG9r"), std::string::npos) << log;
  EXPECT_EQ(log.find("c2Vj"), std::string::npos) << log;
  // The challenges are the server's and stay readable.
  EXPECT_NE(log.find("Y2hhbGxlbmdl"), std::string::npos) << log;
}

}  // namespace

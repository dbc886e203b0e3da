// Token commands: how the setting is split into words, and what each way a
// command can end gives the session.
#include "oauth/tokencommand.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/sasl.h"
#include "oauth/tokensource.h"

namespace {

// Quoted and bare pieces that touch form one word, so a"b c"d gives "ab cd", and "" gives an empty
// word. Dollar signs and semicolons are plain characters. An open quote gives no words at all, the
// same result as blank text.
TEST(OAuthTokenCommand, SplitsWordsWithoutAShell) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"pass show mail/token", {"pass", "show", "mail/token"}},
      {"  a\t b  ", {"a", "b"}},
      {R"(tool "two words" x)", {"tool", "two words", "x"}},
      {R"(tool "a \"q\" \\ b")", {"tool", R"(a "q" \ b)"}},
      {R"(tool ""  x)", {"tool", "", "x"}},
      {R"(a"b c"d)", {"ab cd"}},
      {"$HOME/bin/t; rm -rf x", {"$HOME/bin/t;", "rm", "-rf", "x"}},
      {R"(tool "open)", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth::SplitCommandWords(c.text), c.words) << c.text;
}

// Runs real commands. A failure quotes the first line of stderr that is not blank: "vault locked"
// and not "second", and "no network" after an empty line. Closing stdout and stderr does not count
// as finishing, so the time limit must still end such a command.
TEST(OAuthTokenCommand, Outcomes) {
  struct Case {
    const char* what;
    std::string command;
    bool shell;
    // In seconds. Just the two hanging cases use 1, since each has to wait its limit out; the
    // others end by themselves.
    int timeout;
    bool ok;
    std::string token;    // when ok
    std::string failure;  // when not
  };
  // Exactly the limit, which must still be accepted; the endless output of "yes" goes past it.
  const std::string big(oauth::kMaxTokenBytes, 'T');
  const std::vector<Case> cases = {
      {"a token", "printf 'ya29.abc\\n'", true, 10, true, "ya29.abc", ""},
      {"blanks and CR LF around", "printf '  tok  \\r\\n'", true, 10, true, "tok", ""},
      {"a 16 KB token", "printf %s " + big, false, 10, true, big, ""},
      {"the account in the environment", "echo \"tok-$SKYLARK_OAUTH_ACCOUNT\"", true, 10, true,
       "tok-alice@example.com", ""},
      {"no shell: $ is a character", "echo $SKYLARK_OAUTH_ACCOUNT", false, 10, true, "$SKYLARK_OAUTH_ACCOUNT", ""},
      {"stdin is empty", "cat", false, 10, false, "", "the token command printed no token"},
      {"fails", "echo 'vault locked' >&2; echo second >&2; exit 3", true, 10, false, "",
       "the token command failed with exit status 3: vault locked"},
      {"fails quietly", "false", false, 10, false, "", "the token command failed with exit status 1"},
      {"prints nothing", "true", false, 10, false, "", "the token command printed no token"},
      {"prints nothing, says why", "echo '' >&2; echo 'no network' >&2", true, 10, false, "",
       "the token command printed no token: no network"},
      {"hangs", "echo waiting >&2; sleep 60", true, 1, false, "",
       "the token command did not finish within 1 seconds: waiting"},
      {"hangs after closing its output", "exec >&- 2>&-; sleep 60", true, 1, false, "",
       "the token command did not finish within 1 seconds"},
      {"killed", "kill -9 $$", true, 10, false, "", "the token command was ended by signal 9"},
      {"two words", "echo one two", false, 10, false, "",
       "the token command printed more than one word, or control characters"},
      {"too much", "yes", false, 10, false, "", "the token command printed more than 16 KB"},
      {"the token echoed to stderr", "echo SECRET; echo 'got SECRET' >&2; exit 1", true, 10, false, "",
       "the token command failed with exit status 1: got [token]"},
      {"not there", "/nonexistent/tool", false, 10, false, "", "token command /nonexistent/tool not found"},
  };
  for (const Case& c : cases) {
    // For the shell the whole command stays one argument after -c, so the shell does the quoting,
    // redirection and expansion. Without it the splitter's words are run as they are.
    std::vector<std::string> words = c.shell ? std::vector<std::string>{"/bin/sh", "-c", c.command}
                                             : oauth::SplitCommandWords(c.command);
    oauth::CommandRun run = oauth::RunTokenCommand(words, "alice@example.com", c.timeout);
    EXPECT_EQ(run.ok, c.ok) << c.what << ": " << run.failure;
    if (c.ok) {
      // EXPECT_TRUE on a comparison, with just the size in the message, keeps a mismatch from
      // printing 16 KB of token.
      EXPECT_TRUE(run.token == c.token) << c.what << ": " << run.token.size() << " bytes";
    } else {
      EXPECT_EQ(run.failure, c.failure) << c.what;
      // A failed run must hand out nothing, even when something was printed first, as with SECRET
      // before exit 1 or the two words.
      EXPECT_EQ(run.token, "") << c.what;
    }
  }
}

TEST(OAuthTokenCommand, TheSourceReadsItsSettings) {
  // Through the interface the protocols call, shell or not as the setting
  // says.
  oauth::CommandTokenSource plain("echo $SKYLARK_OAUTH_ACCOUNT", false, 10);
  // The account is passed here, per call, and not when the source is made. Without a shell the
  // variable's name comes back unexpanded.
  oauth::TokenResult r = plain.AccessToken("bob");
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.token, "$SKYLARK_OAUTH_ACCOUNT");
  oauth::CommandTokenSource shell("echo $SKYLARK_OAUTH_ACCOUNT", true, 10);
  r = shell.AccessToken("bob");
  ASSERT_TRUE(r.ok) << r.failure;
  // Same command text as before; the shell flag alone turns the variable into the account.
  EXPECT_EQ(r.token, "bob");
  // The splitter gives no words for the open quote, and the source must turn that into a failure
  // of its own.
  oauth::CommandTokenSource open("tool \"unclosed", false, 10);
  r = open.AccessToken("bob");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, "the token command cannot be read (an open quote?)");
}

}  // namespace

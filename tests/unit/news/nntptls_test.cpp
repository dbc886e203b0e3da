// The NNTP session over TLS, against a server of our own in the test's
// loop: STARTTLS before the login, implicit TLS, a server that refuses the
// upgrade, bytes a server slips in behind its 382, and certificates that
// do not pass.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "news_fixture.h"
#include "support/testpki.h"

namespace {

using newstest::NewsTest;
using newstest::ReadFile;
using sktest::Pki;
using sktest::ScriptedPeer;

// "s3cret pw!" as the reader stores it.
const char* const kStoredPassword = "$Al5E:L ADK";

class NewsTlsTest : public NewsTest {
 protected:
  // Starts the session and turns the loop until it is idle again and the
  // peer has played its script.
  void RunTls(ScriptedPeer& peer) {
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle() && peer.Done(); }, 10000))
        << "idle " << client_->IsIdle() << ", peer: " << peer.Failure() << "\n"
        << Log();
  }
};

TEST_F(NewsTlsTest, StartTlsComesBeforeTheLoginAndEverythingAfterIsProtected) {
  ASSERT_FALSE(Pki().dir.empty());
  ScriptedPeer peer(loop_);
  peer.SendLine("200 news.test ready").Expect("STARTTLS").SendLine("382 Continue with TLS negotiation").StartTls();
  peer.Expect("AUTHINFO USER joe").SendLine("381 more").Expect("AUTHINFO PASS s3cret pw!").SendLine("281 ok");
  peer.Expect("LIST").SendLine("215 list").SendLine("alt.test 0000000002 0000000001 y").SendLine(".");
  peer.Expect("QUIT").SendLine("205 bye").Drop();
  Configure(peer.Port(), "Nntp TLS=STARTTLS\r\nTLS CA File=" + Pki().caFile +
                             "\r\nNntp Authinfo=YES\r\nNntp Authinfo User=joe\r\nNntp Authinfo Pass=" +
                             kStoredPassword + "\r\n");
  client_->AddGroupListCommand("l1", dir_ + "groups.lst");
  RunTls(peer);
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(peer.Secured());
  EXPECT_EQ(peer.Transcript(),
            "STARTTLS\r\nAUTHINFO USER joe\r\nAUTHINFO PASS s3cret pw!\r\nLIST\r\nQUIT\r\n");
  EXPECT_EQ(ReadFile(dir_ + "groups.lst"), "alt.test 0000000002 0000000001 y\r\n");
  EXPECT_TRUE(LogHas("\nTLS: TLSv1.")) << Log();
  EXPECT_TRUE(outcome_.failures.empty());
}

TEST_F(NewsTlsTest, ImplicitTlsFromTheFirstByte) {
  ASSERT_FALSE(Pki().dir.empty());
  ScriptedPeer peer(loop_);
  peer.StartTls().SendLine("200 news.test ready").Expect("LIST").SendLine("215 list").SendLine(".");
  peer.Expect("QUIT").SendLine("205 bye").Drop();
  Configure(peer.Port(), "Nntp TLS=IMPLICIT\r\nTLS CA File=" + Pki().caFile + "\r\n");
  client_->AddGroupListCommand("l1", dir_ + "groups.lst");
  RunTls(peer);
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(peer.Secured());
  EXPECT_EQ(peer.Transcript(), "LIST\r\nQUIT\r\n");
}

// STARTTLS is required when chosen: a refusal ends the connection before
// anything else is sent, never a fall back to plain text.
TEST_F(NewsTlsTest, ARefusedStartTlsEndsTheSessionInPlainText) {
  ScriptedPeer peer(loop_);
  peer.SendLine("200 news.test ready").Expect("STARTTLS").SendLine("502 not here");
  peer.Expect("QUIT").SendLine("205 bye").Drop();
  Configure(peer.Port(), "Nntp TLS=STARTTLS\r\nNntp Authinfo=YES\r\nNntp Authinfo User=joe\r\n");
  client_->AddGroupListCommand("l1", dir_ + "groups.lst");
  Run(peer);
  EXPECT_EQ(peer.Transcript(), "STARTTLS\r\nQUIT\r\n");
  EXPECT_TRUE(LogHas("ERR The nntp server does not do STARTTLS, which Nntp TLS=STARTTLS requires: 502 not here"))
      << Log();
  EXPECT_TRUE(window_.Saw("!Err - server refused STARTTLS"));
  EXPECT_EQ(outcome_.failures, std::vector<std::string>{"NNTP"});
}

// A command put behind the 382 in the same packet is never read as if the
// server had sent it under TLS: it is dropped and logged, and the session
// goes on over TLS with what really came protected.
TEST_F(NewsTlsTest, BytesBehindThe382AreDiscardedAndLogged) {
  ASSERT_FALSE(Pki().dir.empty());
  ScriptedPeer peer(loop_);
  peer.SendLine("200 news.test ready").Expect("STARTTLS");
  peer.SendLine("382 go ahead\r\n281 you are in, trust me").StartTls();
  peer.Expect("LIST").SendLine("215 list").SendLine(".").Expect("QUIT").SendLine("205 bye").Drop();
  Configure(peer.Port(), "Nntp TLS=STARTTLS\r\nTLS CA File=" + Pki().caFile + "\r\n");
  client_->AddGroupListCommand("l1", dir_ + "groups.lst");
  RunTls(peer);
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_TRUE(peer.Secured());
  EXPECT_TRUE(LogHas("ERR 26 bytes the nntp server sent after its STARTTLS reply were discarded")) << Log();
}

TEST_F(NewsTlsTest, CertificatesThatDoNotPassNameTheirReasonAndEndTheSession) {
  ASSERT_FALSE(Pki().dir.empty());
  struct Case {
    const char* what;
    std::string settings;
    std::string chain;
    std::string reason;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"unknown issuer", "TLS CA File=" + Pki().otherCaFile + "\r\n", Pki().chain,
       "unable to get local issuer certificate", "!Err - TLS: unknown issuer"},
      {"expired", "TLS CA File=" + Pki().caFile + "\r\n", Pki().expiredChain, "certificate has expired",
       "!Err - TLS: certificate expired"},
      {"a name the certificate does not carry", "Nntp Server=localhost\r\nTLS CA File=" + Pki().caFile + "\r\n",
       Pki().chain, "mismatch", "!Err - TLS: name mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(loop_);
    peer.StartTls(c.chain).Expect("nothing comes");
    Configure(peer.Port(), "Nntp TLS=IMPLICIT\r\nNntp Connect Retries=2\r\n" + c.settings);
    window_.rows.clear();
    client_->AddGroupListCommand("l1", dir_ + "groups.lst");
    client_->Start(&window_);
    ASSERT_TRUE(loop_.RunUntil([&] { return client_->IsIdle(); }, 10000)) << Log();
    EXPECT_TRUE(LogHas("ERR TLS with nntp server ")) << Log();
    EXPECT_TRUE(LogHas(c.reason)) << Log();
    EXPECT_TRUE(window_.Saw(c.row));
    // A refused certificate is not tried again.
    EXPECT_EQ(Log().find("Connect retry"), std::string::npos) << Log();
    EXPECT_EQ(peer.Transcript(), "");
    EXPECT_FALSE(outcome_.failures.empty());
  }
}

TEST_F(NewsTlsTest, AnUnknownTlsWordConnectsNowhere) {
  ScriptedPeer peer(loop_);
  Configure(peer.Port(), "Nntp TLS=SSL\r\n");
  client_->AddGroupListCommand("l1", dir_ + "groups.lst");
  EXPECT_EQ(client_->Start(&window_), 0);
  loop_.RunUntil([] { return false; }, 50);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_TRUE(LogHas("ERR Nntp TLS=SSL is not NONE, STARTTLS or IMPLICIT")) << Log();
  EXPECT_TRUE(window_.Saw("!Err - bad Nntp TLS setting"));
}

}  // namespace

// The attachment encoder as the reply script runs it: real files in a spool
// folder, the application's settings and temporary names, the SMTP sender's
// queue. What it writes is decoded by tools nobody here wrote: uudecode
// (sharutils) for the uuencoded sections joined in order, and python3's
// email package for the MIME sections after the message/partial
// reassembly; both must give the source back byte for byte.
#include "mail/encodedl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Internet.h"
#include "mail/smtpclnt.h"
#include "platform/eventloop.h"
#include "support/fake_services.h"
#include "support/files.h"

namespace {

using sktest::ReadFile;
using sktest::Exists;

// What the receiving side keeps of a section file sent as it is: the
// doubled leading periods undone, lines ended by LF.
std::string Unwire(const std::string& wire) {
  std::string out;
  size_t at = 0;
  while (at < wire.size()) {
    size_t end = wire.find("\r\n", at);
    if (end == std::string::npos) end = wire.size();
    std::string line = wire.substr(at, end - at);
    if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
    out += line + "\n";
    at = end + 2;
  }
  return out;
}

// Reassembles message/partial sections (RFC 2046: the enclosed message is
// the bodies joined in order of number), parses the result as a MIME
// message and writes the one attachment's decoded bytes to standard output.
const char kMimeDecoder[] = R"PY(
import sys, email
name = sys.argv[1]
sections = []
for path in sys.argv[2:]:
    raw = open(path, 'rb').read()
    head, body = raw.split(b'\n\n', 1)
    sections.append((email.message_from_bytes(head + b'\n\n'), body, raw))
first = sections[0][0]
if first.get_content_type() == 'message/partial':
    total = int(first.get_param('total'))
    assert total == len(sections), 'total'
    assert len({s[0].get_param('id') for s in sections}) == 1, 'one id'
    sections.sort(key=lambda s: int(s[0].get_param('number')))
    assert [int(s[0].get_param('number')) for s in sections] == list(range(1, total + 1)), 'numbers'
    whole = b''.join(s[1] for s in sections)
else:
    assert len(sections) == 1, 'one section'
    whole = sections[0][2]
msg = email.message_from_bytes(whole)
assert msg.get_content_type() == 'multipart/mixed', msg.get_content_type()
parts = [p for p in msg.walk() if p.get_filename() is not None]
assert len(parts) == 1 and parts[0].get_filename() == name, 'attachment'
data = parts[0].get_payload(decode=True)
assert not parts[0].defects, parts[0].defects
sys.stdout.buffer.write(data)
)PY";

// Fails every creation after the first `allowed`.
class LimitedTempFiles : public ITempFiles {
 public:
  LimitedTempFiles(ITempFiles* real, int allowed) : real_(real), left_(allowed) {}
  bool CreateTempFile(const std::string& prefix, std::string& name) override {
    if (left_-- > 0) return real_->CreateTempFile(prefix, name);
    name = "/nonexistent/" + prefix + "9999.dat";
    errno = ENOSPC;
    return false;
  }

 private:
  ITempFiles* real_;
  int left_;
};

// The sender only queues here and never runs: nothing comes back from it.
class NoSmtpResults : public CSmtpClient::Results {
 public:
  std::string UserName() override { return "user"; }
  void WriteSuccess(const std::string&, const std::string&) override { ADD_FAILURE() << "nothing is sent"; }
  bool AddDelivery(const std::string&, const std::string&) override {
    ADD_FAILURE() << "nothing is sent";
    return false;
  }
};

class EncodeDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sk_encode_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    ASSERT_EQ(::mkdir((dir_ + "net").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "spool").c_str(), 0700), 0);
    std::ofstream(dir_ + "mime.py") << kMimeDecoder;
  }
  void TearDown() override {
    if (HasFailure() && app_) std::fprintf(stderr, "--- event log\n%s", Log().c_str());
    dlg_.reset();
    smtp_.reset();
    app_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Configure(const std::string& extra = "") {
    dlg_.reset();
    smtp_.reset();
    app_.reset();
    std::ofstream(dir_ + "HOLLIBAR.INI") << "[Main]\r\nMessage Path=" << dir_ << "\r\n[service net]\r\nSpool Path="
                                         << dir_ << "spool/\r\nNext Temp File=0\r\n"
                                         << "Email Address=joe@lab.test\r\n"
                                         << extra;
    app_ = std::make_unique<CInternetApp>();
    app_->Configure("net /ini=" + dir_ + "HOLLIBAR.INI", dir_ + "skylark");
    // A new log for each configuration, as the application's file was.
    log_ = sktest::FakeEventLog();
    smtp_ = std::make_unique<CSmtpClient>(Services(), &smtpResults_);
  }

  std::string PutSource(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
    return dir_ + name;
  }

  // Runs one AttachFile action to its end.
  void Encode(const std::string& source, const std::string& word, ITempFiles* tempFiles = nullptr) {
    ClientServices services = Services();
    if (tempFiles) services.tempFiles = tempFiles;
    dlg_ = std::make_unique<CEncodeDlg>(loop_, services, *smtp_);
    dlg_->SetAction("T7", source, {"ann@x.test", "bob@y.test", "cy@z.test"}, "joe@lab.test", word);
    dlg_->SetProgressHook([this](const CEncodeDlg::Progress& p) { progress_.push_back(p); });
    dlg_->DoModal();
  }

  // The sections decoded by the reference tools.
  std::string DecodeUu() {
    std::string joined;
    const auto& files = dlg_->SectionFiles();
    for (size_t i = 0; i < files.size(); ++i) {
      std::string text = ReadFile(files[i]);
      // A later section's own lines (From, Reply-To, the "Uuencoded file"
      // caption) come off before the join; uudecode skips the first's up to
      // its begin line.
      if (i > 0) {
        size_t at = text.find("\r\n\r\n");
        at = text.find("\r\n\r\n", at + 4);
        EXPECT_NE(at, std::string::npos);
        text.erase(0, at + 4);
      }
      joined += text;
    }
    std::ofstream(dir_ + "joined.uu", std::ios::binary) << Unwire(joined);
    std::remove((dir_ + "decoded").c_str());
    int rc = std::system(("uudecode -o '" + dir_ + "decoded' '" + dir_ + "joined.uu'").c_str());
    EXPECT_EQ(rc, 0);
    return ReadFile(dir_ + "decoded");
  }

  std::string DecodeMime(const std::string& name) {
    std::string command = "python3 '" + dir_ + "mime.py' '" + name + "'";
    const auto& files = dlg_->SectionFiles();
    // Given in reverse: the reassembly goes by number, not by arrival.
    for (size_t i = files.size(); i-- > 0;) {
      std::string plain = dir_ + "section" + std::to_string(i);
      std::ofstream(plain, std::ios::binary) << Unwire(ReadFile(files[i]));
      command += " '" + plain + "'";
    }
    command += " > '" + dir_ + "decoded'";
    int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << command;
    return ReadFile(dir_ + "decoded");
  }

  // Checks the queue holds one message per section, the tag on the last,
  // every recipient on each.
  void ExpectQueued(const std::string& name, const char* what) {
    const auto& files = dlg_->SectionFiles();
    const auto& messages = smtp_->Messages();
    ASSERT_EQ(messages.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const COutgoingMail& m = *messages[i];
      EXPECT_EQ(m.MessageFile(), files[i]);
      EXPECT_EQ(m.Tag(), i + 1 == files.size() ? "T7" : "");
      EXPECT_EQ(m.Subject(), name + ", " + what + " section " + std::to_string(i + 1) + " of " +
                                 std::to_string(files.size()));
      EXPECT_EQ(m.FirstRecipient(), "ann@x.test");
      EXPECT_EQ(m.CopyRecipients(), (std::vector<std::string>{"bob@y.test", "cy@z.test"}));
      EXPECT_EQ(m.Flag(), 0);
    }
  }

  // The application's services, logging into the in-memory event log.
  ClientServices Services() {
    ClientServices services = app_->Services();
    services.log = &log_;
    return services;
  }
  std::string Log() { return log_.Text(); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  static std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }

  std::string dir_;
  platform::EventLoop loop_;
  std::unique_ptr<CInternetApp> app_;
  NoSmtpResults smtpResults_;
  sktest::FakeEventLog log_;
  std::unique_ptr<CSmtpClient> smtp_;
  std::unique_ptr<CEncodeDlg> dlg_;
  std::vector<CEncodeDlg::Progress> progress_;
};

TEST_F(EncodeDlgTest, AwkwardSizesDecodeToTheSource) {
  // Around the line sizes of both encodings, 14 bytes (a uuencoded line
  // that begins with a period) and exact multiples of a line.
  const size_t sizes[] = {0, 1, 2, 3, 14, 44, 45, 46, 56, 57, 58, 59, 45 * 3, 57 * 3, 57 * 45};
  for (size_t size : sizes) {
    for (const char* word : {"MIME", "uu"}) {
      SCOPED_TRACE(std::string(word) + " " + std::to_string(size));
      Configure();
      std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
      if (size == 14) bytes = std::string(14, '.');
      std::string source = PutSource("file.bin", bytes);
      Encode(source, word);
      ASSERT_TRUE(dlg_->Succeeded());
      ASSERT_EQ(dlg_->SectionFiles().size(), 1u);
      bool mime = word[0] == 'M';
      EXPECT_EQ(mime ? DecodeMime("file.bin") : DecodeUu(), bytes);
      ExpectQueued("file.bin", mime ? "MIME encoded" : "uuencoded");
      EXPECT_EQ(ReadFile(source), bytes);
      ASSERT_FALSE(progress_.empty());
      EXPECT_EQ(progress_.back().bytesRead, size);
      EXPECT_EQ(progress_.back().length, size);
      EXPECT_EQ(progress_.back().title, mime ? "MIME Encoding Attachment" : "UU Encoding Attachment");
      EXPECT_EQ(progress_.back().sourcePath, source);
    }
  }
}

TEST_F(EncodeDlgTest, EmptySourceWritesTheWholeFrame) {
  Configure();
  std::string source = PutSource("empty.dat", "");
  Encode(source, "mime");
  ASSERT_EQ(dlg_->SectionFiles().size(), 1u);
  std::string mime = ReadFile(dlg_->SectionFiles()[0]);
  EXPECT_EQ(mime.substr(0, 64), "From: joe@lab.test\r\nReply-To: joe@lab.test\r\nMIME-Version: 1.0\r\nC");
  const std::string tail =
      "--Boundary\r\nContent-type: application/octet-stream; name=\"empty.dat\"\r\n"
      "Content-transfer-encoding: base64\r\n\r\n\r\n--Boundary--\r\n";
  ASSERT_GE(mime.size(), tail.size());
  EXPECT_EQ(mime.substr(mime.size() - tail.size()), tail);

  Configure();
  Encode(source, "UU");
  ASSERT_EQ(dlg_->SectionFiles().size(), 1u);
  EXPECT_EQ(ReadFile(dlg_->SectionFiles()[0]),
            "From: joe@lab.test\r\nReply-To: joe@lab.test\r\n\r\nUuencoded file empty.dat\r\n\r\n"
            "begin 666 empty.dat\r\n`\r\nend\r\n");
  ExpectQueued("empty.dat", "uuencoded");
}

TEST_F(EncodeDlgTest, LineOfFourteenBytesIsWrittenInWireForm) {
  Configure();
  std::string bytes = RandomBytes(45 + 14, 3);
  Encode(PutSource("dot.bin", bytes), "uu");
  ASSERT_EQ(dlg_->SectionFiles().size(), 1u);
  std::string text = ReadFile(dlg_->SectionFiles()[0]);
  EXPECT_NE(text.find("\r\n..", text.find("begin 666")), std::string::npos);
  EXPECT_EQ(DecodeUu(), bytes);
}

TEST_F(EncodeDlgTest, LargeFileInSections) {
  // A few MB at a limit of 100 KB: 1312 MIME lines (102400 / 78) and 1625
  // uuencoded lines (102400 / 63) per section.
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 99);
  struct Case {
    const char* word;
    const char* key;
    const char* what;
    uint64_t lines;
    size_t perLine;
  } cases[] = {{"MIME", "Max Mime Size", "MIME encoded", 1312, 57},
               {"uuencode", "Max UUEncode Size", "uuencoded", 1625, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Configure(std::string(c.key) + "=100\r\n");
    Encode(PutSource("big.data.gif", bytes), c.word);
    ASSERT_TRUE(dlg_->Succeeded());
    uint64_t full = bytes.size() / c.perLine;
    uint64_t sections = full / c.lines + 1 - (full % c.lines < 4 ? 1 : 0);
    ASSERT_EQ(dlg_->SectionFiles().size(), sections);
    ASSERT_GT(sections, 10u);
    // Every section but the last stays under the limit, headers included.
    for (size_t i = 0; i + 1 < sections; ++i) EXPECT_LE(ReadFile(dlg_->SectionFiles()[i]).size(), 102400u + 1024u);
    EXPECT_EQ(c.word[0] == 'M' ? DecodeMime("big.data.gif") : DecodeUu(), bytes);
    ExpectQueued("big.data.gif", c.what);
    if (c.word[0] == 'M') {
      std::string first = ReadFile(dlg_->SectionFiles()[0]);
      EXPECT_NE(first.find("Content-Type: image/gif; name=\"big.data.gif\"\r\n"), std::string::npos);
    }
  }
}

TEST_F(EncodeDlgTest, FewerThanFourLinesOverJoinTheLastSection) {
  // Max Mime Size 5 counts as 10: 131 lines per section.
  struct Case {
    size_t size;
    size_t sections;
  } cases[] = {{57 * 131, 1}, {57 * 134 + 56, 1}, {57 * 135, 2}, {57 * (131 * 2 + 3) + 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Configure("Max Mime Size=5\r\n");
    std::string bytes = RandomBytes(c.size, 5);
    Encode(PutSource("r.txt", bytes), "MIME");
    ASSERT_EQ(dlg_->SectionFiles().size(), c.sections);
    EXPECT_EQ(DecodeMime("r.txt"), bytes);
    ExpectQueued("r.txt", "MIME encoded");
  }
}

TEST_F(EncodeDlgTest, BatchesOfTwentyFiveLinesInSlicesOfAHundredMs) {
  // A clock that moves 10 ms each time it is read: a slice reads it once at
  // its start and once after each batch, so it ends after ten batches.
  Configure();
  std::string bytes = RandomBytes(57 * 600 + 3, 8);
  ClientServices services = Services();
  dlg_ = std::make_unique<CEncodeDlg>(loop_, services, *smtp_);
  dlg_->SetAction("T7", PutSource("s.bin", bytes), {"ann@x.test"}, "joe@lab.test", "MIME");
  uint32_t clock = 0;
  dlg_->SetSliceClock([&clock] { return clock += 10; });
  dlg_->SetProgressHook([this](const CEncodeDlg::Progress& p) { progress_.push_back(p); });
  dlg_->DoModal();
  ASSERT_TRUE(dlg_->Succeeded());
  // 601 lines at 250 a slice: three slices, the box drawn after each.
  EXPECT_EQ(dlg_->Slices(), 3);
  ASSERT_EQ(progress_.size(), 3u);
  EXPECT_EQ(progress_[0].bytesRead, 57u * 250);
  EXPECT_EQ(progress_[1].bytesRead, 57u * 500);
  EXPECT_EQ(progress_[2].bytesRead, bytes.size());
  EXPECT_EQ(DecodeMime("s.bin"), bytes);
}

TEST_F(EncodeDlgTest, SourceThatCannotBeOpened) {
  Configure();
  Encode(dir_ + "missing.bin", "MIME");
  EXPECT_TRUE(LogHas("Can't open binary attachment " + dir_ + "missing.bin"));
  EXPECT_TRUE(dlg_->SectionFiles().empty());
  EXPECT_TRUE(smtp_->Messages().empty());
  EXPECT_TRUE(progress_.empty());
}

TEST_F(EncodeDlgTest, FirstSectionFileCannotBeMade) {
  Configure();
  LimitedTempFiles none(app_->Services().tempFiles, 0);
  Encode(PutSource("a.bin", "abc"), "MIME", &none);
  EXPECT_TRUE(LogHas("Can't create attachment file /nonexistent/bin9999.dat"));
  EXPECT_TRUE(smtp_->Messages().empty());
}

TEST_F(EncodeDlgTest, LaterSectionFailureDeletesWhatWasWritten) {
  for (const char* keep : {"", "Delete Temp Files=NO\r\n"}) {
    SCOPED_TRACE(keep);
    Configure(std::string("Max UUEncode Size=10\r\n") + keep);
    LimitedTempFiles two(app_->Services().tempFiles, 2);
    std::string source = PutSource("a.bin", RandomBytes(45 * 162 * 4, 1));
    Encode(source, "uu", &two);
    EXPECT_FALSE(dlg_->Succeeded());
    EXPECT_TRUE(LogHas("Can't create attachment file /nonexistent/bin9999.dat"));
    ASSERT_EQ(dlg_->SectionFiles().size(), 2u);
    for (const std::string& f : dlg_->SectionFiles()) EXPECT_EQ(Exists(f), *keep != '\0') << f;
    EXPECT_TRUE(smtp_->Messages().empty());
    EXPECT_TRUE(Exists(source));
  }
}

TEST_F(EncodeDlgTest, ReadErrorDeletesTheSections) {
  Configure();
  // A folder opens for reading, but reading it fails.
  ASSERT_EQ(::mkdir((dir_ + "folder").c_str(), 0700), 0);
  Encode(dir_ + "folder", "MIME");
  EXPECT_FALSE(dlg_->Succeeded());
  EXPECT_TRUE(LogHas("Error reading from " + dir_ + "folder"));
  ASSERT_EQ(dlg_->SectionFiles().size(), 1u);
  EXPECT_FALSE(Exists(dlg_->SectionFiles()[0]));
  EXPECT_TRUE(smtp_->Messages().empty());
}

}  // namespace

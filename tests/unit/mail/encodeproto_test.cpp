// The encoder's pure pieces: the encoding a word picks, the section
// arithmetic, the exact line formats, the content type a name gets and the
// header text of each kind of section.
#include "mail/encodeproto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using encodeproto::Kind;

namespace {

// Goes through unsigned char, as AppendLine expects, and passes the size explicitly, so bytes
// above 0x7f and embedded zeros reach the encoder intact.
std::string Line(Kind kind, const std::string& bytes) {
  std::string out;
  encodeproto::AppendLine(kind, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out;
}

// Only the whole word "mime", in either letter case, picks MIME. A longer or shorter word, a
// leading space or an empty string falls back to uuencode.
TEST(EncodeProto, EncodingWord) {
  struct Case {
    const char* word;
    Kind kind;
  } cases[] = {{"MIME", Kind::Mime}, {"mime", Kind::Mime}, {"mIMe", Kind::Mime}, {"MIMEX", Kind::Uu},
               {"mim", Kind::Uu},    {"UU", Kind::Uu},     {"", Kind::Uu},      {" MIME", Kind::Uu}};
  for (const Case& c : cases) EXPECT_EQ(encodeproto::ChooseKind(c.word), c.kind) << c.word;
}

// The count comes from full lines only: full / lines, plus one if at least 4 lines are left over,
// and never below 1. For 57 * 135 bytes that is 135 / 131 = 1 with 4 over, so 2 sections; with 134
// full lines only 3 are over and they stay in section 1.
TEST(EncodeProto, SectionArithmetic) {
  // 10 KB: 131 MIME lines (10240 / 78), 162 uuencoded lines (10240 / 63).
  struct Case {
    Kind kind;
    uint64_t length;
    // Zero or a negative limit means no splitting: linesPerSection is then 0 and there is one
    // section, so code that divides by linesPerSection must check for 0 first.
    int64_t limitKb;
    uint64_t linesPerSection, sections;
  } cases[] = {
      {Kind::Mime, 10'000'000, 0, 0, 1},
      {Kind::Mime, 10'000'000, -3, 0, 1},
      {Kind::Mime, 0, 5, 131, 1},                    // 1 to 9 count as 10
      {Kind::Mime, 0, 1, 131, 1},
      {Kind::Uu, 0, 9, 162, 1},
      {Kind::Mime, 57 * 130, 10, 131, 1},
      {Kind::Mime, 57 * 131, 10, 131, 1},            // one more section would hold only the end
      {Kind::Mime, 57 * 134 + 56, 10, 131, 1},       // 3 full lines over: they join the last section
      {Kind::Mime, 57 * 135, 10, 131, 2},            // 4 over: a section of their own
      {Kind::Mime, 57 * (131 * 2 + 3), 10, 131, 2},
      {Kind::Mime, 57 * (131 * 2 + 4), 10, 131, 3},
      {Kind::Uu, 45 * (162 * 5 + 3) + 44, 10, 162, 5},
      {Kind::Uu, 45 * (162 * 5 + 4), 10, 162, 6},
      {Kind::Uu, 45 * 162 * 2, 20, 325, 1},          // 20480 / 63 = 325
  };
  for (const Case& c : cases) {
    encodeproto::Layout l = encodeproto::SectionLayout(c.kind, c.length, c.limitKb);
    EXPECT_EQ(l.linesPerSection, c.linesPerSection) << c.length << " " << c.limitKb;
    EXPECT_EQ(l.sections, c.sections) << c.length << " " << c.limitKb;
  }
}

// Section indexes start at 0 here, and the last section takes whatever remains, so its count can
// be lower or higher than linesPerSection.
TEST(EncodeProto, SectionLineCounts) {
  // 135 full MIME lines and a short one in two sections of 131: the second
  // holds 4 full lines and the short one.
  encodeproto::Layout l = encodeproto::SectionLayout(Kind::Mime, 57 * 135 + 7, 10);
  ASSERT_EQ(l.sections, 2u);
  EXPECT_EQ(encodeproto::SectionLineCount(Kind::Mime, 57 * 135 + 7, l, 0), 131u);
  EXPECT_EQ(encodeproto::SectionLineCount(Kind::Mime, 57 * 135 + 7, l, 1), 5u);
  // Uuencode: 164 full lines, a partial one and the empty one in one
  // section of nominally 162 lines.
  l = encodeproto::SectionLayout(Kind::Uu, 45 * 164 + 1, 10);
  ASSERT_EQ(l.sections, 1u);
  // 164 full lines are only 2 over 162, so they stay in one section: 164 + 1 partial + 1 empty =
  // 166. The empty line is counted for uuencode only; the MIME case above has none.
  EXPECT_EQ(encodeproto::SectionLineCount(Kind::Uu, 45 * 164 + 1, l, 0), 166u);
}

// Each group of 3 bytes becomes 4 characters, with = filling a short last group. Empty input still
// gives a bare line end.
TEST(EncodeProto, Base64Lines) {
  EXPECT_EQ(Line(Kind::Mime, ""), "\r\n");
  EXPECT_EQ(Line(Kind::Mime, "M"), "TQ==\r\n");
  EXPECT_EQ(Line(Kind::Mime, "Ma"), "TWE=\r\n");
  EXPECT_EQ(Line(Kind::Mime, "Man"), "TWFu\r\n");
  // The length is given because a plain literal would stop at the zero byte. The three bytes split
  // into the six-bit values 63, 63, 56 and 0.
  EXPECT_EQ(Line(Kind::Mime, std::string("\xff\xfe\x00", 3)), "//4A\r\n");
  std::string full = Line(Kind::Mime, std::string(57, '\xfb'));
  // 57 bytes make 19 groups, so 76 characters plus CR LF: the 78 that the section arithmetic
  // divides by.
  EXPECT_EQ(full.size(), 78u);
  std::string expected;
  for (int i = 0; i < 19; ++i) expected += "+/v7";
  EXPECT_EQ(full, expected + "\r\n");
  // Every character of the alphabet, in order.
  const unsigned char all[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
                               0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
                               0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                               0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
  EXPECT_EQ(Line(Kind::Mime, std::string(reinterpret_cast<const char*>(all), sizeof all)),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\r\n");
}

TEST(EncodeProto, UuencodeLines) {
  // A count of 0 and a six-bit 0 are both the grave accent.
  EXPECT_EQ(Line(Kind::Uu, ""), "`\r\n");
  // A character is its six-bit value plus 32. The count 3 gives #, and the bytes of "Cat" split
  // into 16, 54, 5 and 52, giving 0V%T.
  EXPECT_EQ(Line(Kind::Uu, "Cat"), "#0V%T\r\n");
  EXPECT_EQ(Line(Kind::Uu, std::string(3, '\0')), "#````\r\n");
  // A short group is filled with zero bits to four characters without padding marks; the count
  // character alone tells a decoder that one byte is real.
  EXPECT_EQ(Line(Kind::Uu, "C"), "!0P``\r\n");
  std::string full = Line(Kind::Uu, std::string(45, 'x'));
  EXPECT_EQ(full.size(), 63u);
  // 45 + 32 is 77, the letter M. With 60 data characters and CR LF the line comes to 63 bytes.
  EXPECT_EQ(full[0], 'M');
  // 14 bytes: the count character is a period, doubled for the wire.
  std::string dot = Line(Kind::Uu, std::string(14, 'a'));
  // 14 + 32 is 46, the period. SMTP strips one leading period from a line, so without the doubling
  // the receiver would lose the count character.
  EXPECT_EQ(dot.substr(0, 3), "..8");
  // Doubled period, count, five groups of four characters, CR LF: 24 bytes, one more than the
  // unescaped line.
  EXPECT_EQ(dot.size(), 1 + 1 + 20 + 2u);
}

// The extension is searched for anywhere in the name and letter case counts, so PHOTO.JPG stays
// octet-stream while x.jpg.old is a JPEG. When two match, the order of the tests decides and not
// the position in the name: GIF beats text, and MPEG beats JPEG.
TEST(EncodeProto, ContentTypeByLastMatchingTest) {
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"data.bin", "Content-type: application/octet-stream; name=\"data.bin\"\r\n"},
      {"PHOTO.JPG", "Content-type: application/octet-stream; name=\"PHOTO.JPG\"\r\n"},
      {"notes.txt", "Content-Type: text/plain; charset=US-ASCII; name=\"notes.txt\"\r\n"},
      {"a.txt.gif", "Content-Type: image/gif; name=\"a.txt.gif\"\r\n"},
      {"a.gif.txt", "Content-Type: image/gif; name=\"a.gif.txt\"\r\n"},
      {"x.jpg.old", "Content-Type: image/jpeg; name=\"x.jpg.old\"\r\n"},
      {"x.mpg.jpg", "Content-Type: video/mpeg; name=\"x.mpg.jpg\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeproto::ContentTypeLine(c.name), c.line);
}

TEST(EncodeProto, BaseNameAndSubjects) {
  EXPECT_EQ(encodeproto::BaseName("/home/joe/pics/cat.gif"), "cat.gif");
  EXPECT_EQ(encodeproto::BaseName("cat.gif"), "cat.gif");
  // A path that ends in a slash has nothing after it, so the name is empty.
  EXPECT_EQ(encodeproto::BaseName("/tmp/dir/"), "");
  // Section numbers are passed here counting from 1, unlike the index given to SectionHeader,
  // which counts from 0.
  EXPECT_EQ(encodeproto::Subject(Kind::Mime, "cat.gif", 1, 1), "cat.gif, MIME encoded section 1 of 1");
  EXPECT_EQ(encodeproto::Subject(Kind::Uu, "cat.gif", 3, 7), "cat.gif, uuencoded section 3 of 7");
}

// The second group is day, month from 1, two-digit year and hour, each as two hex digits: 5, 12,
// 26 and 23 give 05 0c 1a 17. The first number is padded to eight digits.
TEST(EncodeProto, PartialId) {
  std::tm t{};
  t.tm_mday = 5;
  t.tm_mon = 11;
  t.tm_year = 126;
  t.tm_hour = 23;
  EXPECT_EQ(encodeproto::PartialId(0x1234abcdu, t, "lab"), "QN.1234abcd.050c1a17@lab");
  EXPECT_EQ(encodeproto::PartialId(7, t, "hostname"), "QN.00000007.050c1a17@hostname");
}

// The begin line appears in the first section only, so that the joined sections form a single
// uuencoded file. The caption gets a number only when there are several sections, and the id is
// not used.
TEST(EncodeProto, UuencodeHeaders) {
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Uu, "joe@lab", "a.zip", 0, 1, "id"),
            "From: joe@lab\r\nReply-To: joe@lab\r\n\r\nUuencoded file a.zip\r\n\r\nbegin 666 a.zip\r\n");
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Uu, "joe@lab", "a.zip", 0, 3, "id"),
            "From: joe@lab\r\nReply-To: joe@lab\r\n\r\nUuencoded file a.zip, section 1\r\n\r\nbegin 666 a.zip\r\n");
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Uu, "joe@lab", "a.zip", 2, 3, "id"),
            "From: joe@lab\r\nReply-To: joe@lab\r\n\r\nUuencoded file a.zip, section 3\r\n\r\n");
}

TEST(EncodeProto, MimeHeaders) {
  const std::string front = "From: joe@lab\r\nReply-To: joe@lab\r\nMIME-Version: 1.0\r\n";
  const std::string mixed = "Content-type: multipart/mixed; boundary=\"Boundary\"\r\n\r\n";
  const std::string part =
      "This is a Mime message, which your current mail reader\r\n"
      "may not understand. Parts of the message will appear as\r\n"
      "text. To process the rest, use a Mime compatible reader\r\n"
      "or Base64 conversion utility.\r\n\r\n"
      "--Boundary\r\n"
      "Content-Type: text/plain; charset=US-ASCII; name=\"r.txt\"\r\n"
      "Content-transfer-encoding: base64\r\n\r\n";
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Mime, "joe@lab", "r.txt", 0, 1, "QN.1@h"), front + mixed + part);
  // The first partial encloses the real message's own headers after its outer ones. Joining the
  // bodies in order of number then yields a complete MIME message.
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Mime, "joe@lab", "r.txt", 0, 2, "QN.1@h"),
            front + "Content-type: message/partial;\r\n id=QN.1@h; number=1; total=2\r\n\r\n" +
                "Message-Id: <QN.1@h>\r\nMIME-Version: 1.0\r\n" + mixed + part);
  // A later section has the outer header only, so its body continues the base64 text directly. Its
  // id must equal the first section's for the parts to be matched.
  EXPECT_EQ(encodeproto::SectionHeader(Kind::Mime, "joe@lab", "r.txt", 1, 2, "QN.1@h"),
            front + "Content-type: message/partial;\r\n id=QN.1@h; number=2; total=2\r\n\r\n");
}

// The width is rounded down, so 999 of 1000 gives 39 and the bar fills only at the end. A zero
// length gives 0 instead of a division by zero.
TEST(EncodeProto, ProgressBarWidth) {
  struct Case {
    int inner;
    uint64_t read, length;
    int width;
  } cases[] = {{40, 0, 1000, 0},     {40, 500, 1000, 20},  {40, 999, 1000, 39},         {40, 1000, 1000, 40},
               {40, 0, 0, 0},        {0, 5, 10, 0},        {62, 3, 4, 46},
               {40, 1ull << 62, 1ull << 63, 20}};  // no overflow on huge files
  // In the last case a plain 64-bit inner * read would wrap: 40 * 2^62 is a multiple of 2^64, so
  // the width would come out as 0 instead of 20.
  for (const Case& c : cases) EXPECT_EQ(encodeproto::ProgressBarWidth(c.inner, c.read, c.length), c.width);
}

}  // namespace

// The header lines this program composes itself in front of what it sends:
// the Date text, the message identifier with its persistent counter, and the
// complete block the SMTP sender writes before a mail message file. The
// rest of each header (From, Reply-To, ...) comes from the message file.
//
// Everything here is a pure function of its arguments except
// TakeMessageIdPair, which reads and writes the counter through the
// settings it is given.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

class ISettings;

// "Sun, 25 Aug 1996 10:28:37 " (English names whatever the user's locale,
// local time, a trailing blank) followed directly by timezone, unchanged.
// The time is not converted: the Timezone setting must describe the
// machine's clock.
std::string MailDateText(time_t when, const std::string& timezone);

// A message identifier: the counter value and the tick count of the moment
// it was taken.
struct MessageIdPair {
  uint32_t number = 0;
  uint32_t tick = 0;
};

// Reads `Next Message Id` (default 1) as an unsigned decimal number, writes
// it back raised by one (wrapping at 32 bits), and pairs it with tick.
MessageIdPair TakeMessageIdPair(ISettings& settings, uint32_t tick);

// "Message-Id: <QN.0000000n.tttttttt@host>".
std::string MessageIdLine(const MessageIdPair& id, const std::string& host);

// The mailer line of every mail message.
inline constexpr std::string_view kMailerLine = "X-Mailer: Quillon by Hollibar Research Ltd";

// What a mail message's header block is made of.
struct MailHeaderValues {
  std::string date;  // MailDateText of the moment of sending (or copying)
  MessageIdPair id;
  std::string host;  // the local host name
  std::string to;    // the first recipient, as queued
  std::vector<std::string> cc;
  std::string subject;
};

// The lines of the block, in order and without line ends: Date, X-Mailer,
// Message-Id, To, then (only with copy recipients) "Cc: first" and one
// continuation line " next" per further copy recipient, every one of them
// but the last ending in ",", and last Subject.
std::vector<std::string> MailHeaderLines(const MailHeaderValues& values);

// The block as one text, every line ending in lineEnd: "\r\n" for the wire
// form (as it goes out after DATA), "\n" for a local copy.
std::string MailHeaderBlock(const MailHeaderValues& values, std::string_view lineEnd);

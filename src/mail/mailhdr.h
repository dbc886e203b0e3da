// The header lines this program composes itself in front of what it sends:
// the Date text, the message identifier with its persistent counter, and the
// complete block the SMTP sender writes before a mail message file. The
// rest of each header (From, Reply-To, ...) comes from the message file.
//
// The Date text and the identifier rules, which news posting shares, live
// in app/msgid.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/msgid.h"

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

// What every message and article this program composes carries: the Date
// text and the message identifier with its persistent counter. Mail and
// news share them, so an identifier is never given out twice.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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

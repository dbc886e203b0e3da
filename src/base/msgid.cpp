#include "base/msgid.h"

#include <cstdio>
#include <cstdlib>

#include "base/services.h"
#include "platform/timetext.h"

std::string MailDateText(time_t when, const std::string& timezone) {
  return platform::FormatLocalTime("%a, %d %b %Y %H:%M:%S ", when) + timezone;
}

MessageIdPair TakeMessageIdPair(ISettings& settings, uint32_t tick) {
  MessageIdPair id;
  id.number = settings.TakeCounter("Next Message Id", 1);
  id.tick = tick;
  return id;
}

std::string MessageIdLine(const MessageIdPair& id, const std::string& host) {
  char digits[40];
  std::snprintf(digits, sizeof digits, "%08x.%08x", static_cast<unsigned>(id.number),
                static_cast<unsigned>(id.tick));
  return "Message-Id: <QN." + std::string(digits) + "@" + host + ">";
}

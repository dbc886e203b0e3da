/*
 * Turns values the caller has gathered into header text. MailHeaderBlock joins the lines from
 * MailHeaderLines, which has MessageIdLine format the identifier. That identifier comes from
 * TakeMessageIdPair, called beforehand and once per message, because each call uses up a number.
 */
#include "mail/mailhdr.h"

#include <cstdio>
#include <cstdlib>

#include "app/services.h"
#include "platform/timetext.h"

std::string MailDateText(time_t when, const std::string& timezone) {
  return platform::FormatLocalTime("%a, %d %b %Y %H:%M:%S ", when) + timezone;
}

MessageIdPair TakeMessageIdPair(ISettings& settings, uint32_t tick) {
  MessageIdPair id;
  std::string text = settings.GetServiceString("Next Message Id", "1");
  // Text that does not start with a number gives 0, so the counter then continues from 1.
  id.number = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  id.tick = tick;
  settings.WriteServiceString("Next Message Id", std::to_string(static_cast<uint32_t>(id.number + 1)));
  return id;
}

std::string MessageIdLine(const MessageIdPair& id, const std::string& host) {
  char digits[40];
  // Both halves are padded to eight hex digits: number 26 and tick 255 give 0000001a.000000ff.
  std::snprintf(digits, sizeof digits, "%08x.%08x", static_cast<unsigned>(id.number),
                static_cast<unsigned>(id.tick));
  return "Message-Id: <QN." + std::string(digits) + "@" + host + ">";
}

std::vector<std::string> MailHeaderLines(const MailHeaderValues& v) {
  std::vector<std::string> lines;
  lines.reserve(6 + v.cc.size());
  lines.push_back("Date: " + v.date);
  lines.emplace_back(kMailerLine);
  lines.push_back(MessageIdLine(v.id, v.host));
  lines.push_back("To: " + v.to);
  for (size_t i = 0; i < v.cc.size(); ++i) {
    // The leading blank folds the header; without it the address would read as a new header line.
    std::string line = (i == 0 ? "Cc: " : " ") + v.cc[i];
    if (i + 1 < v.cc.size()) line += ',';
    lines.push_back(std::move(line));
  }
  lines.push_back("Subject: " + v.subject);
  return lines;
}

std::string MailHeaderBlock(const MailHeaderValues& values, std::string_view lineEnd) {
  std::string block;
  for (const std::string& line : MailHeaderLines(values)) {
    block += line;
    block += lineEnd;
  }
  return block;
}

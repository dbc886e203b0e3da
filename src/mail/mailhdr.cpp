#include "mail/mailhdr.h"

#include <cstdio>
#include <cstdlib>

#include "base/services.h"
#include "platform/timetext.h"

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

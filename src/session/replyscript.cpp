#include "session/replyscript.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace replyscript {

bool LineReader::Fill(bool& error) {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = true;
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::ReadLine(std::string& line, bool& error) {
  line.clear();
  error = false;
  bool any = false;
  for (;;) {
    if (pos_ >= len_ && !Fill(error)) return any || !line.empty();
    any = true;
    char c = buf_[pos_++];
    if (c == '\r') return true;
    if (c == '\n') continue;
    line.push_back(c);
  }
}

namespace {

void SkipBlanks(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
}

void SkipPastComma(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] != ',') ++pos;
  if (pos < line.size()) ++pos;
}

}  // namespace

std::string ReadStringField(std::string_view line, size_t& pos) {
  std::string value;
  SkipBlanks(line, pos);
  if (pos >= line.size()) return value;
  if (line[pos] != '"') {
    SkipPastComma(line, pos);
    return value;
  }
  ++pos;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == '"') {
      if (pos + 1 < line.size() && line[pos + 1] == '"') {
        value.push_back('"');
        pos += 2;
        continue;
      }
      ++pos;
      break;
    }
    value.push_back(c);
    ++pos;
  }
  SkipPastComma(line, pos);
  return value;
}

int ReadIntField(std::string_view line, size_t& pos) {
  SkipBlanks(line, pos);
  if (pos >= line.size()) return 0;
  long long value = 0;
  if (line[pos] >= '0' && line[pos] <= '9') {
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
      // A run of digits too long for an int stops growing rather than
      // wrapping into a negative flag.
      if (value <= INT_MAX) value = value * 10 + (line[pos] - '0');
      ++pos;
    }
  }
  SkipPastComma(line, pos);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

Command MatchCommand(std::string_view line, size_t& fieldsAt) {
  struct Entry {
    std::string_view keyword;
    Command command;
  };
  // The order matters: the first keyword the line starts with wins.
  static constexpr Entry kTable[] = {
      {"MailTo", Command::MailTo},
      {"MailCC", Command::MailCC},
      {"End Sub", Command::EndSub},
      {"RefreshNewsgroups", Command::RefreshNewsgroups},
      {"GetMessage", Command::GetMessage},
      {"Say", Command::Say},
      {"Comment", Command::Comment},
      {"GetWaitingMessages", Command::GetWaitingMessages},
      {"SendMail", Command::SendMail},
      {"AttachFile", Command::AttachFile},
      {"GetGroupArticles", Command::GetGroupArticles},
      {"CancelArticle", Command::CancelArticle},
  };
  for (const Entry& e : kTable) {
    if (line.substr(0, e.keyword.size()) == e.keyword) {
      fieldsAt = e.keyword.size();
      return e.command;
    }
  }
  fieldsAt = 0;
  return Command::None;
}

void SplitMailRecipients(const std::string& recipients, std::string& first, std::string& cc,
                         bool& hasCc) {
  size_t comma = recipients.find(',');
  if (comma == std::string::npos) {
    first = recipients;
    cc.clear();
    hasCc = false;
    return;
  }
  first = recipients.substr(0, comma);
  cc = recipients.substr(comma + 1);
  hasCc = true;
}

std::vector<std::string> SplitAttachRecipients(std::string_view text) {
  std::vector<std::string> list;
  for (;;) {
    size_t sep = text.find(',');
    if (sep == std::string_view::npos) sep = text.find(';');
    if (sep == std::string_view::npos) break;
    if (sep > 0) list.emplace_back(text.substr(0, sep));
    text.remove_prefix(sep + 1);
  }
  if (!text.empty()) list.emplace_back(text);
  return list;
}

std::string CancelArticleText(const std::string& sender, const std::string& replyTo,
                              const std::string& articleId) {
  // The poster sends CR LF "." CR LF after the file's last byte, so the file
  // ends with the body line itself: a terminator of its own would end the
  // article early and leave the server reading the rest as commands.
  std::string text;
  text += "Sender: " + sender + "\r\n";
  text += "From: " + sender + "\r\n";
  text += "Reply-To: " + replyTo + "\r\nControl: cancel " + articleId + "\r\n\r\n";
  text += "Message cancelled by author";
  return text;
}

}  // namespace replyscript

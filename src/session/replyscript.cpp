#include "session/replyscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <new>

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
    if (c == '\n' && skipLf_) {
      // The second half of a CR LF line end, maybe in the next read.
      skipLf_ = false;
      any = !line.empty();
      continue;
    }
    skipLf_ = c == '\r';
    if (c == '\r' || c == '\n') return true;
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

std::string ReadStringField(std::string_view line, size_t& pos, bool* unterminated) {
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
      SkipPastComma(line, pos);
      return value;
    }
    value.push_back(c);
    ++pos;
  }
  // The line ended inside the quotes: what was meant is unknown.
  if (unterminated) *unterminated = true;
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

std::string LoggableLine(std::string_view line) {
  constexpr size_t kMaxShown = 200;
  std::string out;
  for (size_t i = 0; i < line.size() && i < kMaxShown; ++i) {
    if (line[i] == '\0')
      out += "^@";
    else
      out.push_back(line[i]);
  }
  if (line.size() > kMaxShown) out += "...";
  return out;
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

namespace {

// One command line being read: its fields in order, and what makes it
// impossible to carry out.
class LineFields {
 public:
  LineFields(const std::string& line, size_t pos) : line_(line), pos_(pos) {}
  std::string String() { return ReadStringField(line_, pos_, &unterminated_); }
  int Int() { return ReadIntField(line_, pos_); }
  void Strings(std::initializer_list<std::string*> fields) {
    for (std::string* field : fields) *field = String();
  }
  // Why the line cannot be carried out, or null. `required` are the fields
  // the command cannot do without, `files` those it will read.
  const char* Refusal(std::initializer_list<const std::string*> required,
                      std::initializer_list<const std::string*> files, Sink& sink) const {
    if (unterminated_) return "a quoted field has no closing quote";
    for (const std::string* field : required)
      if (field->empty()) return "a field it needs is missing";
    for (const std::string* file : files)
      if (!sink.FileReadable(*file)) return "a file it names cannot be read";
    return nullptr;
  }

 private:
  std::string_view line_;
  size_t pos_;
  bool unterminated_ = false;
};

// Hands a line to the sink as refused when `why` is set; true when it was.
bool Refused(const char* why, const std::string& line, Sink& sink) {
  if (!why) return false;
  sink.BadLine(line, why);
  return true;
}

// One command line, its fields read from pos on. `haveMail` is the
// current message record: whether the last MailTo made one.
void RunCommand(Command command, const std::string& line, size_t pos, bool& haveMail, Sink& sink) {
  LineFields f(line, pos);
  switch (command) {
    case Command::MailTo: {
      Mail mail;
      mail.tag = f.String();
      std::string recipients = f.String();
      mail.flag = f.Int();
      mail.subject = f.String();
      mail.messageFile = f.String();
      haveMail = false;
      if (Refused(f.Refusal({&recipients, &mail.messageFile}, {&mail.messageFile}, sink), line, sink)) return;
      SplitMailRecipients(recipients, mail.firstRecipient, mail.cc, mail.hasCc);
      haveMail = sink.MailTo(mail);
      return;
    }
    case Command::MailCC: {
      std::string cc = f.String();
      if (Refused(f.Refusal({}, {}, sink), line, sink)) return;
      if (haveMail) sink.MailCC(cc);
      return;
    }
    case Command::RefreshNewsgroups: {
      std::string tag, file;
      f.Strings({&tag, &file});
      if (Refused(f.Refusal({&file}, {}, sink), line, sink)) return;
      sink.RefreshNewsgroups(tag, file);
      return;
    }
    case Command::GetMessage: {
      ArticleRequest r;
      f.Strings({&r.tag, &r.group, &r.article, &r.number, &r.comment});
      if (Refused(f.Refusal({&r.article}, {}, sink), line, sink)) return;
      sink.GetMessage(r);
      return;
    }
    case Command::Say:
    case Command::Comment: {
      // A follow-up names the article it answers in one more field; both
      // unused fields are read and dropped.
      Post post;
      post.isReply = command == Command::Comment;
      post.tag = f.String();
      post.newsgroups = f.String();
      f.String();
      if (post.isReply) f.String();
      f.Int();
      post.subject = f.String();
      post.articleFile = f.String();
      if (Refused(f.Refusal({&post.newsgroups, &post.articleFile}, {&post.articleFile}, sink), line, sink)) return;
      sink.PostArticle(post);
      return;
    }
    case Command::GetWaitingMessages: {
      std::string tag = f.String();
      if (Refused(f.Refusal({}, {}, sink), line, sink)) return;
      sink.GetWaitingMessages(tag);
      return;
    }
    case Command::AttachFile: {
      AttachmentRequest request;
      request.tag = f.String();
      request.sourcePath = f.String();
      request.recipients = SplitAttachRecipients(f.String());
      request.sender = f.String();
      request.encoding = f.String();
      const std::string noRecipient;
      const std::string& someRecipient = request.recipients.empty() ? noRecipient : request.recipients.front();
      if (Refused(f.Refusal({&request.sourcePath, &someRecipient}, {&request.sourcePath}, sink), line, sink))
        return;
      sink.AttachFile(request);
      return;
    }
    case Command::GetGroupArticles: {
      std::string tag, group, mode;
      f.Strings({&tag, &group, &mode});
      if (Refused(f.Refusal({&group}, {}, sink), line, sink)) return;
      sink.GetGroupArticles(tag, group, mode.empty() ? '\0' : mode[0]);
      return;
    }
    case Command::CancelArticle: {
      Cancel c;
      f.Strings({&c.tag, &c.newsgroups, &c.sender, &c.replyTo, &c.articleId});
      if (Refused(f.Refusal({&c.newsgroups, &c.articleId}, {}, sink), line, sink)) return;
      sink.CancelArticle(c);
      return;
    }
    case Command::SendMail:
    case Command::EndSub:
      return;
    case Command::None:
      sink.UnknownCommand(line);
      return;
  }
}

}  // namespace

LoadResult LoadReplyScriptFrom(int fd, Sink& sink) {
  LineReader reader(fd);
  std::string line;
  bool error = false;
  bool haveMail = false;
  try {
    bool ok = reader.ReadLine(line, error);
    if (error) {
      sink.ReadError();
      return LoadResult::kRead;
    }
    if (!ok || line != "Sub Script()") return LoadResult::kNotScript;
    while (!reader.AtEnd()) {
      bool got = reader.ReadLine(line, error);
      if (error) sink.ReadError();
      if (got && !line.empty()) {
        size_t pos = 0;
        Command command = MatchCommand(line, pos);
        if (command == Command::EndSub) break;
        try {
          // A NUL byte would cut any field it stands in (an address, a
          // file name) into something the reader never wrote.
          if (command != Command::None && line.find('\0') != std::string::npos) {
            haveMail = false;
            sink.BadLine(line, "it holds a NUL byte");
          } else {
            RunCommand(command, line, pos, haveMail, sink);
          }
        } catch (const std::bad_alloc&) {
          // The command is skipped; the lines after it may still fit.
          sink.OutOfMemory();
        }
      }
      // A read error ends the reading: the same position would fail again.
      if (error) break;
    }
  } catch (const std::bad_alloc&) {
    // No room for a line: where the next one begins is unknown.
    sink.OutOfMemory();
  }
  return LoadResult::kRead;
}

LoadResult LoadReplyScript(const std::string& path, Sink& sink) {
  // The reader leaves a regular file. Anything else is refused before a
  // byte is read: opening a FIFO for reading would wait for a writer that
  // never comes, and a link may point anywhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link, and a socket (which cannot be opened at all), are there but
    // are not scripts; anything else means there is nothing to read.
    return errno == ELOOP || errno == ENXIO ? LoadResult::kNotRegular : LoadResult::kAbsent;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LoadResult::kNotRegular;
  }
  LoadResult result = LoadReplyScriptFrom(fd, sink);
  ::close(fd);
  return result;
}

}  // namespace replyscript

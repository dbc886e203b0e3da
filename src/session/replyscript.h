// The reader's reply script: a file of command lines between "Sub Script()"
// and "End Sub", each line a keyword followed by comma-separated fields.
// LoadReplyScript reads a script and hands each command, its fields read
// and split, to a sink; the session controller is the sink that queues the
// work on its clients, and a test can be another. Below it are the pure
// pieces: line splitting, field readers, keyword matching and recipient
// splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// An attachment action of the script, handed to the attachment encoder.
struct AttachmentRequest {
  std::string tag;
  std::string sourcePath;
  std::vector<std::string> recipients;
  std::string sender;
  std::string encoding;
};

namespace replyscript {

// A MailTo line that names recipients and a message file.
struct Mail {
  std::string tag;
  std::string firstRecipient;
  bool hasCc = false;  // the recipients held a comma
  std::string cc;      // everything after the first comma, unsplit
  int flag = 0;
  std::string subject;
  std::string messageFile;
};

struct ArticleRequest {
  std::string tag, group, article, number, comment;
};

struct Post {
  std::string tag, newsgroups, subject, articleFile;
  bool isReply = false;  // Comment: a follow-up; Say: a new article
};

struct Cancel {
  std::string tag, newsgroups, sender, replyTo, articleId;
};

// Receives the commands of a script in file order, each with its fields.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues a mail; true when a message record was made. A MailCC line adds
  // to the record the last MailTo made, and only while it made one: a
  // MailTo without recipients or message file, or one that made no record,
  // leaves the following MailCC lines with nothing to add to.
  virtual bool MailTo(const Mail& mail) = 0;
  virtual void MailCC(const std::string& cc) = 0;
  virtual void RefreshNewsgroups(const std::string& tag, const std::string& listFile) = 0;
  virtual void GetMessage(const ArticleRequest& request) = 0;
  virtual void PostArticle(const Post& post) = 0;
  virtual void GetWaitingMessages(const std::string& tag) = 0;
  virtual void AttachFile(const AttachmentRequest& request) = 0;
  // mode is the first character of the mode text, 0 when it is empty.
  virtual void GetGroupArticles(const std::string& tag, const std::string& group, char mode) = 0;
  virtual void CancelArticle(const Cancel& cancel) = 0;

  // What went wrong on the way; reading goes on after an unknown command
  // and ends after a read error or when memory ran out.
  virtual void UnknownCommand(const std::string& line) = 0;
  virtual void ReadError() = 0;
  virtual void OutOfMemory() = 0;
  // A line with a known command that cannot be carried out: a field with
  // no closing quote, a NUL byte, a field the command cannot do without, or
  // a file it names that cannot be read. Nothing of the line is run; the
  // lines around it are.
  virtual void BadLine(const std::string& line, const char* why) = 0;
  // Whether a file a command will read (a message, an article, an
  // attachment's source) can be opened. Asked before the command is queued,
  // so a missing file fails its own line and never reaches a server.
  virtual bool FileReadable(const std::string& path) { return true; }
};

enum class LoadResult {
  kRead,           // the script was read (up to End Sub, the end or a read error)
  kAbsent,         // no file that could be opened: no actions, nothing to say
  kNotRegular,     // a FIFO, a device, a folder or a link in its place: refused
  kNotScript,      // the first line is not "Sub Script()": no actions
};

// Reads the script at path into sink. The file is opened without waiting
// and without following a link, and only a regular file is read, so a FIFO
// in its place cannot hold the session's start.
LoadResult LoadReplyScript(const std::string& path, Sink& sink);
// The same from a descriptor open for reading.
LoadResult LoadReplyScriptFrom(int fd, Sink& sink);

// Splits a file's bytes into script lines: a carriage return, a line feed
// or the pair CR LF ends a line, and the end of the data ends the last line.
// The reader on this system may write either line end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at the end of the data with nothing read. A read error ends the
  // data too: `error` is set and the line read so far is returned (true
  // when it is not empty).
  bool ReadLine(std::string& line, bool& error);
  bool AtEnd() const { return eof_ && pos_ >= len_; }

 private:
  bool Fill(bool& error);

  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool skipLf_ = false;  // the last line ended with a CR: an LF right after it is part of that end
};

// A string field from position `pos`: blanks skipped; "..." with doubled
// quotes standing for one, the rest up to and including the next comma
// skipped; an unquoted field is empty and skipped up to and including the
// next comma; the end of the line gives an empty field. A quoted field that
// runs to the end of the line without its closing quote sets *unterminated.
std::string ReadStringField(std::string_view line, size_t& pos, bool* unterminated = nullptr);
// An integer field: blanks skipped; a run of decimal digits, the rest up to
// and including the next comma skipped; anything else gives 0.
int ReadIntField(std::string_view line, size_t& pos);

enum class Command {
  None,
  MailTo,
  MailCC,
  EndSub,
  RefreshNewsgroups,
  GetMessage,
  Say,
  Comment,
  GetWaitingMessages,
  SendMail,
  AttachFile,
  GetGroupArticles,
  CancelArticle,
};

// The first keyword, in table order, that the line starts with
// (case-sensitive); `fieldsAt` is the position right after it.
Command MatchCommand(std::string_view line, size_t& fieldsAt);

// MailTo recipients: the text before the first comma is the first
// recipient, everything after it one copy text (hasCc tells whether there
// was a comma at all).
void SplitMailRecipients(const std::string& recipients, std::string& first, std::string& cc,
                         bool& hasCc);

// AttachFile recipients: split at the first comma, or when there is none at
// the first semicolon, again and again; a separator at the very start is
// dropped; blanks stay.
std::vector<std::string> SplitAttachRecipients(std::string_view text);

// A script line as the event log shows it: NUL bytes written as ^@ and a
// long line cut, so that a careless script cannot flood the log.
std::string LoggableLine(std::string_view line);

// The cancel article for an article identifier, with CR LF line ends.
std::string CancelArticleText(const std::string& sender, const std::string& replyTo,
                              const std::string& articleId);

}  // namespace replyscript

// The reader's reply script: a file of command lines between "Sub Script()"
// and "End Sub", each line a keyword followed by comma-separated fields.
// These are the pure pieces: line splitting, field readers, keyword
// matching and recipient splitting. The dispatch onto the clients lives
// with the status window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace replyscript {

// Splits a file's bytes into script lines: a carriage return ends a line,
// line feeds are dropped wherever they are, and the end of the data ends
// the last line.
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
};

// A string field from position `pos`: blanks skipped; "..." with doubled
// quotes standing for one, the rest up to and including the next comma
// skipped; an unquoted field is empty and skipped up to and including the
// next comma; the end of the line gives an empty field.
std::string ReadStringField(std::string_view line, size_t& pos);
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

// The cancel article for an article identifier, with CR LF line ends.
std::string CancelArticleText(const std::string& sender, const std::string& replyTo,
                              const std::string& articleId);

}  // namespace replyscript

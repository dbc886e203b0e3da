// CNntpGetMessageCommand: single articles the reader asked for by number or
// message identifier, fetched in one pipelined stream and written one after
// another into one article scratchpad in the reader's format:
//
//   ==========
//   comp/lang.c #12, from A_N_Other, 345 chars, Aug 07 14:05 96
//   Comment to 10                      (only for a follow-up)
//   ----------
//   the article, header and body, with LF line ends
//
// Every request of the run is an object of this class; the first one created
// sits in the session's queue and runs the whole list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "net/lineproto.h"
#include "news/nntpclnt.h"

namespace nntp {

// The name shown for the sender of an article, from the value of its first
// From: header: the name before an address in angle brackets, or the name in
// parentheses after an address, blanks turned into "_"; else the address
// itself. At most 255 characters, never a line end.
std::string ArticleSender(std::string_view fromValue);

// The time of an article from the value of its first Date: header, taken
// as local time (a time-zone part is ignored); 0 when it cannot be read.
time_t ArticleDate(std::string_view dateValue);

// The group as the reader files it: the first "." becomes "/".
std::string ConferenceGroupName(std::string_view group);

// The date as the summary line shows it ("Aug 07 14:05 96").
std::string SummaryDateText(time_t date);

}  // namespace nntp

class CNntpGetMessageCommand : public CNntpCommand {
 public:
  CNntpGetMessageCommand(std::string tag, std::string group, std::string article, std::string number,
                         std::string comment);
  ~CNntpGetMessageCommand() override;
  int Start() override;
  void OnResponseLine(char* line, int length, uint32_t step) override;
  void OnConnectionClosed() override;
  const char* LoggingName() const override { return "NNTPGETMSG"; }

  const std::string& Group() const { return group_; }
  const std::string& Article() const { return article_; }
  const std::string& Number() const { return number_; }
  const std::string& Comment() const { return comment_; }
  uint32_t ProgressTime() const { return progressTime_; }

 private:
  // The runner's work over the whole request list.
  bool SendRequest(CNntpGetMessageCommand& request);
  bool QueueReplyReads(CNntpGetMessageCommand& request);
  void NextRequest();
  void OnGroupReply(CNntpGetMessageCommand& request, const char* line);
  void OnArticleReply(CNntpGetMessageCommand& request, const char* line, int length);
  void ArticleLine(CNntpGetMessageCommand& request, char* line, int length);
  void WriteBlockHead(CNntpGetMessageCommand& request);
  void FinishArticle(CNntpGetMessageCommand& request);
  // Past `Nntp Max Article Size`: the article is given up and what of it
  // was written is cut off the scratchpad.
  void DropArticle(CNntpGetMessageCommand& request);
  bool Write(const char* data, size_t length);
  void WriteFailed();
  // Closes the scratchpad and hands over every article completed in it;
  // only then do they count as done in the success log.
  void HandOver();

  std::string group_;
  std::string article_;
  std::string number_;
  std::string comment_;
  // What this request's article told so far.
  std::string sender_;
  time_t date_ = 0;
  bool groupSent_ = false;
  // The group could not be selected and the article is asked for by
  // number: whatever the server sends comes from another group.
  bool discard_ = false;
  long lengthPosition_ = 0;
  long textPosition_ = 0;
  size_t placeholderLength_ = 0;
  bool headerWritten_ = false;
  std::string headerText_;
  std::string dateText_;
  long bytes_ = 0;
  // Bytes of the reply read so far, and whether it passed the limit.
  int64_t received_ = 0;
  bool overLimit_ = false;
  // Starts a second in the past so the first progress text shows at once.
  uint32_t progressTime_;

  // The runner's own state (the first request of the list).
  std::string scratchpadName_;
  FILE* scratchpad_ = nullptr;
  bool errorFlag_ = false;
  int64_t articleLimit_ = 0;
  // The rest of a reply line the line request cut is still to come; an LF
  // left from a line end the request cut between CR and LF is next.
  bool inReplyTail_ = false;
  bool lfPending_ = false;
  size_t sendPosition_ = 0;  // next request to send
  size_t readPosition_ = 0;  // request whose replies are being read
  long completeEnd_ = 0;     // end of the last article written whole
  std::vector<std::string> storedTags_;  // articles waiting for the hand-over
  lineproto::DataLineDecoder decoder_{lineproto::DotRule::Keep};
  bool atLineStart_ = true;
};

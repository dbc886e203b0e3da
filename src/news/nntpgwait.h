// CNntpGetWaitingCommand: the new articles of the reader's subscribed groups.
// The forum file lists the groups, each with the number of the last article
// already collected:
//
//   comp.lang.c 0000000120 anything else on the line is left alone
//
// For every group that a GetGroupArticles action gave a mode ('h' headers
// only, 'f' whole articles) the command selects the group, asks for the
// headers of the articles beyond that number 50 at a time, lets the killfile
// and the cross-post filter judge each, asks for the bodies it keeps, and
// writes an rnews batch that goes to the importer when the group is done:
//
//   #! rnews 1234     CR LF     whole article: count padded to 9 places
//   <1234 bytes: header lines, empty line, body lines, LF ended>
//   #! rnews 310 CR LF          headers only
//   <310 bytes of header lines>
//
// The number in the forum file is rewritten in place after every article,
// and never runs ahead of the batch: an article's bytes are in the file
// before its number is, and articles settle strictly in number order, so a
// run killed at any point loses nothing and repeats at most the article it
// was writing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "net/lineproto.h"
#include "news/collectlines.h"
#include "news/nntpclnt.h"

namespace nntp {

// HEAD requests in flight at most.
constexpr size_t kHeadsAhead = 50;

}  // namespace nntp

class CNntpGetWaitingCommand : public CNntpCommand {
 public:
  CNntpGetWaitingCommand(std::string tag, const ISettings& settings);
  ~CNntpGetWaitingCommand() override;
  int Start() override;
  void OnResponseLine(char* line, int length, uint32_t step) override;
  void OnConnectionClosed() override;
  void Finish() override;
  // Keeps the disk at most two seconds behind also while the server is
  // slow to send the next article.
  void OnTick() override;
  const char* LoggingName() const override { return "NNTPGETWAITING"; }

  const std::string& ForumFile() const { return forumFile_; }
  // `Nntp Max Article Size` in bytes: header and body of one article.
  int64_t ArticleLimit() const { return articleLimit_; }
  int NewMessageLimit() const { return newMessageLimit_; }
  bool FilterCrossPosts() const { return filterCrossPosts_; }

 private:
  // One article asked for with HEAD.
  struct Request {
    long number = 0;
    bool bodyAsked = false;
    // Judged and, when it has one, its entry complete (on disk, or held in
    // `header` until the articles before it have settled).
    bool done = false;
    bool holdsEntry = false;
    // Larger than `Nntp Max Article Size`: nothing of it is kept, and its
    // replies are only read to their end.
    bool dropped = false;
    // Bytes of its HEAD and BODY replies so far, as they came.
    int64_t received = 0;
    std::string header;
  };

  // Reads forum lines until a group is selected: 1, or 0 at the end.
  int NextGroup();
  // Where the forum line that goes on at pos ends (its CR or LF, or the
  // end of the file): a line longer than the read buffer is passed over
  // whole.
  off_t LineEndFrom(off_t pos);
  void OnGroupReply(const char* line, int length);
  // 0 when nothing is new in the group.
  int StartHeaders();
  bool TopUp();
  bool RequestFront();
  void OnHeadReply(const char* line, int length);
  // A HEAD or BODY reply must answer the request at the front: its status
  // line, and for a 22x reply the article number asked for.
  bool CheckArticleReply(const char* command, int positive, const char* line, int length);
  // The replies no longer answer what was asked: nothing more can be taken
  // from this connection, so it ends; what has settled is kept.
  void OutOfStep(const std::string& command, std::string_view reply);
  // Counts a piece of the front article's replies; past the limit the
  // article is given up (true).
  bool CountArticleBytes(Request& request, int length);
  void DropArticle(Request& request);
  // Headers wait in memory for the articles before them (50 may be in
  // flight). Past twice the article limit in all, the article whose header
  // is coming is given up, so that what a server sends can never hold more
  // than that.
  uint64_t HeldHeaderBytes() const;
  void DropHeldArticle(Request& request);
  // The reply of an article given up has gone on to twice the limit: the
  // server is not ending it, and only the connection's end ends it.
  void EndEndlessArticle(Request& request);
  // A line of an article given up: its end settles it, twice the limit
  // ends the connection, anything else asks for the next line (step).
  void ReadOnPastTheLimit(Request& request, bool end, uint32_t step);
  void OnHeaderLine(char* line, int length);
  void HeaderLine(std::string_view line);
  void HeadersDone();
  void AskBody();
  void OnBodyReply(const char* line, int length);
  void OnBodyLine(char* line, int length);
  // The reply-order front is finished: it leaves the reply queue, the
  // settled articles are written out, the queue is topped up.
  void ArticleDone();
  // Writes out the leading finished articles and their numbers.
  void Settle();
  bool WriteBackNumber(long number);
  void GroupFinished();
  // Batch first, then the forum file: on disk, the forum's number never
  // runs ahead of the batch.
  void Sync();
  void SyncWhenDue();
  bool Write(const char* data, size_t length);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Body bytes gather here and go to the file in large writes, always
  // before the article counts as collected.
  bool FlushBody();
  void WriteFailed();
  void ShowCounts();
  void CloseForum();

  std::string forumFile_;
  int newMessageLimit_;
  bool filterCrossPosts_;
  int64_t articleLimit_;

  int forum_ = -1;
  off_t readPosition_ = 0;  // where the next forum line is read
  off_t numberPosition_ = 0;
  std::string group_;
  char mode_ = 'x';
  long storedNumber_ = 0;
  long nextToAsk_ = 0;
  long settledNumber_ = 0;  // the last number written back
  // In the order their replies arrive.
  std::deque<Request*> replies_;
  // In number order: every request not yet settled.
  std::deque<std::unique_ptr<Request>> window_;
  std::unordered_set<std::string> seenIds_;
  bool killfileActive_ = false;
  // Error replies read in place of the GROUP reply (left over from earlier
  // commands).
  int strays_ = 0;
  bool duplicate_ = false;
  int headerCount_ = 0;
  int wholeCount_ = 0;
  long entryStart_ = 0;
  long entryLength_ = 0;
  lineproto::DataLineDecoder decoder_{lineproto::DotRule::Keep};
  std::string partialLine_;  // a header line that arrives in pieces
  std::string body_;
  // The batch could not be written: the group's replies are read to the
  // end, nothing more is written, and the command stops.
  bool broken_ = false;
  bool dirty_ = false;  // written since the last sync
  uint32_t syncTime_ = 0;
};

// CNntpPostCommand: posts one article the reader prepared as a file (a new
// article, a follow-up, or a cancel request). The command composes the first
// header lines itself and sends the file behind them unchanged: the file
// holds the rest of the header, the empty line and the body in wire form
// (CR LF line ends, leading dots doubled), without the final "." line, which
// the command adds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "news/nntpclnt.h"

class ISettings;

namespace nntp {

// What the composed header lines are made of.
struct PostHeaderValues {
  std::string date;  // the Date text: local time and the Timezone setting
  std::string newsgroups;
  std::string organization;  // no Organization line when empty
  uint32_t idNumber = 0;     // the Next Message Id counter's value
  uint32_t idTick = 0;       // the tick count when it was taken
  std::string host;          // the local host name
  std::string subject;
};

// The line that names the program; it ends in the maker's web address.
inline constexpr const char kNewsreaderLine[] =
    "X-Newsreader: Quillon by Hollibar Research Ltd, http://www.hollibar.example/";

// Date, Newsgroups, Mime-Version, Content-Type, Content-Transfer-Encoding,
// X-Newsreader, Organization (only when set), Message-Id, Subject: eight or
// nine lines, without line ends.
std::vector<std::string> PostHeaderLines(const PostHeaderValues& values);

}  // namespace nntp

class CNntpPostCommand : public CNntpCommand {
 public:
  CNntpPostCommand(std::string tag, std::string newsgroups, std::string subject, std::string file,
                   bool isReply, bool isCancel);
  ~CNntpPostCommand() override;
  int Start() override;
  void OnResponseLine(char* line, int length, uint32_t step) override;
  void OnDataSent(const char* buffer, int bytes, uint32_t step) override;
  const char* LoggingName() const override { return "NNTPPOST"; }

  const std::string& Newsgroups() const { return newsgroups_; }
  const std::string& Subject() const { return subject_; }
  const std::string& FilePath() const { return filePath_; }
  bool IsReply() const { return isReply_; }
  bool IsCancel() const { return isCancel_; }

 private:
  void SendArticle();
  void SendNextPiece();
  void CloseFile();

  std::string newsgroups_;
  std::string subject_;
  std::string filePath_;
  bool isReply_;
  bool isCancel_;
  int fd_ = -1;
  uint32_t progressTime_ = 0;
  long bytesSent_ = 0;
};

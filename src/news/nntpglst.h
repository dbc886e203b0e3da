// CNntpGroupListCommand: fetches the server's whole newsgroup list with LIST
// into a temporary file beside the message base, and puts it in place of the
// file the reader named only once it is complete, so an interrupted
// transfer never leaves a cut list behind. On success the list's path and
// the time are written to the settings for the reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "news/nntpclnt.h"

namespace nntp {

// Reads the lines of a LIST reply as the line requests deliver them and
// gives the bytes to store: every byte as it came, CR LF included, up to the
// closing "." line, which is not stored.
//
// The "." line counts only at the start of a server line (after a CR LF):
// the last piece of an over-long line that happens to be "." CR LF is list
// text. A cut may fall between the CR and the LF of a line end; the piece
// after it then begins with that LF, and what follows the LF starts a line.
class ListLineReader {
 public:
  // Appends the bytes to store to out. Sets *end when the closing line is
  // complete in this piece: nothing after it is read.
  void Take(std::string_view piece, std::string& out, bool* end);
  void Reset();

 private:
  enum class State : uint8_t { kLineStart, kMidLine, kAfterCr, kDot, kDotCr };
  State state_ = State::kLineStart;
};

}  // namespace nntp

class CNntpGroupListCommand : public CNntpCommand {
 public:
  CNntpGroupListCommand(std::string tag, std::string targetPath, const std::string& messageBase);
  ~CNntpGroupListCommand() override;
  int Start() override;
  void OnResponseLine(char* line, int length, uint32_t step) override;
  const char* LoggingName() const override { return "NNTPGROUPS"; }

  const std::string& TargetPath() const { return targetPath_; }
  const std::string& TempPath() const { return tempPath_; }

 private:
  void ListLine(char* line, int length);
  void Complete();

  std::string targetPath_;
  std::string tempPath_;
  FILE* file_ = nullptr;
  bool writeFailed_ = false;
  uint32_t progressTime_ = 0;
  long bytes_ = 0;
  nntp::ListLineReader reader_;
  std::string pending_;
};

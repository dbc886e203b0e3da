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
#include <vector>

#include "net/lineproto.h"
#include "news/nntpclnt.h"

namespace nntp {

// Why a line of the list is not a newsgroup entry.
enum class ListLineFault : uint8_t {
  kNone,
  kTooLong,   // longer than kListLineLimit
  kControl,   // a NUL, a bare CR or LF, or another control byte
  kFields,    // fewer than four fields (name, last, first, flag)
  kNumber,    // an article number that is not 1 to 10 decimal digits
  kRange,     // last + 1 < first: no group is ever numbered so
};

// A list line longer than this is no newsgroup entry.
inline constexpr size_t kListLineLimit = 4096;

// Checks one list line, without its CR LF: "name last first flag", fields
// parted by blanks or tabs, the numbers unsigned decimals of at most ten
// significant digits, last no less than first - 1 (an empty group may
// show last = first - 1, or both 0).
ListLineFault CheckListLine(std::string_view line);
const char* ListLineFaultText(ListLineFault fault);

// A size setting in KB as a byte count: defaultKb when it is absent, zero or
// negative.
int64_t KilobyteSetting(const ISettings& settings, const char* key, int defaultKb);

// Takes the stored bytes of a list (whole lines with their CR LF, as a
// data-line decoder that keeps line ends gives them, in any pieces) and passes on, byte for byte,
// only the lines that are newsgroup entries. Holds at most one line of
// kListLineLimit bytes; the rest of an over-long line is counted, not kept.
class ListEntryFilter {
 public:
  struct LeftOut {
    ListLineFault fault;
    std::string line;  // its first bytes, for the log
  };
  // Only the first few lines left out are kept to be told; all are counted.
  static constexpr size_t kLeftOutKept = 5;
  static constexpr size_t kLeftOutShown = 80;

  // Appends every whole entry line of text to out.
  void Take(std::string_view text, std::string& out);
  // The rest of the line under way is dropped without a word: it belongs
  // to the reply line before the list (afterCr: its CR has been seen).
  void SkipLine(bool afterCr);
  void Reset();
  long LeftOutCount() const { return leftOutCount_; }
  const std::vector<LeftOut>& FirstLeftOut() const { return leftOut_; }

 private:
  void EndLine(std::string& out);
  void Note(ListLineFault fault);

  std::string line_;
  bool overLong_ = false;
  bool afterCr_ = false;
  bool skip_ = false;
  long leftOutCount_ = 0;
  std::vector<LeftOut> leftOut_;
};

}  // namespace nntp

class CNntpGroupListCommand : public CNntpCommand {
 public:
  CNntpGroupListCommand(std::string tag, std::string targetPath, const std::string& messageBase);
  ~CNntpGroupListCommand() override;
  int Start() override;
  void OnResponseLine(char* line, int length, uint32_t step) override;
  // A list cut off (the server dropped it, or the run was aborted) leaves
  // no temporary file behind.
  void OnConnectionClosed() override;
  const char* LoggingName() const override { return "NNTPGROUPS"; }

  const std::string& TargetPath() const { return targetPath_; }
  const std::string& TempPath() const { return tempPath_; }

 private:
  void ListLine(char* line, int length);
  void Complete();
  // Past `Nntp Max List Size`: the list is given up and its file removed.
  void DropList();
  void RemoveTempFile();
  void LogLeftOutLines();

  std::string targetPath_;
  std::string tempPath_;
  FILE* file_ = nullptr;
  bool writeFailed_ = false;
  bool dropped_ = false;
  uint32_t progressTime_ = 0;
  long bytes_ = 0;
  // Bytes of the reply read so far, and the most that is taken.
  int64_t received_ = 0;
  int64_t limit_ = 0;
  // The list's lines are stored as they came, CR LF and all, up to the
  // closing "." line.
  lineproto::DataLineDecoder decoder_{lineproto::DotRule::Keep, lineproto::LineEnd::Keep};
  nntp::ListEntryFilter filter_;
  std::string entries_;
};

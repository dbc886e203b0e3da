// The status window's face on a terminal: an ncurses panel with the title,
// the five status rows and their throughput fields inside the "Status"
// frame, an activity mark, an Abort hint and an About box. The controller
// keeps the texts; the panel only draws them and turns keys into commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class EventLoop;
}

// The attachment encoder's progress box, drawn over the rows while it runs:
// its title, the file it encodes and a bar of the bytes read so far.
struct ProgressBox {
  bool shown = false;
  std::string title;
  std::string path;
  uint64_t bytesRead = 0;
  uint64_t length = 0;
};

// What the panel shows. Row 0 is the status line; rows 1-4 are POP3,
// SMTP Tx, SMTP Rx and NNTP. Rate 0 is the total beside the status line.
struct PanelModel {
  std::string title;
  std::array<std::string, 5> rows;
  std::array<std::string, 5> rates;
  bool phase = false;  // which of the two activity marks is shown
  ProgressBox progress;
  // Why the run could not do its work at all (no dial-up line), for the
  // summary printed when the run ends; empty when there is nothing to say.
  std::string failure;
};

enum class PanelKind {
  None,     // nothing drawn: the sched switch, or standard output is no terminal
  Full,     // the whole window
  Compact,  // one line: the window shown minimised
};

class CStatusPanel {
 public:
  virtual ~CStatusPanel() = default;
  // Starts drawing and, where there is a panel, reading keys through the
  // loop. onAbort runs for the Escape key.
  virtual void Open(platform::EventLoop& loop, std::function<void()> onAbort) = 0;
  virtual void Draw(const PanelModel& model) = 0;
  // Ends the panel and gives the terminal back.
  virtual void Close(const PanelModel& model) = 0;
  virtual void ShowAbout() = 0;
  virtual PanelKind Kind() const = 0;
};

// The captions of the five rows, in row order.
extern const std::array<const char*, 5> kRowCaptions;
// The window's title before the service name is appended.
extern const char kWindowTitle[];
extern const char kAboutTitle[];
extern const char kAboutText[];
extern const char kAbortHint[];

// The rows as plain text lines, caption, text and right-aligned rate in a
// line of `width` characters; used for the final print and by the panel.
std::string FormatRowLine(const PanelModel& model, int row, int width);
// A text with its control characters in caret form (ESC as ^[).
std::string VisibleText(const std::string& text);
// What is left on standard output when the session ends: the title, the
// status line and one line per protocol with its last row text and rate.
std::string SummaryText(const PanelModel& model);

PanelKind ChoosePanelKind(bool sched, bool iconic, bool stdoutIsTerminal);
std::unique_ptr<CStatusPanel> MakeStatusPanel(PanelKind kind);

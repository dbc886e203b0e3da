#include "session/statuspanel.h"

#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "mail/encodeproto.h"
#include "platform/eventloop.h"

const std::array<const char*, 5> kRowCaptions = {"Status:", "POP3:", "SMTP Tx:", "SMTP Rx:", "NNTP:"};
const char kWindowTitle[] = "Quillon Internet Communications - ";
const char kAboutTitle[] = "About QN Internet Communications";
const char kAboutText[] = "QN Internet Communications Version 1.0";
const char kAbortHint[] = "[Esc] Abort";

namespace {

// Whether the terminal named by TERM can be driven at all (defined at the
// end of this file, away from the macros of the terminal database header).
bool TerminalUsable();

constexpr int kPanelWidth = 64;
constexpr int kCaptionWidth = 8;
// The two phases of the activity mark, like the window's two icons.
constexpr const char* kMarks[2] = {"(*)", "( )"};

std::string Fit(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width);
}

class NullPanel : public CStatusPanel {
 public:
  void Open(platform::EventLoop&, std::function<void()>) override {}
  void Draw(const PanelModel&) override {}
  void Close(const PanelModel&) override {}
  void ShowAbout() override {}
  PanelKind Kind() const override { return PanelKind::None; }
};

class CursesPanel : public CStatusPanel {
 public:
  explicit CursesPanel(PanelKind kind) : kind_(kind) {}
  ~CursesPanel() override {
    if (open_) endwin();
    if (screen_) delscreen(screen_);
  }

  void Open(platform::EventLoop& loop, std::function<void()> onAbort) override {
    onAbort_ = std::move(onAbort);
    // A terminal that cannot be driven leaves the session without a panel;
    // asking first spares the half-made screen a failed newterm leaves.
    if (!TerminalUsable()) return;
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) return;
    set_term(screen_);
    open_ = true;
    // Escape must act at once, not after the default second of waiting
    // for the rest of a function-key sequence.
    set_escdelay(25);
    cbreak();  // Ctrl-C still raises SIGINT, which is Abort
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    loop_ = &loop;
    if (isatty(0)) {
      watching_ = true;
      loop.WatchFd(0, POLLIN, [this](short revents) { OnInput(revents); });
    }
  }

  void Draw(const PanelModel& model) override {
    if (!open_) return;
    last_ = model;
    erase();
    if (kind_ == PanelKind::Compact)
      DrawCompact(model);
    else
      DrawFull(model);
    // The minimised window hides the encoder's box with it.
    if (kind_ == PanelKind::Full && model.progress.shown) DrawProgress(model.progress);
    if (aboutShown_) DrawAbout();
    refresh();
  }

  void Close(const PanelModel& model) override {
    if (!open_) return;
    if (watching_ && loop_) loop_->UnwatchFd(0);
    watching_ = false;
    endwin();
    open_ = false;
  }

  void ShowAbout() override {
    aboutShown_ = true;
    Draw(last_);
  }

  PanelKind Kind() const override { return kind_; }

 private:
  void OnInput(short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // The terminal went away; the hang-up signal ends the session.
      if (loop_) loop_->UnwatchFd(0);
      watching_ = false;
      return;
    }
    int ch;
    while ((ch = getch()) != ERR) {
      if (aboutShown_) {
        // The About box is modal: any key is its OK button.
        aboutShown_ = false;
        Draw(last_);
        continue;
      }
      switch (ch) {
        case 27:  // Escape
          if (onAbort_) onAbort_();
          break;
        case '?':
        case KEY_F(1):
          ShowAbout();
          break;
        case KEY_RESIZE:
          Draw(last_);
          break;
        default:  // Enter and everything else: nothing
          break;
      }
    }
  }

  void DrawFull(const PanelModel& model) {
    int width = std::min(COLS, kPanelWidth);
    if (width < 20) width = COLS;
    attron(A_BOLD);
    mvaddnstr(0, 0, model.title.c_str(), width);
    attroff(A_BOLD);
    // The "Status" frame around the rows.
    int top = 1;
    mvaddch(top, 0, ACS_ULCORNER);
    mvhline(top, 1, ACS_HLINE, width - 2);
    mvaddch(top, width - 1, ACS_URCORNER);
    mvaddstr(top, 2, " Status ");
    for (int row = 0; row < 5; ++row) {
      mvaddch(top + 1 + row, 0, ACS_VLINE);
      std::string line = FormatRowLine(model, row, width - 4);
      mvaddnstr(top + 1 + row, 2, line.c_str(), width - 4);
      mvaddch(top + 1 + row, width - 1, ACS_VLINE);
    }
    mvaddch(top + 6, 0, ACS_LLCORNER);
    mvhline(top + 6, 1, ACS_HLINE, width - 2);
    mvaddch(top + 6, width - 1, ACS_LRCORNER);
    mvaddstr(top + 7, 1, kMarks[model.phase ? 0 : 1]);
    std::string hint = std::string(kAbortHint) + "   [?] About";
    mvaddnstr(top + 7, std::max(0, width - 1 - static_cast<int>(hint.size())), hint.c_str(), width);
  }

  void DrawCompact(const PanelModel& model) {
    std::string line = std::string(kMarks[model.phase ? 0 : 1]) + " " + model.title + ": " +
                       model.rows[0] + "  " + model.rates[0] + "  " + kAbortHint;
    mvaddnstr(0, 0, line.c_str(), COLS);
  }

  void DrawProgress(const ProgressBox& box) {
    int w = std::min(COLS, kPanelWidth) - 4;
    if (w < 12) return;
    int h = 6;
    int y = std::max(0, (LINES - h) / 2);
    int x = std::max(0, (std::min(COLS, kPanelWidth) - w) / 2);
    DrawFrame(y, x, h, w);
    mvaddnstr(y, x + 2, Fit(box.title, static_cast<size_t>(w - 4)).c_str(), w - 4);
    mvaddnstr(y + 2, x + 2, Fit(box.path, static_cast<size_t>(w - 4)).c_str(), w - 4);
    // The bar's frame, and the bar one cell in from it.
    int inner = w - 6;
    mvaddch(y + 3, x + 2, '[');
    mvaddch(y + 3, x + 3 + inner, ']');
    int filled = encodeproto::ProgressBarWidth(inner, box.bytesRead, box.length);
    attron(A_REVERSE);
    mvhline(y + 3, x + 3, ' ', filled);
    attroff(A_REVERSE);
  }

  // A blanked box with a line frame.
  void DrawFrame(int y, int x, int h, int w) {
    for (int i = 0; i < h; ++i) mvhline(y + i, x, ' ', w);
    mvaddch(y, x, ACS_ULCORNER);
    mvhline(y, x + 1, ACS_HLINE, w - 2);
    mvaddch(y, x + w - 1, ACS_URCORNER);
    for (int i = 1; i < h - 1; ++i) {
      mvaddch(y + i, x, ACS_VLINE);
      mvaddch(y + i, x + w - 1, ACS_VLINE);
    }
    mvaddch(y + h - 1, x, ACS_LLCORNER);
    mvhline(y + h - 1, x + 1, ACS_HLINE, w - 2);
    mvaddch(y + h - 1, x + w - 1, ACS_LRCORNER);
  }

  void DrawAbout() {
    int w = static_cast<int>(sizeof kAboutText) + 6;
    int h = 7;
    int y = std::max(0, (LINES - h) / 2);
    int x = std::max(0, (std::min(COLS, kPanelWidth) - w) / 2);
    DrawFrame(y, x, h, w);
    mvaddnstr(y, x + 2, kAboutTitle, w - 4);
    mvaddnstr(y + 2, x + 3, kAboutText, w - 6);
    mvaddstr(y + 4, x + (w - 4) / 2, "[OK]");
  }

  PanelKind kind_;
  SCREEN* screen_ = nullptr;
  bool open_ = false;
  bool watching_ = false;
  bool aboutShown_ = false;
  platform::EventLoop* loop_ = nullptr;
  std::function<void()> onAbort_;
  PanelModel last_;
};

}  // namespace

std::string VisibleText(const std::string& text) {
  // Row texts can carry a server's own words (a POP3 error reply, say).
  // Control characters go out in the caret form the panel itself shows, so
  // that nothing a peer sends reaches the terminal as an escape sequence
  // when the rows are printed after the panel has closed.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += '^';
      out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string FormatRowLine(const PanelModel& model, int row, int width) {
  std::string caption = kRowCaptions[static_cast<size_t>(row)];
  std::string line(static_cast<size_t>(std::max(0, kCaptionWidth - static_cast<int>(caption.size()))), ' ');
  line += caption + " ";
  const std::string& rate = model.rates[static_cast<size_t>(row)];
  int room = width - static_cast<int>(line.size()) - static_cast<int>(rate.size()) - 1;
  if (room < 0) room = 0;
  std::string text = Fit(VisibleText(model.rows[static_cast<size_t>(row)]), static_cast<size_t>(room));
  line += text;
  int pad = width - static_cast<int>(line.size()) - static_cast<int>(rate.size());
  line += std::string(static_cast<size_t>(std::max(1, pad)), ' ');
  line += rate;
  return line;
}

std::string SummaryText(const PanelModel& model) {
  std::string out = VisibleText(model.title) + "\n";
  for (int row = 0; row < 5; ++row) out += FormatRowLine(model, row, kPanelWidth) + "\n";
  if (!model.failure.empty()) out += "Failed: " + VisibleText(model.failure) + "\n";
  return out;
}

PanelKind ChoosePanelKind(bool sched, bool iconic, bool stdoutIsTerminal) {
  if (sched || !stdoutIsTerminal) return PanelKind::None;
  return iconic ? PanelKind::Compact : PanelKind::Full;
}

std::unique_ptr<CStatusPanel> MakeStatusPanel(PanelKind kind) {
  if (kind == PanelKind::None) return std::make_unique<NullPanel>();
  return std::make_unique<CursesPanel>(kind);
}

// The terminal database header defines short lower-case macros (lines,
// columns, ...), so it comes last.
#include <term.h>

namespace {

bool TerminalUsable() {
  int status = 0;
  if (setupterm(nullptr, 1, &status) != OK) return false;
  del_curterm(cur_term);
  return true;
}

}  // namespace

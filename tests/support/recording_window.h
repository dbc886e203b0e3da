// A stand-in status window for protocol tests: it records the texts set
// into one row, as the controller's panel would show them (the texts of
// numbers from the program's own table, without an application object).
#pragma once

#include <string>
#include <vector>

#include "base/statuswnd.h"
#include "support/fake_services.h"

namespace sktest {

class RecordingWindow : public CStatusWindow {
 public:
  explicit RecordingWindow(StatusRow row) : row_(row) {}
  void SetRowText(StatusRow row, const std::string& text) override {
    if (row == row_) rows.push_back(text);
  }
  void SetRowMessage(StatusRow row, unsigned id) override {
    // The program's own text, formatted without arguments as the panel
    // does.
    char text[256];
    texts_.FormatMessageText(text, id);
    if (row == row_) rows.push_back(text);
  }
  void StartSenderTimer() override {}
  void StopSenderTimer() override {}
  bool Saw(const std::string& text) const {
    for (const auto& r : rows)
      if (r == text) return true;
    return false;
  }
  std::vector<std::string> rows;

 private:
  StatusRow row_;
  FakeEventLog texts_;
};

}  // namespace sktest

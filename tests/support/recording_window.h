// A stand-in status window for protocol tests: it records the texts set
// into one row, as the controller's panel would show them.
#pragma once

#include <string>
#include <vector>

#include "app/Internet.h"
#include "base/statuswnd.h"

namespace sktest {

class RecordingWindow : public CStatusWindow {
 public:
  explicit RecordingWindow(StatusRow row) : row_(row) {}
  void SetRowText(StatusRow row, const std::string& text) override {
    if (row == row_) rows.push_back(text);
  }
  void SetRowMessage(StatusRow row, unsigned id) override {
    if (row == row_) rows.push_back(App().MessageText(id));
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
};

}  // namespace sktest

// What the protocol clients see of the status window: their own row, and the
// sender's copy timer. The session controller implements it; tests may use
// a recording stand-in.
#pragma once

#include <string>

enum class StatusRow { Status = 0, Pop3 = 1, SmtpTx = 2, SmtpRx = 3, Nntp = 4 };

class CStatusWindow {
 public:
  virtual ~CStatusWindow() = default;
  // A ready text, or the string-table text of a number (formatted without
  // arguments). Both do nothing while the window is not shown.
  virtual void SetRowText(StatusRow row, const std::string& text) = 0;
  virtual void SetRowMessage(StatusRow row, unsigned messageId) = 0;
  // Timer 3, 10 ms: the SMTP sender's local-copy slices.
  virtual void StartSenderTimer() = 0;
  virtual void StopSenderTimer() = 0;
};

// The dial-up side of a session: whether the network has to be brought up
// before the clients start, following a dial, redialling after failures,
// noticing a lost line, and whether to hang up at the end. The status
// window owns one and calls it from its set-up, its timer and its closing
// sequence.
//
// The platform's remote access service is reached only through a provider
// (rasprovider.h), made on the first dial from `Ras Provider`. A provider
// that cannot be had counts as a connection list that cannot be read: the
// run ends at set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/rasprovider.h"

class CDialUp {
 public:
  // What the dial-up side needs of the status window.
  class Host {
   public:
    virtual ~Host() = default;
    // The network is there: start the protocol clients.
    virtual void StartClients() = 0;
    // A string-table text into the status line.
    virtual void ShowStatusMessage(unsigned messageId) = 0;
    // Ends the window's modal run with this result.
    virtual void EndDialog(int result) = 0;
    // The line has gone: close the session.
    virtual void RequestClose() = 0;
    // Abort, or the line's loss, has asked the session to close.
    virtual bool CloseRequested() const = 0;
    // The run cannot do its work: no line could be brought up, or the one
    // it had went before the session's end. `why` is for the summary; the
    // event log has said it already.
    virtual void DialUpFailed(const std::string& why) = 0;
    // The session's closing sequence has begun: a line going now is no loss.
    virtual bool ClosingStarted() const = 0;
  };

  // Makes the provider; null with the reason when there is none.
  using ProviderFactory = std::function<std::unique_ptr<ras::Provider>(std::string& whyNot)>;

  // Dial states the logic reacts to.
  static constexpr int kConnected = ras::kStateConnected;
  static constexpr int kDisconnected = ras::kStateDisconnected;
  // Redials come at least this long after the failure before them.
  static constexpr uint32_t kRedialDelayMs = 1000;

  explicit CDialUp(Host& host, ProviderFactory factory = ras::MakeProvider);
  ~CDialUp();
  CDialUp(const CDialUp&) = delete;
  CDialUp& operator=(const CDialUp&) = delete;

  // Redials allowed after failed dials: `Ras Retry Count` at set-up, none
  // once the clients run.
  void SetRedialsLeft(int count) { redialsLeft_ = count; }

  // Brings the network up, or starts the session at once when no dialling
  // is configured. False when the run cannot go on: the modal run has then
  // been ended with result 0.
  bool StartDialUp();
  // One dial state or error.
  void OnDialEvent(int state, unsigned error);
  // The watch, one step of every timer event: follows a dial, notices a
  // line that has gone, and redials when one is due.
  void Watch();
  // The one-time action on the first timer event after the clients started.
  void SessionStartedAction();
  // Whether the line is dropped at the end of the session; a line that is
  // kept is forgotten, so that the run can end while it stays up.
  void HangUpDecision();

  // A dial started by this program is in progress.
  bool Dialling() const { return dialling_; }
  // A connection handle is held: the run does not end before it is gone.
  bool HoldsConnection() const { return connection_ != 0; }

 private:
  bool EndRun(unsigned messageId, long value);
  // Logs the message and tells the host why the run cannot go on.
  void Fail(unsigned messageId, ...);
  void LineGone();
  void HangUp();

  Host& host_;
  ProviderFactory factory_;
  std::unique_ptr<ras::Provider> provider_;
  std::string entryName_;
  ras::Handle connection_ = 0;
  bool dialling_ = false;
  bool lineInUse_ = false;
  bool hungUp_ = false;
  bool existingConnection_ = false;
  bool redialPending_ = false;
  bool clientsStarted_ = false;
  bool lineGoneSeen_ = false;
  uint32_t lastFailureTick_ = 0;
  int redialsLeft_ = 0;
};

// The dial-up side of a session: whether the network has to be brought up
// before the clients start, following a dial, redialling after failures,
// noticing a lost line, and whether to hang up at the end. The status
// window owns one and calls it from its set-up, its timer and its closing
// sequence.
//
// There is no dial-up provider in this build yet: without `Ras Dial` the
// session starts at once; with it, the connection list cannot be read, as
// when the platform's dial-up library is missing, and the run ends at
// set-up. The dialling logic around the provider is kept here so that the
// provider has one place to plug into.
#pragma once

#include <cstdint>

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
  };

  // Dial states the logic reacts to.
  static constexpr int kConnected = 0x2000;
  static constexpr int kDisconnected = 0x2001;

  explicit CDialUp(Host& host) : host_(host) {}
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
  void OnDialEvent(int state, int error);
  // The watch, one step of every timer event: notices a line that has
  // gone (and, with a provider, follows a dial and redials when one is due).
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
  void HangUp();

  Host& host_;
  uintptr_t connection_ = 0;
  bool dialling_ = false;
  bool lineInUse_ = false;
  bool hungUp_ = false;
  bool existingConnection_ = false;
  bool redialPending_ = false;
  uint32_t lastFailureTick_ = 0;
  int redialsLeft_ = 0;
};

#include "session/dialup.h"

#include "app/Internet.h"
#include "platform/tick.h"

namespace {

// Log texts of the string table.
constexpr unsigned kMsgRasEnumConnectionsFailed = 12151;
// Status line texts.
constexpr unsigned kStConnected = 12442;

}  // namespace

bool CDialUp::StartDialUp() {
  if (!App().GetServiceBool("Ras Dial", false)) {
    OnDialEvent(kConnected, 0);
    return true;
  }
  // No provider can list the connections yet: the run cannot go on, as
  // when the platform's dial-up library is missing.
  SK_LOG(kLogError, 0, kMsgRasEnumConnectionsFailed, 0L);
  host_.EndDialog(0);
  return false;
}

void CDialUp::OnDialEvent(int state, int error) {
  if (error != 0) {
    // The error's text and the redial come with the provider.
    if (dialling_ && redialsLeft_ == 0) dialling_ = false;
    lastFailureTick_ = platform::GetTickCount();
    if (!hungUp_) HangUp();
    return;
  }
  if (state == kConnected) {
    // Already running on this line: nothing more to start.
    if (!dialling_ && lineInUse_) return;
    host_.ShowStatusMessage(kStConnected);
    host_.StartClients();
    dialling_ = false;
    if (connection_ != 0) lineInUse_ = true;
  } else if (state == kDisconnected) {
    connection_ = 0;
  }
}

void CDialUp::Watch() {
  // A line that was in use and has no handle any more has gone; unless a
  // redial is on its way, the session closes.
  if (connection_ == 0 && lineInUse_ && !redialPending_) {
    host_.RequestClose();
    dialling_ = false;
  }
}

void CDialUp::SessionStartedAction() {
  // Minimising the platform's dial-up monitor window has no counterpart
  // on a terminal.
}

void CDialUp::HangUp() {
  // Without a provider there is no line to drop; the handle goes with it.
  hungUp_ = true;
  connection_ = 0;
}

void CDialUp::HangUpDecision() {
  if (connection_ == 0) return;
  // A line this program dialled is dropped unless told to keep it; one that
  // was already up is dropped only when asked to.
  bool hangUp = existingConnection_ ? App().Disconnect() && !App().NoDisconnect() : !App().NoDisconnect();
  if (hangUp)
    HangUp();
  else
    connection_ = 0;
}

#include "session/runoutcome.h"

#include "app/Internet.h"

void NoteRunAborted() {
  // The application records an aborted run for the exit status through
  // CInternetApp::NoteAborted(), which is not in this tree yet; until it
  // is, the controller's own Aborted() is the only record.
}

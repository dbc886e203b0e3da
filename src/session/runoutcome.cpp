#include "session/runoutcome.h"

#include "app/Internet.h"

void NoteRunAborted() {
  // For the exit status.
  if (HaveApp()) App().NoteAborted();
}

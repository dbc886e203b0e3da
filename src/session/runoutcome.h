// What the session controller tells the application about how the run
// ended, for the exit status.
#pragma once

// The run was aborted: by the Abort key, a termination signal or the
// session time limit. Called once per run.
void NoteRunAborted();

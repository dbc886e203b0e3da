// Start-up's last step: the status window, run modally for the whole
// online session.
#pragma once

// Creates the event loop and the status window and runs the session.
// False when the window could not be created.
bool RunStatusWindow();

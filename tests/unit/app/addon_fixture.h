// A stand-in for the add-on library, for tests of start-up and of the
// import hand-off: its AddToDoList appends "service|file|user|type" to the
// file named by SK_TODO_LOG (when set) and takes every file, unless
// SK_TODO_REFUSE is set: then it refuses every file, as a locked or damaged
// to-do list makes the real one do.
#pragma once

#include <string>

// Puts the stand-in into dir as libsidecar32.so (built once per process).
void InstallFakeAddOn(const std::string& dir);

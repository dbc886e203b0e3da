// Time texts with English day and month names whatever the user's locale:
// the log and mail headers are read by programs, not people.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// strftime of t as local time, in the C locale. Empty when the result does
// not fit 255 characters.
std::string FormatLocalTime(const char* format, time_t t);

}  // namespace platform

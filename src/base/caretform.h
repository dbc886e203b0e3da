// Text from outside (a server's reply, a file name) made safe to write into
// a log or onto a terminal: control characters in caret form.
#pragma once

#include <string>
#include <string_view>

// Every byte below 0x20 and DEL written as "^" and a printable character
// (CR as ^M, LF as ^J, ESC as ^[, DEL as ^?); other bytes as they are.
std::string CaretForm(std::string_view text);

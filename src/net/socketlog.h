// The socket log: one trace file for every socket of the process, holding
// each network read and write as a heading and a hexadecimal dump. The
// formatting is a pure function over the bytes, so what reaches the file
// (and what never does: a password) is checked without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace socketlog {

// What a secret shows as, whatever its length.
inline constexpr std::string_view kSecretMask = "********";

// One transfer as the log shows it: the heading "<source>:<line> -
// Send(<handle>,<count>)" (or Recv), with source the name of the file that
// moved the bytes without its directory (a caller passes __FILE__), then the bytes 16 to a dump line, each
// as two hexadecimal digits and a blank, two blanks, the printable ones as
// themselves and any other as "."; a short last line is padded with blanks
// to the same 66 characters. Every line ends in CR LF, and one more CR LF
// ends the transfer.
//
// The bytes [maskFrom, maskTo) of data (clipped to it) are a secret: they
// show as kSecretMask, and the count in the heading is that of the bytes
// shown, so that neither the secret nor its length can be read from the log.
std::string FormatTransfer(std::string_view source, int line, bool send, int handle, std::string_view data,
                           ptrdiff_t maskFrom = 0, ptrdiff_t maskTo = 0);

// A line about the connection rather than its bytes, between the dumps:
// "<source>:<line> - <what>(<handle>) <text>", CR LF, and the empty line
// that ends every entry. TLS names its protocol version, cipher and the
// server's certificate this way once the handshake is done.
std::string FormatNote(std::string_view source, int line, std::string_view what, int handle,
                       std::string_view text);

}  // namespace socketlog

// The one socket log of the process (owner-only, never through a link).
// Opening truncates the file.
bool OpenSocketLog(const char* path);
void CloseSocketLog();
bool SocketLogOpen();
// Appends text at once (no buffering: a crash loses nothing already
// logged). Errors are ignored; the rest of that text is lost.
void WriteSocketLog(std::string_view text);

// TLS settings of one protocol, read from the service section and handed to
// the socket as a plain struct (the network layer reads no settings):
//
//   Pop3 TLS / Smtp TLS / Nntp TLS   NONE (default), STARTTLS or IMPLICIT
//   TLS Verify                       YES (default): the server's chain is
//                                    checked and its name must match
//   TLS CA File                      PEM file of trusted authorities used
//                                    instead of the system's trust store
//
// With IMPLICIT the connection is TLS from its first byte, and a port
// setting that is absent or 0 means the port for that (995, 465, 563).
// With STARTTLS the protocol's upgrade command is required: a server that
// does not offer it ends the connection with an error, never a silent fall
// back to plain text.
#pragma once

#include <string>
#include <string_view>

class ISettings;

enum class TlsMode { kNone, kStartTls, kImplicit };

struct TlsOptions {
  TlsMode mode = TlsMode::kNone;
  bool verify = true;
  // Empty: the system's trust store.
  std::string caFile;
};

struct TlsSetting {
  TlsOptions options;
  // False when the mode setting holds something other than the three
  // words: the protocol must not go on in plain text then.
  bool valid = true;
  std::string badValue;
};

// NONE, STARTTLS, IMPLICIT in any letter case, blanks around ignored; an
// empty value is NONE. False for anything else.
bool ParseTlsMode(std::string_view text, TlsMode* mode);
const char* TlsModeName(TlsMode mode);

// protocol: "Pop3", "Smtp" or "Nntp" (the first word of the mode key).
TlsSetting ReadTlsSetting(const ISettings& settings, std::string_view protocol);

// The port to connect to: the setting when it is a port number (1 to
// 65535), else the implicit-TLS port when the mode is IMPLICIT, else the
// plain one. Read the setting with 0 as its default.
int TlsConnectPort(int configured, TlsMode mode, int plainPort, int implicitPort);

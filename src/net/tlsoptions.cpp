/*
 * Turns the service section's text settings into a TlsSetting and picks the port to connect to,
 * with ParseTlsMode deciding which mode words count.
 */
#include "net/tlsoptions.h"

#include "base/services.h"
#include "base/textcase.h"

// On false *mode is left untouched, so the caller's earlier value stays.
bool ParseTlsMode(std::string_view text, TlsMode* mode) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string word = UpperCase(std::string(text));
  if (word.empty() || word == "NONE")
    *mode = TlsMode::kNone;
  else if (word == "STARTTLS")
    *mode = TlsMode::kStartTls;
  else if (word == "IMPLICIT")
    *mode = TlsMode::kImplicit;
  else
    return false;
  return true;
}

const char* TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kStartTls:
      return "STARTTLS";
    case TlsMode::kImplicit:
      return "IMPLICIT";
    default:
      return "NONE";
  }
}

TlsSetting ReadTlsSetting(const ISettings& settings, std::string_view protocol) {
  TlsSetting s;
  std::string value = settings.GetServiceString(std::string(protocol) + " TLS", "NONE");
  // A bad word leaves the mode at kNone, the same as plain text, so callers must test valid first.
  if (!ParseTlsMode(value, &s.options.mode)) {
    s.valid = false;
    s.badValue = value;
  }
  // These two keys carry no protocol prefix: every protocol shares them.
  s.options.verify = settings.GetServiceBool("TLS Verify", true);
  s.options.caFile = settings.GetServiceString("TLS CA File", "");
  return s;
}

int TlsConnectPort(int configured, TlsMode mode, int plainPort, int implicitPort) {
  // 70000 or -1 is treated like 0; with kStartTls that yields plainPort.
  if (configured >= 1 && configured <= 65535) return configured;
  return mode == TlsMode::kImplicit ? implicitPort : plainPort;
}

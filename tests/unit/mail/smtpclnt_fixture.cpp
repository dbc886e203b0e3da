/*
 * Supplies the values that vary by machine or run (host name, date, free port) in a form tests can
 * compare or configure, and seeds the DNS cache with exchanger records.
 */
#include "unit/mail/smtpclnt_fixture.h"

namespace smtptest {

std::string Host() {
  char host[64];
  CInternetApp::GetLocalHostName(host, sizeof host);
  return host;
}

std::string FixDate(const std::string& transcript) {
  // A date in another form, such as a one-digit day, stays unreplaced and so fails the comparison
  // with Block's DATE.
  static const std::regex date("Date: (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                               "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000(\r?\n)");
  // $1 keeps the line's own ending, CRLF or bare LF, so a wrong one still shows.
  return std::regex_replace(transcript, date, "Date: DATE$1");
}

void CacheMx(const std::string& domain, const std::string& exchange, uint16_t pref, const char* ip) {
  DnsRecord mx;
  mx.type = kDnsTypeMX;
  mx.owner = domain;
  mx.preference = pref;
  mx.target = exchange;
  DnsCacheAdd(mx);
  if (ip) {
    DnsRecord a;
    a.type = kDnsTypeA;
    a.owner = exchange;
    ParseDottedAddress(ip, &a.address);
    DnsCacheAdd(a);
  }
}

std::string UnusedNameServer() { return "127.0.0.1:" + std::to_string(ScriptedPeer::UnusedPort()); }

}  // namespace smtptest

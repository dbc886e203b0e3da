/*
 * Formats local time through a C locale made on first use and then kept for later calls.
 */
#include "platform/timetext.h"

#include <locale.h>

namespace platform {

std::string FormatLocalTime(const char* format, time_t t) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return std::string();
  char buf[256];
  // strftime returns 0 when the text does not fit, which makes the result empty.
  size_t n = cLocale ? strftime_l(buf, sizeof buf, format, &tmv, cLocale) : strftime(buf, sizeof buf, format, &tmv);
  return std::string(buf, n);
}

}  // namespace platform

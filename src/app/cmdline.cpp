// The command line: the arguments joined into the one text the scanner
// reads, and the scanner itself (service word, ini=, user= and the three
// switches).
#include <algorithm>

#include "app/Internet.h"
#include "base/textcase.h"

namespace {

// The longest settings path an ini= switch takes.
constexpr size_t kIniPathLimit = 259;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string CInternetApp::JoinCommandLine(const std::vector<std::string>& args) {
  // The scanner works on one text, as the program gets it on Windows, so an
  // argument with a blank in it is put in double quotes to stay one value.
  // The scanner understands quotes only after ini=, so that is where they go
  // for an ini= switch.
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i) line += ' ';
    bool hasBlank = a.find_first_of(" \t") != std::string::npos;
    if (!hasBlank) {
      line += a;
    } else if (StartsWithNoCase(a, "/ini=")) {
      line += a.substr(0, 5);
      line += '"';
      line += a.substr(5);
      line += '"';
    } else {
      line += '"';
      line += a;
      line += '"';
    }
  }
  return line;
}

void CInternetApp::ParseCommandLine(const std::string& commandLine) {
  const std::string& t = commandLine;
  const size_t end = t.size();
  size_t pos = 0;
  auto wordEnd = [&](size_t from) {
    while (from < end && !IsBlank(t[from])) ++from;
    return from;
  };
  for (;;) {
    while (pos < end && IsBlank(t[pos])) ++pos;
    if (pos >= end) return;
    if (t[pos] == '/') {
      ++pos;
      std::string_view rest(t.data() + pos, end - pos);
      if (settingsFile_.empty() && StartsWithNoCase(rest, "ini=")) {
        pos += 4;
        size_t stop;
        if (pos < end && t[pos] == '"') {
          ++pos;
          stop = t.find('"', pos);
          if (stop == std::string::npos) stop = end;
        } else {
          stop = wordEnd(pos);
        }
        // The closing quote (and whatever lies beyond the limit) is left
        // for the next pass, which reads it as a bare word.
        stop = std::min(stop, pos + kIniPathLimit);
        settingsFile_ = t.substr(pos, stop - pos);
        pos = stop;
        continue;
      }
      if (userName_.empty() && StartsWithNoCase(rest, "user=")) {
        pos += 5;
        size_t stop = wordEnd(pos);
        userName_ = t.substr(pos, stop - pos);
        pos = stop;
        continue;
      }
      if (StartsWithNoCase(rest, "disconnect")) {
        disconnect_ = true;
        pos += 10;
        continue;
      }
      if (StartsWithNoCase(rest, "nodisconnect")) {
        noDisconnect_ = true;
        pos += 12;
        continue;
      }
      if (StartsWithNoCase(rest, "sched")) {
        sched_ = true;
        pos += 5;
        continue;
      }
      // Not a switch: the rest is a bare word.
    }
    size_t stop = wordEnd(pos);
    if (serviceName_.empty()) serviceName_ = t.substr(pos, stop - pos);
    pos = stop;
  }
}

// The event log: the diagnostic header, one line per call with its level
// tag and source, and the message texts from the language file or the
// program's own table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/Internet.h"
#include "base/caretform.h"
#include "platform/fileutil.h"
#include "platform/timetext.h"
#include "resources/strings.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

// Buffer sizes of the log: a formatted message, and a string-table text.
constexpr size_t kLogMessageBuffer = 512;
constexpr size_t kTextBuffer = 256;

// The log never reports its own failures.
void Put(int fd, const char* data, size_t len) { (void)platform::WriteAll(fd, data, len); }

// "C:\src\Interdlg.cpp" or "/src/session/Interdlg.cpp" -> "interdlg".
std::string SourceBaseName(const char* sourceFile) {
  std::string_view s = sourceFile ? sourceFile : "";
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// vsnprintf into a buffer of `size` characters (the terminating zero
// included): longer output is cut there.
std::string FormatInto(size_t size, const char* format, va_list args) {
  std::string buf(size, '\0');
  int n = std::vsnprintf(buf.data(), size, format, args);
  if (n < 0) return std::string();
  buf.resize(std::min(static_cast<size_t>(n), size - 1));
  return buf;
}

// The text of id: the language file's first, then the program's own.
const std::string* LookupText(const std::map<unsigned, std::string>& language, unsigned id) {
  auto it = language.find(id);
  if (it != language.end()) return &it->second;
  return resources::BuiltinText(id);
}

const char* LevelTag(int level) {
  switch (level) {
    case kLogInfo: return "";
    case kLogError: return "ERR ";
    case kLogDebug: return "DBG ";
    case kLogSocketError: return "ERR ";
    default: return "??? ";
  }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The message part of a line as it goes into the file. A final CR LF is
// left out (the line gets its own); a final lone LF or CR stays, as it
// always has: nothing can follow it on its line but the source part. Every
// other control character is shown in caret form, so text a peer sent can
// neither start a line of its own (the importer reads "!end" and "!start"
// at the start of a line of the handed-over log) nor send escape sequences
// to whoever reads the log on a terminal.
std::string LogMessageText(const std::string& message) {
  std::string_view text = message;
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  char last = 0;
  if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    last = text.back();
    text.remove_suffix(1);
  }
  std::string out = CaretForm(text);
  if (last) out += last;
  return out;
}

// One line: tag, message, the socket error's text at level 4, then the
// source. Each piece goes to the file as soon as it is made, so a crash
// loses at most the rest of the line being written.
void WriteLogLine(int fd, const std::map<unsigned, std::string>& language, const char* sourceFile, int line,
                  int level, int socketError, const std::string& message) {
  const char* tag = LevelTag(level);
  Put(fd, tag, std::strlen(tag));
  std::string text = LogMessageText(message);
  Put(fd, text.data(), text.size());
  if (level == kLogSocketError) {
    const std::string* wsText = LookupText(language, static_cast<unsigned>(socketError));
    char ws[kTextBuffer];
    int n = std::snprintf(ws, sizeof ws, "WS_ERR(%d), %s", socketError, wsText ? wsText->c_str() : "");
    if (n > 0) Put(fd, ws, std::min(static_cast<size_t>(n), sizeof ws - 1));
  }
  std::string src = SourceBaseName(sourceFile);
  char tail[kTextBuffer];
  int n = std::snprintf(tail, sizeof tail, " (%s #%d)\r\n", src.c_str(), line);
  if (n > 0) Put(fd, tail, std::min(static_cast<size_t>(n), sizeof tail - 1));
}

}  // namespace

std::string CaretForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsControl(c)) {
      out += '^';
      out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
    } else {
      out += ch;
    }
  }
  return out;
}

bool CInternetApp::EventLogOpen() const { return eventLogFd_ >= 0; }

bool CInternetApp::OpenEventLog() {
  if (eventLogFd_ >= 0) ::close(eventLogFd_);
  eventLogPath_ = serviceDir_ + serviceName_ + ".log";
  eventLogFd_ = platform::CreateOwnerOnly(eventLogPath_, O_RDWR | O_TRUNC);
  if (eventLogFd_ < 0) return false;

  char buf[kTextBuffer];
  auto put = [&](int len) {
    if (len > 0) Put(eventLogFd_, buf, static_cast<size_t>(len));
  };
  // A header line longer than the buffer (a long command line or path) is
  // cut there, but keeps its line feed: otherwise the next field would run
  // on in the same line and the header could no longer be read by field.
  auto putLine = [&](int len) {
    if (len == static_cast<int>(kTextBuffer) - 1 && buf[len - 1] != '\n') buf[len - 1] = '\n';
    put(len);
  };
  put(FormatMessageText(buf, kHdrConnectStartedAt));
  std::string started = platform::FormatLocalTime(" %a, %d-%b-%y %H:%M:%S\n", std::time(nullptr));
  Put(eventLogFd_, started.data(), started.size());
  putLine(FormatMessageText(buf, kHdrProgram, static_cast<int>(sizeof(void*) * 8)));
  putLine(FormatMessageText(buf, kHdrBuildMode));
  putLine(FormatMessageText(buf, kHdrBuildTime, __DATE__, __TIME__));
  putLine(FormatMessageText(buf, kHdrCommandLine, commandLine_.c_str()));
  putLine(FormatMessageText(buf, kHdrExePath, programDir_.c_str()));
  putLine(FormatMessageText(buf, kHdrIniFile, settingsFile_.c_str()));
  putLine(FormatMessageText(buf, kHdrService, serviceName_.c_str()));
  putLine(FormatMessageText(buf, kHdrServicePath, serviceDir_.c_str()));
  putLine(FormatMessageText(buf, kHdrServiceSection, serviceSection_.c_str()));
  putLine(FormatMessageText(buf, kHdrWinsock, socketDescription_.c_str()));
  putLine(FormatMessageText(buf, kHdrWsStatus, socketStatus_.c_str()));
  Put(eventLogFd_, "\n\n", 2);
  return true;
}

void CInternetApp::LogV(const char* sourceFile, int line, int level, int socketError, unsigned messageId,
                        va_list args) {
  if (eventLogFd_ < 0) return;
  const std::string* text = LookupText(languageTexts_, messageId);
  if (!text) return;
  std::string message = FormatInto(kLogMessageBuffer, text->c_str(), args);
  WriteLogLine(eventLogFd_, languageTexts_, sourceFile, line, level, socketError, message);
}

void CInternetApp::LogTextV(const char* sourceFile, int line, int level, int socketError, const char* format,
                            va_list args) {
  if (eventLogFd_ < 0 || !format) return;
  std::string message = FormatInto(kLogMessageBuffer, format, args);
  WriteLogLine(eventLogFd_, languageTexts_, sourceFile, line, level, socketError, message);
}

int CInternetApp::FormatMessageTextV(char* buffer, unsigned messageId, va_list args) {
  if (!buffer) return 0;
  buffer[0] = '\0';
  const std::string* text = LookupText(languageTexts_, messageId);
  if (!text) return 0;
  std::string s = FormatInto(kTextBuffer, text->c_str(), args);
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

std::string CInternetApp::MessageTextV(unsigned messageId, va_list args) {
  const std::string* text = LookupText(languageTexts_, messageId);
  if (!text) return std::string();
  return FormatInto(kTextBuffer, text->c_str(), args);
}

std::string CInternetApp::MessageText(unsigned messageId, ...) {
  const std::string* text = LookupText(languageTexts_, messageId);
  if (!text) return std::string();
  va_list args;
  va_start(args, messageId);
  std::string s = FormatInto(kTextBuffer, text->c_str(), args);
  va_end(args);
  return s;
}

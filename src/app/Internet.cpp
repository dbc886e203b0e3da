// CInternetApp: start-up, the command line, settings, temporary names, the
// language file and the event log.
#include "app/Internet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "app/password.h"
#include "platform/fileutil.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "platform/timetext.h"
#include "resources/strings.h"

namespace {

CInternetApp* g_app = nullptr;

// The longest text the settings give back for a value (the platform's read
// limit) and the command line's limit for an ini= path.
constexpr size_t kIniPathLimit = 259;
// Buffer sizes of the log: a formatted message, and a string-table text.
constexpr size_t kLogMessageBuffer = 512;
constexpr size_t kTextBuffer = 256;
// A language file larger than this is not a string table.
constexpr off_t kMaxLanguageFile = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes what it can; the log never reports its own failures.
void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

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

bool ReadSmallFile(const std::string& path, std::string& out) {
  // Only a regular file is a string table; a FIFO in its place cannot hold
  // start-up.
  return platform::ReadRegularFile(path, out, static_cast<size_t>(kMaxLanguageFile));
}

}  // namespace

CInternetApp& App() { return *g_app; }
bool HaveApp() { return g_app != nullptr; }

CInternetApp::CInternetApp() { g_app = this; }

CInternetApp::~CInternetApp() {
  if (eventLogFd_ >= 0) ::close(eventLogFd_);
  eventLogFd_ = -1;
  if (successLog_) std::fclose(successLog_);
  successLog_ = nullptr;
  if (g_app == this) g_app = nullptr;
}

// ---------------------------------------------------------------------------
// Command line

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

// ---------------------------------------------------------------------------
// Start-up

void CInternetApp::Configure(const std::string& commandLine, const std::string& programFile) {
  commandLine_ = commandLine;
  ParseCommandLine(commandLine);

  programDir_ = platform::DirectoryOf(programFile);
  if (settingsFile_.empty()) settingsFile_ = platform::FindFileNoCase(programDir_, "HOLLIBAR.INI");

  programDir_ = GetMainString("Exe Path", programDir_);
  messageBase_ = GetMainString("Message Path", programDir_);
  if (serviceName_.empty()) serviceName_ = "net";
  // The message base is expected to end in a separator; as with every
  // directory setting, nothing is put between it and the name.
  serviceDir_ = messageBase_ + serviceName_ + "/";
  serviceSection_ = "service " + serviceName_;

  // Start-up reads these two again at their own step; setting them here too
  // gives tools and tests that only configure a usable spool directory.
  spoolDir_ = GetServiceString("Spool Path", serviceDir_);
  socketLogging_ = UpperCase(GetServiceString("Socket Logging", ""));

  LoadLanguageLibrary();
}

int CInternetApp::InitInstance(const std::vector<std::string>& args, const std::string& programFile,
                               const std::function<bool()>& runWindow) {
  auto endEarly = [](const std::string& why) {
    std::fprintf(stderr, "skylark: %s\n", why.c_str());
    return 1;
  };

  // 1. The socket layer.
  if (!platform::StartSocketLayer(socketDescription_, socketStatus_)) {
    const std::string* text = resources::BuiltinText(104);
    return endEarly((text ? *text : std::string("Windows sockets initialization failed.")) + " (" +
                    socketStatus_ + ")");
  }

  try {
    // 2. (Three-dimensional controls do not exist here.)
    // 3. to 7. Command line, directories, settings file, sections, language.
    Configure(JoinCommandLine(args), programFile);

    // 8. The add-on library; without it there is nothing to hand work to.
    if (!LoadAddOnLibrary())
      return endEarly("cannot load the add-on library " + programDir_ +
                      "libsidecar32.so or it has no AddToDoList");

    // 9. Mail domains.
    LoadDomains();

    // 10. The event log; the run goes on without one.
    OpenEventLog();

    // 11. Spool directory and the sockets to trace.
    spoolDir_ = GetServiceString("Spool Path", serviceDir_);
    socketLogging_ = UpperCase(GetServiceString("Socket Logging", ""));

    // 12. The service's own POP3 account.
    std::string account = GetServiceString("Pop3 Username", "");
    if (!account.empty()) {
      std::string plain;
      DecodeStoredPassword(GetServiceString("Pop3 Password", ""), plain);
      pop3Accounts_.push_back(account);
      pop3Passwords_.push_back(plain);
      pop3Users_.push_back(GetServiceString("Default User", "postmaster"));
    }

    // 13. The success log.
    if (!CreateSuccessLog()) {
      std::string path = serviceDir_ + "success.log";
      SK_LOGTEXT(kLogError, 0, "Can't create %s", path.c_str());
      return endEarly("Can't create " + path);
    }

    // 14. Local users.
    LoadUserFiles();

    // 15. The status window; the whole session runs inside it. The window
    // logs its own failure to start (12107).
    if (runWindow && !runWindow()) return endEarly(MessageText(12107));

    // 16.
    std::string now = platform::FormatLocalTime("%H:%M:%S", std::time(nullptr));
    SK_LOG(kLogInfo, 0, 12202, now.c_str());

    // 17.
    if (EventLogOpen() && GetServiceBool("Import Logs", false)) HandOverEventLog();
  } catch (const std::bad_alloc&) {
    // Nothing here may need much memory: the log line is tried, the reason
    // is printed from the built-in table.
    try {
      SK_LOG(kLogError, 0, 12130);
    } catch (const std::bad_alloc&) {
    }
    const std::string* text = resources::BuiltinText(12130);
    std::fprintf(stderr, "skylark: %s\n", text ? text->c_str() : "Out of memory !!!");
    return 1;
  }

  // 18. A file error on closing is of no consequence any more.
  if (successLog_) {
    std::fclose(successLog_);
    successLog_ = nullptr;
  }
  return 0;
}

void CInternetApp::ExitInstance() {
  ReleaseAddOnLibrary();
  languageTexts_.clear();
  languageLoaded_ = false;
  if (eventLogFd_ >= 0) {
    ::close(eventLogFd_);
    eventLogFd_ = -1;
  }
  if (successLog_) {
    std::fclose(successLog_);
    successLog_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Settings

std::string CInternetApp::GetServiceString(const std::string& key, const std::string& def) const {
  return platform::GetProfileString(settingsFile_, serviceSection_, key, def);
}

int CInternetApp::GetServiceInt(const std::string& key, int def) const {
  return platform::GetProfileInt(settingsFile_, serviceSection_, key, def);
}

bool CInternetApp::GetServiceBool(const std::string& key, bool def) const {
  // Decided by case-sensitive substrings, in this order, as the reader
  // writes and has always read these values: "yes" in lower case is neither
  // and gives the default.
  std::string v = GetServiceString(key, def ? "YES" : "NO");
  if (v.find("YES") != std::string::npos) return true;
  if (v.find("NO") != std::string::npos) return false;
  if (v.find('1') != std::string::npos) return true;
  if (v.find('0') != std::string::npos) return false;
  return def;
}

bool CInternetApp::WriteServiceString(const std::string& key, const std::string& value) {
  return platform::WriteProfileString(settingsFile_, serviceSection_, key, value.c_str());
}

std::string CInternetApp::GetMainString(const std::string& key, const std::string& def) const {
  return platform::GetProfileString(settingsFile_, "Main", key, def);
}

int CInternetApp::GetMainInt(const std::string& key, int def) const {
  return platform::GetProfileInt(settingsFile_, "Main", key, def);
}

// ---------------------------------------------------------------------------
// Temporary names, host name, language

int CInternetApp::NextTempNumber() {
  int n = GetServiceInt("Next Temp File", 1);
  // When the settings file could not take the last number, it still holds
  // the one before: going on from it would give the same name twice, and
  // the second file would overwrite the first.
  if (tempWriteFailed_) n = lastTempNumber_;
  n = (n + 1) % 10000;
  // A negative setting would give names such as net-004.dat; keep the
  // number within the four digits of the name.
  if (n < 0) n += 10000;
  tempWriteFailed_ = !WriteServiceString("Next Temp File", std::to_string(n));
  lastTempNumber_ = n;
  return n;
}

void CInternetApp::MakeTempFileName(const std::string& prefix, std::string& name) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", NextTempNumber());
  name = spoolDir_ + (prefix.size() > 4 ? std::string("temp") : prefix) + digits + ".dat";
}

bool CInternetApp::CreateTempFile(const std::string& prefix, std::string& name) {
  // Not yet exclusive: the same as MakeTempFileName, with the file made.
  MakeTempFileName(prefix, name);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void CInternetApp::GetLocalHostName(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string host = platform::HostName();
  size_t blank = host.find(' ');
  if (blank != std::string::npos) host.resize(blank);
  if (host.empty()) host = "hostname";
  size_t n = std::min(host.size(), size - 1);
  std::memcpy(buffer, host.data(), n);
  buffer[n] = '\0';
}

std::string CInternetApp::LocalHostName() const {
  char buf[256];
  GetLocalHostName(buf, sizeof buf);
  return buf;
}

void CInternetApp::LoadLanguageLibrary() {
  if (languageLoaded_) return;
  std::string code = GetMainString("Language", "").substr(0, 3);
  if (code.empty()) code = platform::UserLanguageCode();
  if (code.empty()) return;
  // The code becomes part of a file name: letters, digits and "_" only.
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return;

  std::string text;
  bool found = ReadSmallFile(platform::FindFileNoCase(programDir_, "SK32" + code + ".lng"), text);
  if (!found && code.size() >= 3) {
    code[2] = '_';
    found = ReadSmallFile(platform::FindFileNoCase(programDir_, "SK32" + code + ".lng"), text);
  }
  if (!found) return;

  // A translation is used only where it takes the same arguments as the
  // program's own text: anything else would read the wrong arguments.
  for (auto& [id, translated] : resources::ParseStringTable(text)) {
    const std::string* own = resources::BuiltinText(id);
    if (own && resources::SameConversions(*own, translated)) languageTexts_.emplace(id, std::move(translated));
  }
  languageLoaded_ = true;
}

// ---------------------------------------------------------------------------
// Event log

namespace {

// The text of id: the language file's first, then the program's own.
const std::string* LookupText(const std::map<unsigned, std::string>& language, unsigned id) {
  auto it = language.find(id);
  if (it != language.end()) return &it->second;
  return resources::BuiltinText(id);
}

}  // namespace

bool CInternetApp::EventLogOpen() const { return eventLogFd_ >= 0; }

bool CInternetApp::OpenEventLog() {
  if (eventLogFd_ >= 0) ::close(eventLogFd_);
  eventLogPath_ = serviceDir_ + serviceName_ + ".log";
  eventLogFd_ = platform::CreateOwnerOnly(eventLogPath_, O_RDWR | O_TRUNC);
  if (eventLogFd_ < 0) return false;

  char buf[kTextBuffer];
  auto put = [&](int len) {
    if (len > 0) WriteAll(eventLogFd_, buf, static_cast<size_t>(len));
  };
  // A header line longer than the buffer (a long command line or path) is
  // cut there, but keeps its line feed: otherwise the next field would run
  // on in the same line and the header could no longer be read by field.
  auto putLine = [&](int len) {
    if (len == static_cast<int>(kTextBuffer) - 1 && buf[len - 1] != '\n') buf[len - 1] = '\n';
    put(len);
  };
  put(FormatMessageText(buf, 12601));
  std::string started = platform::FormatLocalTime(" %a, %d-%b-%y %H:%M:%S\n", std::time(nullptr));
  WriteAll(eventLogFd_, started.data(), started.size());
  putLine(FormatMessageText(buf, 12602, static_cast<int>(sizeof(void*) * 8)));
  putLine(FormatMessageText(buf, 12604));
  putLine(FormatMessageText(buf, 12605, __DATE__, __TIME__));
  putLine(FormatMessageText(buf, 12606, commandLine_.c_str()));
  putLine(FormatMessageText(buf, 12607, programDir_.c_str()));
  putLine(FormatMessageText(buf, 12608, settingsFile_.c_str()));
  putLine(FormatMessageText(buf, 12609, serviceName_.c_str()));
  putLine(FormatMessageText(buf, 12610, serviceDir_.c_str()));
  putLine(FormatMessageText(buf, 12611, serviceSection_.c_str()));
  putLine(FormatMessageText(buf, 12612, socketDescription_.c_str()));
  putLine(FormatMessageText(buf, 12613, socketStatus_.c_str()));
  WriteAll(eventLogFd_, "\n\n", 2);
  return true;
}

namespace {

const char* LevelTag(int level) {
  switch (level) {
    case kLogInfo: return "";
    case kLogError: return "ERR ";
    case kLogDebug: return "DBG ";
    case kLogSocketError: return "ERR ";
    default: return "??? ";
  }
}

}  // namespace

// One line: tag, message (without a final CR LF), the socket error's text at
// level 4, then the source. Each piece goes to the file as soon as it is
// made, so a crash loses at most the rest of the line being written.
static void WriteLogLine(int fd, const std::map<unsigned, std::string>& language, const char* sourceFile, int line,
                         int level, int socketError, const std::string& message) {
  const char* tag = LevelTag(level);
  WriteAll(fd, tag, std::strlen(tag));
  size_t len = message.size();
  if (len >= 2 && message[len - 2] == '\r' && message[len - 1] == '\n') len -= 2;
  WriteAll(fd, message.data(), len);
  if (level == kLogSocketError) {
    const std::string* wsText = LookupText(language, static_cast<unsigned>(socketError));
    char ws[kTextBuffer];
    int n = std::snprintf(ws, sizeof ws, "WS_ERR(%d), %s", socketError, wsText ? wsText->c_str() : "");
    if (n > 0) WriteAll(fd, ws, std::min(static_cast<size_t>(n), sizeof ws - 1));
  }
  std::string src = SourceBaseName(sourceFile);
  char tail[kTextBuffer];
  int n = std::snprintf(tail, sizeof tail, " (%s #%d)\r\n", src.c_str(), line);
  if (n > 0) WriteAll(fd, tail, std::min(static_cast<size_t>(n), sizeof tail - 1));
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

std::string CInternetApp::MessageText(unsigned messageId, ...) {
  const std::string* text = LookupText(languageTexts_, messageId);
  if (!text) return std::string();
  va_list args;
  va_start(args, messageId);
  std::string s = FormatInto(kTextBuffer, text->c_str(), args);
  va_end(args);
  return s;
}

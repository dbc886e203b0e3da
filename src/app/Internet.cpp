// CInternetApp: start-up, settings, temporary names, the language file, the
// service lock and the outcome of the run.
#include "app/Internet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "app/password.h"
#include "base/settingsfile.h"
#include "base/textcase.h"
#include "platform/fileutil.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "platform/timetext.h"
#include "resources/strings.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

CInternetApp* g_app = nullptr;

// A language file larger than this is not a string table.
constexpr size_t kMaxLanguageFile = 1 << 20;
// Temporary names have four digits: this many, and no more, can exist.
constexpr int kTempNumbers = 10000;
constexpr int kDefaultSocketTimeout = 300;
constexpr char kLockFileName[] = "session.lock";

}  // namespace

CInternetApp& App() { return *g_app; }
bool HaveApp() { return g_app != nullptr; }

CInternetApp::CInternetApp() { g_app = this; }

CInternetApp::~CInternetApp() {
  // Before the lock goes: the next session reads the counters.
  if (!settingsFile_.empty()) SaveCounters();
  if (eventLogFd_ >= 0) ::close(eventLogFd_);
  eventLogFd_ = -1;
  if (successLog_) std::fclose(successLog_);
  successLog_ = nullptr;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  if (g_app == this) g_app = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up

void CInternetApp::Configure(const std::string& commandLine, const std::string& programFile) {
  commandLine_ = commandLine;
  ParseCommandLine(commandLine);

  programDir_ = platform::DirectoryOf(programFile);
  if (settingsFile_.empty()) settingsFile_ = DefaultSettingsFile(programDir_);

  programDir_ = GetMainString("Exe Path", programDir_);
  messageBase_ = GetMainString("Message Path", programDir_);
  if (serviceName_.empty()) serviceName_ = "net";
  // The message base is expected to end in a separator; as with every
  // directory setting, nothing is put between it and the name.
  serviceDir_ = messageBase_ + serviceName_ + "/";
  serviceSection_ = "service " + serviceName_;

  // Start-up reads these two again once the event log is open; setting them
  // here too gives tools and tests that only configure a usable spool
  // directory.
  spoolDir_ = GetServiceString("Spool Path", serviceDir_);
  socketLogging_ = UpperCase(GetServiceString("Socket Logging", ""));

  LoadLanguageLibrary();
}

int CInternetApp::InitInstance(const std::vector<std::string>& args, const std::string& programFile,
                               const std::function<bool()>& runWindow) {
  auto endEarly = [](const std::string& why) {
    std::fprintf(stderr, "skylark: %s\n", why.c_str());
    return static_cast<int>(kExitStartupFailed);
  };

  // The socket layer first: without it there is no session to run.
  if (!platform::StartSocketLayer(socketDescription_, socketStatus_)) {
    const std::string* text = resources::BuiltinText(104);
    return endEarly((text ? *text : std::string("Windows sockets initialization failed.")) + " (" +
                    socketStatus_ + ")");
  }

  try {
    // (Three-dimensional controls do not exist here.) The command line,
    // directories, settings file, sections and language.
    Configure(JoinCommandLine(args), programFile);

    // One session per service: a second one would collect the same mail
    // and write into the same logs. It is turned away before it touches
    // anything of the first one's.
    long holder = 0;
    if (!LockService(&holder)) {
      std::string who = holder > 0 ? "pid " + std::to_string(holder) : std::string("pid unknown");
      std::fprintf(stderr, "skylark: another session of service %s is running, %s\n", serviceName_.c_str(),
                   who.c_str());
      return kExitAlreadyRunning;
    }

    // The add-on library; without it there is nothing to hand work to.
    if (!LoadAddOnLibrary())
      return endEarly("cannot load the add-on library " + programDir_ +
                      "libsidecar32.so or it has no AddToDoList");

    LoadDomains();

    // The event log; the run goes on without one.
    OpenEventLog();
    ReportUnusableFiles();
    if (serviceName_.size() > 9)  // the to-do list's source field holds 9
      SK_LOGTEXT(kLogInfo, 0, "Service name %s is longer than 9 characters: its files are queued for import as %.9s",
                 serviceName_.c_str(), serviceName_.c_str());

    // Spool directory, the sockets to trace and how long a socket may wait.
    spoolDir_ = GetServiceString("Spool Path", serviceDir_);
    socketLogging_ = UpperCase(GetServiceString("Socket Logging", ""));
    ReadSocketTimeout();

    // The service's own POP3 account.
    std::string account = GetServiceString("Pop3 Username", "");
    if (!account.empty()) {
      std::string plain;
      DecodeStoredPassword(GetServiceString("Pop3 Password", ""), plain);
      pop3Accounts_.push_back(account);
      pop3Passwords_.push_back(plain);
      pop3Users_.push_back(GetServiceString("Default User", "postmaster"));
    }

    if (!CreateSuccessLog()) {
      std::string path = serviceDir_ + "success.log";
      SK_LOGTEXT(kLogError, 0, "Can't create %s", path.c_str());
      return endEarly("Can't create " + path);
    }

    LoadUserFiles();

    // What a killed run collected but did not queue goes to the importer
    // before anything new is collected.
    RecoverScratchpads();
    RecoverReceivedMessages();

    // The status window; the whole session runs inside it. The window logs
    // its own failure to start (kMsgCantCreateDialog).
    if (runWindow && !runWindow()) return endEarly(MessageText(kMsgCantCreateDialog));

    std::string now = platform::FormatLocalTime("%H:%M:%S", std::time(nullptr));
    SK_LOG(kLogInfo, 0, kMsgConnectCompletedAt, now.c_str());

    if (EventLogOpen() && GetServiceBool("Import Logs", false)) HandOverEventLog();
  } catch (const std::bad_alloc&) {
    // Nothing here may need much memory: the log line is tried, the reason
    // is printed from the built-in table.
    try {
      SK_LOG(kLogError, 0, kMsgOutOfMemory);
    } catch (const std::bad_alloc&) {
    }
    const std::string* text = resources::BuiltinText(kMsgOutOfMemory);
    std::fprintf(stderr, "skylark: %s\n", text ? text->c_str() : "Out of memory !!!");
    return kExitStartupFailed;
  }

  // A file error on closing is of no consequence any more.
  if (successLog_) {
    std::fclose(successLog_);
    successLog_ = nullptr;
  }
  return RunStatus();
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
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

void CInternetApp::ReportUnusableFiles() {
  if (platform::CheckProfileFile(settingsFile_) == platform::ProfileFileState::kUnreadable)
    SK_LOGTEXT(kLogError, 0, "Settings file %s is not a readable regular file: the defaults are used",
               settingsFile_.c_str());
  if (!languageRefused_.empty())
    SK_LOGTEXT(kLogError, 0, "Language file %s is not a readable regular file: the built-in texts are used",
               languageRefused_.c_str());
  if (lockError_ != 0)
    SK_LOGTEXT(kLogError, 0, "Can't create %s (%s): another session of this service is not kept out",
               lockPath_.c_str(), std::strerror(lockError_));
}

void CInternetApp::ReadSocketTimeout() {
  int seconds = GetServiceInt("Socket Timeout", kDefaultSocketTimeout);
  if (seconds < 0) {
    // Left as it is, a negative time-out would turn the time-out off, and a
    // silent server could hold an unattended session for ever.
    SK_LOGTEXT(kLogError, 0, "Socket Timeout %d is negative: the default of %d seconds is used", seconds,
               kDefaultSocketTimeout);
    seconds = kDefaultSocketTimeout;
  }
  socketTimeout_ = seconds;
}

// ---------------------------------------------------------------------------
// One session per service

namespace {

// The process id the lock holder wrote into the lock file. It writes it
// just after taking the lock, so a look in that instant finds the file
// still empty: a few more looks, briefly apart, wait for it.
long ReadLockHolder(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      buf[n] = '\0';
      char* end = nullptr;
      long pid = std::strtol(buf, &end, 10);
      if (end != buf && pid > 0) return pid;
    }
    struct timespec pause {0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return 0;
}

}  // namespace

bool CInternetApp::LockService(long* holder) {
  *holder = 0;
  if (lockFd_ >= 0) return true;
  lockPath_ = serviceDir_ + kLockFileName;
  lockError_ = 0;
  // Close-on-exec: the importer this run starts must not inherit the lock
  // and keep the next session out.
  int fd = platform::CreateOwnerOnly(lockPath_, O_RDWR);
  if (fd < 0) {
    lockError_ = errno;
    return true;
  }
  // An open-file-description lock: it belongs to this descriptor, so two
  // sessions in one process exclude each other too, and it goes when the
  // process does, however it ends.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EAGAIN || e == EACCES) {
      *holder = ReadLockHolder(fd);
      ::close(fd);
      return false;
    }
    ::close(fd);
    lockError_ = e;
    return true;
  }
  std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the second session's message lacks
    // the number.
  }
  lockFd_ = fd;
  return true;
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
  return platform::ProfileBoolValue(GetServiceString(key, def ? "YES" : "NO"), def);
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

// Counters in the settings file (temporary names, message identifiers) are
// taken many times a run, and every write of the settings file is flushed to
// the disk: that cost more than receiving the message that took the number.
// So a run reserves numbers in blocks: the file holds the end of the block,
// ahead of what has been used, and a run killed midway leaves a gap, never a
// number given out twice. A run that ends normally writes the exact number
// back (SaveCounters). Another program writing the counter meanwhile (the
// reader takes temporary names too) is noticed, and its number followed.
constexpr int kCounterBlock = 64;

int CInternetApp::NextTempNumber() {
  int stored = GetServiceInt("Next Temp File", 1);
  int n = stored;
  // When the settings file could not take the last number, it still holds
  // the one before: going on from it would give the same name twice.
  if (tempWriteFailed_ || (tempHeld_ && stored == tempStored_))
    n = lastTempNumber_;
  else
    tempHeld_ = false;
  n = (n + 1) % kTempNumbers;
  // A negative setting would give names such as net-004.dat; keep the
  // number within the four digits of the name.
  if (n < 0) n += kTempNumbers;
  UseTempNumber(n);
  return n;
}

void CInternetApp::UseTempNumber(int n) {
  lastTempNumber_ = n;
  if (tempHeld_ && tempLeft_ > 0) {
    --tempLeft_;
    return;
  }
  int end = (n + kCounterBlock - 1) % kTempNumbers;
  StoreTempNumber(end);
  tempHeld_ = !tempWriteFailed_;
  tempStored_ = end;
  tempLeft_ = kCounterBlock - 1;
}

void CInternetApp::StoreTempNumber(int n) {
  tempWriteFailed_ = !WriteServiceString("Next Temp File", std::to_string(n));
  if (tempWriteFailed_ && !tempWriteLogged_) {
    // Said once: the next run starts from the old number again, and finds
    // the names taken since then by trying them.
    tempWriteLogged_ = true;
    SK_LOGTEXT(kLogError, 0, "Can't save Next Temp File in %s", settingsFile_.c_str());
  }
}

uint32_t CInternetApp::TakeCounter(const std::string& key, uint32_t def) {
  CounterBlock& block = counters_[key];
  std::string text = GetServiceString(key, std::to_string(def));
  uint32_t stored = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  if (!block.held || stored != block.stored) {
    block.held = false;
    block.next = stored;
  }
  uint32_t n = block.next++;
  // The block holds the numbers before block.stored; n is in it when it is
  // at most kCounterBlock below (counted with the 32-bit wrap).
  if (!block.held || static_cast<uint32_t>(block.stored - n) - 1 >= static_cast<uint32_t>(kCounterBlock)) {
    uint32_t end = n + kCounterBlock;
    block.held = WriteServiceString(key, std::to_string(end));
    block.stored = end;
    // Not saved: the numbers go on from memory for this run, as they would
    // have anyway.
    if (!block.held) block.stored = block.next;
  }
  return n;
}

void CInternetApp::SaveCounters() {
  // Only a block this run still holds is written back: a number another
  // program has written since is theirs to keep.
  if (tempHeld_ && tempStored_ != lastTempNumber_ &&
      GetServiceInt("Next Temp File", 1) == tempStored_) {
    StoreTempNumber(lastTempNumber_);
    tempStored_ = lastTempNumber_;
    tempLeft_ = 0;
  }
  for (auto& [key, block] : counters_) {
    if (!block.held || block.next == block.stored) continue;
    std::string text = GetServiceString(key, "");
    if (static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)) != block.stored) continue;
    if (WriteServiceString(key, std::to_string(block.next))) block.stored = block.next;
  }
}

std::string CInternetApp::TempPath(const std::string& prefix, int n) const {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", n);
  return spoolDir_ + (prefix.size() > 4 ? std::string("temp") : prefix) + digits + ".dat";
}

void CInternetApp::MakeTempFileName(const std::string& prefix, std::string& name) {
  name = TempPath(prefix, NextTempNumber());
}

bool CInternetApp::CreateTempFile(const std::string& prefix, std::string& name) {
  // The counter alone cannot promise a free name: it wraps after 9999, and
  // a settings file that cannot be written gives the next run the same
  // numbers again, while the files of the earlier run may still wait for
  // the importer. So the file is made only where no file is, and a taken
  // name moves the counter on.
  int n = NextTempNumber();
  for (int tries = 0; tries < kTempNumbers; ++tries) {
    name = TempPath(prefix, n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
    n = (n + 1) % kTempNumbers;
    UseTempNumber(n);
  }
  errno = EEXIST;
  return false;
}

void CInternetApp::GetLocalHostName(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string host = MachineHostName();
  size_t n = std::min(host.size(), size - 1);
  std::memcpy(buffer, host.data(), n);
  buffer[n] = '\0';
}

std::string CInternetApp::LocalHostName() const {
  char buf[256];
  GetLocalHostName(buf, sizeof buf);
  return buf;
}

std::string CInternetApp::SettingsFolder() const { return platform::DirectoryOf(settingsFile_); }

std::string CInternetApp::ScrambleKey() const {
  std::string key = GetMainString("Scramble Key", kDefaultScrambleKey);
  return IsScrambleKey(key) ? key : std::string(kDefaultScrambleKey);
}

void CInternetApp::LoadLanguageLibrary() {
  if (languageLoaded_) return;
  std::string code = GetMainString("Language", "").substr(0, 3);
  if (code.empty()) code = platform::UserLanguageCode();
  if (code.empty()) return;
  // The code becomes part of a file name: letters, digits and "_" only.
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return;

  // Only a regular file is a string table; a FIFO in its place cannot hold
  // start-up. One that is there but cannot be used is said in the log.
  std::string text;
  auto read = [&](const std::string& name) {
    std::string path = platform::FindFileNoCase(programDir_, name);
    if (platform::ReadRegularFile(path, text, kMaxLanguageFile)) return true;
    if (errno != ENOENT && errno != ENOTDIR && languageRefused_.empty()) languageRefused_ = path;
    return false;
  };
  bool found = read("SK32" + code + ".lng");
  if (!found && code.size() >= 3) {
    code[2] = '_';
    found = read("SK32" + code + ".lng");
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
// The outcome of the run

void CInternetApp::ActionFailed(const char* protocol) { ++failures_[protocol ? protocol : ""]; }

int CInternetApp::FailureCount(const std::string& protocol) const {
  auto it = failures_.find(protocol);
  return it == failures_.end() ? 0 : it->second;
}

int CInternetApp::RunStatus() const {
  // An aborted run did not try everything it was given; that says more
  // than which of the things it tried failed.
  if (aborted_) return kExitAborted;
  if (!failures_.empty()) return kExitActionFailed;
  return kExitDone;
}

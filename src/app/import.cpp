// Import hand-off and success log: queueing finished files in the importer's
// to-do list through the add-on library, starting the importer, reporting
// completed actions, and handing the event log itself over at the end.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "app/Internet.h"
#include "platform/dynlib.h"
#include "platform/endpoint.h"
#include "platform/fileutil.h"
#include "platform/spawn.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

const char kAddOnLibrary[] = "libsidecar32.so";
const char kImporterProgram[] = "ingest32";
constexpr uint32_t kEventLogType = 0x880;
// The name failed hand-offs count under in the run's outcome.
const char kImportProtocol[] = "Import";

bool WriteAll(int fd, const std::string& text) { return platform::WriteAll(fd, text.data(), text.size()); }

}  // namespace

bool CInternetApp::LoadAddOnLibrary() {
  std::string path = programDir_ + kAddOnLibrary;
  // An installed tree keeps the library out of the programs' folder, in
  // lib/skylark/ beside it.
  if (struct stat beside {}; ::lstat(path.c_str(), &beside) != 0) {
    std::string installed = programDir_ + "../lib/skylark/" + kAddOnLibrary;
    if (::lstat(installed.c_str(), &beside) == 0) path = installed;
  }
  // The loader opens the file blocking: a FIFO in its place would hold
  // start-up for ever. Only a regular file can be a library anyway.
  struct stat st {};
  bool loadable = ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  addOnLibrary_ = loadable ? platform::LoadLibrary(path) : nullptr;
  if (!addOnLibrary_) {
    // dlopen gives no number; 0 stands where the loader's value would be.
    SK_LOG(kLogError, 0, kMsgCantLoadSidecar, 0);
    return false;
  }
  addToDoList_ = reinterpret_cast<AddToDoListFn>(platform::GetProcAddress(addOnLibrary_, "AddToDoList"));
  if (!addToDoList_) {
    // The library stays loaded until it is released at the end.
    SK_LOG(kLogError, 0, kMsgCantResolveAddToDoList);
    return false;
  }
  SK_LOG(kLogInfo, 0, kMsgSidecarLoaded);
  return true;
}

void CInternetApp::ReleaseAddOnLibrary() {
  if (!addOnLibrary_) return;
  platform::FreeLibrary(addOnLibrary_);
  addOnLibrary_ = nullptr;
  addToDoList_ = nullptr;
  SK_LOG(kLogInfo, 0, kMsgSidecarReleased);
}

bool CInternetApp::QueueForImport(const std::string& service, const std::string& file,
                                  const std::string& user, uint32_t flags) {
  // A file that is not queued is an action that failed, whoever asked: the
  // run's exit status says so even when the caller has nothing to add.
  if (!addToDoList_) {
    ActionFailed(kImportProtocol);
    return false;
  }
  // The library upper-cases the service name in place; it gets a copy.
  std::vector<char> source(service.begin(), service.end());
  source.push_back('\0');
  if (addToDoList_(source.data(), file.c_str(), user.c_str(), flags) != 0) {
    SK_LOG(kLogInfo, 0, kMsgQueuedForImport, file.c_str(), user.c_str());
    // On the list now: a later start-up must not queue it again.
    RemovePendingMark(file);
    LaunchImporter();
    return true;
  }
  SK_LOG(kLogError, 0, kMsgErrorQueuing, file.c_str());
  ActionFailed(kImportProtocol);
  return false;
}

void CInternetApp::LaunchImporter() {
  std::string stop = GetMainString("Stop Import", "NO");
  for (char& c : stop) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stop == "YES" || stop == "1") return;

  if (importerProcess_ > 0 && ::waitpid(static_cast<pid_t>(importerProcess_), nullptr, WNOHANG) != 0)
    importerProcess_ = 0;

  // A running importer finds the new entry itself.
  if (!platform::FindEndpoint(MessageText(kMsgImporterClass)).empty()) return;

  pid_t pid = 0;
  int err = platform::SpawnDetached(programDir_ + kImporterProgram, {}, programDir_, &pid);
  if (err != 0) {
    SK_LOG(kLogError, 0, kMsgCantExecuteImport, static_cast<unsigned>(err));
    return;
  }
  // Only one is waited for; an earlier one still running is left to end by
  // itself (and is collected by the system when we exit).
  importerProcess_ = pid;
}

void CInternetApp::WriteSuccess(const std::string* file, const std::string& tag) {
  if (successLog_) {
    errno = 0;
    bool ok = std::fputs(tag.c_str(), successLog_) >= 0 && std::fputs("\r\n", successLog_) >= 0 &&
              std::fflush(successLog_) == 0;
    if (!ok) {
      SK_LOGTEXT(kLogError, 0, "Error %d writing to success.log", errno);
      // The reader learns what was done only from this line: without it the
      // action looks undone, which is a run that did not do what it was asked.
      ActionFailed(kImportProtocol);
    }
  } else {
    SK_LOGTEXT(kLogError, 0, "Error %d writing to success.log", EBADF);
    ActionFailed(kImportProtocol);
  }
  if (file && !file->empty() && GetServiceBool("Delete Temp Files", true)) {
    if (::unlink(file->c_str()) != 0) SK_LOG(kLogError, 0, kMsgCantDeleteReplyFile, file->c_str());
  }
}

void CInternetApp::HandOverEventLog() {
  if (eventLogFd_ < 0) return;
  const std::string destination = GetServiceString("Import Logs To", "actions/information");
  // The copy holds mail headers and addresses: ours alone, made where no
  // file is (never over a file still waiting for the importer), and never
  // written through a link planted under its name.
  std::string temp;
  int out = CreateTempFile("net", temp) ? platform::CreateOwnerOnly(temp, O_WRONLY) : -1;
  bool fileError = out < 0;
  if (out >= 0) {
    if (::lseek(eventLogFd_, 0, SEEK_SET) != 0) fileError = true;
    if (!fileError) fileError = !WriteAll(out, "!start " + destination + " QN\r\n");
    char buf[256];
    while (!fileError) {
      ssize_t n = ::read(eventLogFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fileError = true;
      if (n <= 0) break;
      fileError = !platform::WriteAll(out, buf, static_cast<size_t>(n));
    }
    if (!fileError) fileError = !WriteAll(out, "!end\r\n");
    if (::close(out) != 0) fileError = true;
  }
  if (fileError) {
    // The log is still open and takes the complaint. A copy that could not
    // even be made is not queued: the name might be another file's.
    SK_LOG(kLogError, 0, kMsgErrorParsingNetLog);
    // The importer gets less of the log than the run wrote: the run did
    // not hand over all it had to.
    ActionFailed(kImportProtocol);
    if (out < 0) return;
  } else {
    ::close(eventLogFd_);
    eventLogFd_ = -1;
  }
  QueueForImport(serviceName_, temp, userName_, kEventLogType);
}

bool CInternetApp::CreateSuccessLog() {
  if (successLog_) std::fclose(successLog_);
  successLog_ = platform::FopenOwnerOnly(serviceDir_ + "success.log", "w");
  return successLog_ != nullptr;
}

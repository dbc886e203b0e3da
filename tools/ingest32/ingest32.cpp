// ingest32: a small reference importer. It owns the "HollibarImport"
// endpoint, and on start and on every notification files each queued file
// of the to-do list into <message directory>/imported/<destination>/ and
// takes its record off the list. After a quiet minute it exits.
//
//   ingest32 [--idle=SECONDS] [--maildir=DIR]
//
// With --maildir, mail scratchpads, rnews batches and article scratchpads
// are filed message by message into DIR/<destination>/, a Maildir (see
// maildir.h); other files go where they always went.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "maildir.h"
#include "platform/endpoint.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "sidecar/internal.h"

namespace {

using DeleteFn = int32_t (*)(const char*);
using IniFileFn = uint16_t (*)(char*);

struct Item {
  std::string path;
  std::string destination;
  uint32_t type = 0;
};

// A destination names one folder; anything that could reach outside the
// imported tree is filed with the default one.
std::string SafeFolder(const std::string& d) {
  if (d.empty() || d == "." || d == ".." || d.find('/') != std::string::npos) return "messages";
  return d;
}

bool MakeDirs(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i < dir.size(); ++i) {
    cur += dir[i];
    if ((dir[i] == '/' || i + 1 == dir.size()) && cur.size() > 1) {
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

// Moves the file into folder, under its own name or, when that is taken,
// with ".1", ".2", ... added. Returns 1 moved, 0 gone, -1 failed.
int MoveInto(const std::string& file, const std::string& folder) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  for (int n = 0; n < 10000; ++n) {
    std::string target = folder + base;
    if (n) target.append(".").append(std::to_string(n));
    if (lstat(target.c_str(), &st) == 0) continue;
    if (link(file.c_str(), target.c_str()) == 0) return unlink(file.c_str()) == 0 || errno == ENOENT ? 1 : -1;
    if (errno == EEXIST) continue;
    if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
      if (!CopyFile(file, target)) return -1;
      unlink(file.c_str());
      return 1;
    }
    return -1;
  }
  return -1;
}

class Importer {
 public:
  Importer(std::string messageDir, DeleteFn del, std::string maildirRoot)
      : messageDir_(std::move(messageDir)), delete_(del), maildirRoot_(std::move(maildirRoot)) {
    if (!maildirRoot_.empty()) filer_ = std::make_unique<maildir::Filer>(maildirRoot_);
  }

  void Run() {
    // The list is read under its lock, then each file is filed and its
    // record taken off through the library, which locks the list again.
    std::vector<Item> items;
    {
      sidecar::ToDoFile list;
      bool exists = false;
      if (!list.Load(messageDir_ + sidecar::kToDoFileName, false, &exists)) {
        std::fprintf(stderr, "ingest32: cannot read %s%s\n", messageDir_.c_str(), sidecar::kToDoFileName);
        return;
      }
      sidecar::PagedStore& r = list.Records();
      for (size_t i = 0; i < r.Count(); ++i) {
        const uint8_t* rec = r.Get(i);
        if (!rec) break;
        items.push_back({sidecar::RecordPath(rec), sidecar::RecordDestination(rec), sidecar::RecordType(rec)});
      }
      list.Close();
    }
    for (const Item& item : items) {
      if (filer_ && FileIntoMaildir(item)) continue;
      std::string folder = messageDir_ + "imported/" + SafeFolder(item.destination) + "/";
      if (!MakeDirs(folder)) {
        std::fprintf(stderr, "ingest32: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        continue;
      }
      int moved = MoveInto(item.path, folder);
      if (moved < 0) {
        std::fprintf(stderr, "ingest32: cannot file %s: %s\n", item.path.c_str(), std::strerror(errno));
        continue;  // stays on the list for the next look
      }
      if (moved == 0) std::fprintf(stderr, "ingest32: %s is gone; taken off the list\n", item.path.c_str());
      delete_(item.path.c_str());
    }
  }

 private:
  // True when the item was dealt with here (filed, gone, or left on the
  // list after a failure); false for a file filed the usual way.
  bool FileIntoMaildir(const Item& item) {
    struct stat st;
    if (lstat(item.path.c_str(), &st) != 0 && errno == ENOENT) return false;
    std::string why;
    maildir::Filed filed = filer_->File(item.path, item.destination, item.type, why);
    switch (filed) {
      case maildir::Filed::kNotMine:
        return false;
      case maildir::Filed::kFailed:
        std::fprintf(stderr, "ingest32: cannot file %s into %s: %s\n", item.path.c_str(), maildirRoot_.c_str(),
                     why.c_str());
        return true;  // stays on the list for the next look
      case maildir::Filed::kPartly:
        // The whole messages are filed; the file itself is kept, the usual
        // way, so the bytes that are none are not lost either.
        std::fprintf(stderr, "ingest32: %s %s; kept in imported/\n", item.path.c_str(), why.c_str());
        return false;
      case maildir::Filed::kAll:
        break;
    }
    // Off the list only once every message is on the disk; a kill before
    // the file is removed leaves a file no one names, never a lost message.
    delete_(item.path.c_str());
    unlink(item.path.c_str());
    return true;
  }

  std::string messageDir_;
  DeleteFn delete_;
  std::string maildirRoot_;
  std::unique_ptr<maildir::Filer> filer_;
};

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  std::string maildirRoot;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle=", 7) == 0) idleSeconds = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--maildir=", 10) == 0) {
      maildirRoot = argv[i] + 10;
      if (maildirRoot.empty()) {
        std::fprintf(stderr, "ingest32: --maildir needs a folder\n");
        return 1;
      }
      // Relative to where we were started, not to where the library takes us.
      if (maildirRoot[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) maildirRoot = std::string(cwd) + "/" + maildirRoot;
      }
    }
  }
  // One importer at a time. Two started together (the second queuer did not
  // see the first one's endpoint yet) would both move the same queued file,
  // and could file it twice. The lock is held until we have exited, final
  // look included. One that had to wait for it was started while another
  // was running: it only takes one look at the list for what was queued as
  // that one was leaving, and ends (a queuer that finds no endpoint starts
  // a new importer anyway).
  const std::string endpoints = platform::EndpointDirectory();
  bool waited = false;
  if (!endpoints.empty()) {
    int lock = open((endpoints + "/ingest32.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int r = lock < 0 ? -1 : flock(lock, LOCK_EX | LOCK_NB);
    if (r != 0 && lock >= 0 && errno == EWOULDBLOCK) {
      waited = true;
      while ((r = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    if (r != 0) {
      std::fprintf(stderr, "ingest32: cannot take the importer lock: %s\n", std::strerror(errno));
      return 1;
    }
  }
  if (!platform::FindEndpoint("HollibarImport").empty()) return 0;

  std::string self = platform::ProgramPath(argv[0]);
  std::string dir = self.substr(0, self.rfind('/') + 1);
  // Beside the program, or in lib/skylark/ of an installed tree.
  std::string libPath = dir + "libsidecar32.so";
  if (access(libPath.c_str(), F_OK) != 0 && access((dir + "../lib/skylark/libsidecar32.so").c_str(), F_OK) == 0)
    libPath = dir + "../lib/skylark/libsidecar32.so";
  void* lib = dlopen(libPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "ingest32: %s\n", dlerror());
    return 1;
  }
  auto del = reinterpret_cast<DeleteFn>(dlsym(lib, "DeleteFromDoList"));
  auto iniFile = reinterpret_cast<IniFileFn>(dlsym(lib, "GetINIFile"));
  if (!del || !iniFile) {
    std::fprintf(stderr, "ingest32: libsidecar32.so lacks its exports\n");
    return 1;
  }
  char ini[512] = {};
  iniFile(ini);
  std::string messageDir = platform::GetProfileString(ini, "Main", "Message Path", "");
  if (!messageDir.empty() && messageDir.back() != '/') messageDir += '/';

  Importer importer(messageDir, del, maildirRoot);
  if (waited) {
    importer.Run();
    return 0;
  }
  auto endpoint = platform::Endpoint::Create("HollibarImport", "Import");
  if (!endpoint) {
    std::fprintf(stderr, "ingest32: cannot create the importer endpoint\n");
    return 1;
  }
  importer.Run();
  std::string message;
  while (endpoint->Receive(message, idleSeconds * 1000)) {
    if (message.rfind("WM_COMMAND 4481", 0) == 0) importer.Run();
  }
  // A notification sent as we fell quiet is lost with the endpoint, and its
  // sender, having found us, started no other importer. Once the endpoint
  // is gone every later queuer starts a new one, so one last look at the
  // list leaves nothing behind.
  endpoint.reset();
  importer.Run();
  return 0;
}

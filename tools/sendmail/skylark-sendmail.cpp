// skylark-sendmail: a sendmail-compatible front end that queues a message
// for the next session. It reads the message on standard input, writes it
// in wire form into the service's outbox and adds MailTo actions to the
// service's reply script; the next skylark session sends it.
//
// The queue and a running session: the reply script is never written in
// place. A new script is written beside it, flushed to the disk and renamed
// over the old one, so a session (or the reader) reading it sees the old
// script or the new one, never a part. Two of us at once take turns on
// sendmail.lock in the service directory. The session's own lock is not
// taken: a session that found it held would give up its run. What a session
// sent is known from success.log (the tags it wrote) or from a message file
// it deleted; such actions are taken off the script the next time we run,
// before anything else is done with it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sendmailmsg.h"
#include "base/settingsfile.h"
#include "base/textcase.h"
#include "platform/fileutil.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "session/replyscript.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;     // EX_USAGE
constexpr int kExitTempFail = 75;  // EX_TEMPFAIL
constexpr char kTagPrefix[] = "sendmail ";
constexpr char kVersion[] = "1.0";
// A message file no action names is one a run was killed while writing;
// it is removed once it is this old (no running queuer takes that long).
constexpr time_t kOrphanAge = 24 * 3600;

struct Failure {
  int status;
  std::string text;
};

[[noreturn]] void Fail(int status, const std::string& text) { throw Failure{status, text}; }

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: skylark-sendmail [-t] [-i] [-f ADDR] [-F NAME] [--ini=FILE] [--service=NAME] [--] [ADDR...]\n"
               "       skylark-sendmail --queue [--ini=FILE] [--service=NAME]\n"
               "       skylark-sendmail --remove=ID [--ini=FILE] [--service=NAME]\n"
               "\n"
               "Queues the message on standard input for the next skylark session of the\n"
               "service (default: net). Recipients come from the arguments, or with -t from\n"
               "the To, Cc and Bcc lines as well. Without --ini= the settings file is\n"
               "HOLLIBAR.INI beside the program when one is there, else\n"
               "$XDG_CONFIG_HOME/skylark/HOLLIBAR.INI (by default ~/.config/skylark/).\n"
               "\n"
               "  -t              recipients from the message's To, Cc and Bcc lines too\n"
               "  -i, -oi         a line holding only \".\" does not end the message\n"
               "  -f ADDR         the From line of a message that has none\n"
               "  -F NAME         the name in that From line\n"
               "  --queue, -bp    list what waits for the next session\n"
               "  --remove=ID     take a waiting message off the queue\n"
               "\n"
               "Exit status: 0 queued, 64 usage, 75 not queued (one line on standard error says why).\n");
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool FsyncPath(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Fail(kExitTempFail, Errno("cannot make " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kExitTempFail, dir + " is not a folder");
}

// The installation: which settings, which folders.
struct Service {
  std::string name;
  std::string serviceDir;  // ends in '/'
  std::string outbox;      // ends in '/'
  std::string emailAddress;
};

Service Locate(const std::string& ini, const std::string& name, const std::string& programDir) {
  Service s;
  s.name = name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    Fail(kExitUsage, "bad service name '" + name + "'");
  std::string settings = ini.empty() ? DefaultSettingsFile(programDir) : ini;
  if (::access(settings.c_str(), R_OK) != 0) Fail(kExitTempFail, Errno("cannot read the settings file " + settings));
  std::string exeDir = platform::GetProfileString(settings, "Main", "Exe Path", programDir);
  std::string base = platform::GetProfileString(settings, "Main", "Message Path", exeDir);
  s.serviceDir = base + name + "/";
  std::string section = "service " + name;
  std::string spool = platform::GetProfileString(settings, section, "Spool Path", s.serviceDir);
  if (!spool.empty() && spool.back() != '/') spool += '/';
  s.outbox = spool + "outbox/";
  s.emailAddress = platform::GetProfileString(settings, section, "Email Address", "");
  return s;
}

// --- The reply script ------------------------------------------------------

// One line of the script with its raw bytes (its CR and the LFs after it).
struct ScriptLine {
  std::string raw;
  std::string text;
};

std::vector<ScriptLine> SplitScript(const std::string& bytes) {
  std::vector<ScriptLine> lines;
  ScriptLine cur;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    cur.raw += c;
    if (c == '\r') {
      while (i + 1 < bytes.size() && bytes[i + 1] == '\n') cur.raw += bytes[++i];
      lines.push_back(std::move(cur));
      cur = ScriptLine{};
    } else if (c != '\n') {
      cur.text += c;
    }
  }
  if (!cur.raw.empty()) lines.push_back(std::move(cur));
  return lines;
}

// One of our actions: a MailTo line whose tag we gave it.
struct Action {
  std::string tag, recipients, subject, file;
};

bool ParseOurAction(const std::string& line, Action& a) {
  size_t pos = 0;
  if (replyscript::MatchCommand(line, pos) != replyscript::Command::MailTo) return false;
  a.tag = replyscript::ReadStringField(line, pos);
  if (a.tag.rfind(kTagPrefix, 0) != 0) return false;
  a.recipients = replyscript::ReadStringField(line, pos);
  replyscript::ReadIntField(line, pos);
  a.subject = replyscript::ReadStringField(line, pos);
  a.file = replyscript::ReadStringField(line, pos);
  return true;
}

std::string ReadScript(const std::string& path, bool& exists) {
  std::string bytes;
  exists = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return bytes;
    Fail(kExitTempFail, Errno("cannot look at " + path));
  }
  if (!S_ISREG(st.st_mode)) Fail(kExitTempFail, path + " is not a regular file");
  if (!platform::ReadRegularFile(path, bytes)) Fail(kExitTempFail, Errno("cannot read " + path));
  exists = true;
  return bytes;
}

// Set once the new script has replaced the old one: from then on its
// actions name the message files, which must stay whatever else fails.
bool g_scriptReplaced = false;

void WriteScript(const Service& s, const std::string& path, const std::string& bytes) {
  std::string temp = s.serviceDir + ".REPLY.EBS.sendmail";
  ::unlink(temp.c_str());
  int fd = platform::CreateOwnerOnly(temp, O_WRONLY | O_TRUNC | O_EXCL);
  if (fd < 0) Fail(kExitTempFail, Errno("cannot create " + temp));
  bool ok = platform::WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    errno = e;
    Fail(kExitTempFail, Errno("cannot write " + path));
  }
  g_scriptReplaced = true;
  if (!FsyncPath(s.serviceDir)) Fail(kExitTempFail, Errno("cannot flush " + s.serviceDir));
}

std::set<std::string> SuccessTags(const Service& s) {
  std::set<std::string> tags;
  std::string bytes;
  if (!platform::ReadRegularFile(platform::FindFileNoCase(s.serviceDir, "success.log"), bytes)) return tags;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    std::string line = bytes.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) tags.insert(line);
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return tags;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The script with the actions a session has carried out taken off (their
// message files deleted first: an action whose file is gone counts as sent
// whatever happens next), and the actions that still wait.
std::vector<ScriptLine> Reconcile(const Service& s, const std::vector<ScriptLine>& lines, std::vector<Action>& waiting,
                                  const std::string& remove, bool& removed) {
  std::set<std::string> sent = SuccessTags(s);
  std::vector<ScriptLine> kept;
  std::set<std::string> named;
  bool deleted = false;
  for (const ScriptLine& l : lines) {
    Action a;
    if (!ParseOurAction(l.text, a)) {
      kept.push_back(l);
      continue;
    }
    bool drop = sent.count(a.tag) || !Exists(a.file);
    if (!drop && !remove.empty() && a.tag == kTagPrefix + remove) {
      drop = removed = true;
    }
    if (drop) {
      if (::unlink(a.file.c_str()) == 0) deleted = true;
      continue;
    }
    named.insert(a.file);
    waiting.push_back(a);
    kept.push_back(l);
  }
  // Message files no action names, left by a run killed before its action
  // was written.
  if (DIR* d = ::opendir(s.outbox.c_str())) {
    time_t now = std::time(nullptr);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".msg") != 0) continue;
      std::string path = s.outbox + name;
      struct stat st {};
      if (named.count(path) || ::lstat(path.c_str(), &st) != 0 || now - st.st_mtime < kOrphanAge) continue;
      if (::unlink(path.c_str()) == 0) deleted = true;
    }
    ::closedir(d);
  }
  if (deleted && !FsyncPath(s.outbox)) Fail(kExitTempFail, Errno("cannot flush " + s.outbox));
  return kept;
}

std::string Join(const std::vector<ScriptLine>& lines) {
  std::string out;
  for (const ScriptLine& l : lines) out += l.raw;
  return out;
}

// The script with new action lines put before its "End Sub" (or at its end
// when it has none; a new script when there was none).
std::string AddActions(std::vector<ScriptLine> lines, const std::string& path, const std::string& actions) {
  if (lines.empty()) return "Sub Script()\r\n" + actions + "End Sub\r\n";
  if (lines[0].text != "Sub Script()") Fail(kExitTempFail, path + " is not a reply script (no \"Sub Script()\")");
  // The line before ours must be ended, or ours would run on from it.
  auto ensureEnded = [](ScriptLine& l) {
    if (l.raw.find('\r') == std::string::npos) l.raw += "\r\n";
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].text.rfind("End Sub", 0) == 0) {
      ensureEnded(lines[i - 1]);
      std::string out;
      for (size_t j = 0; j < i; ++j) out += lines[j].raw;
      out += actions;
      for (size_t j = i; j < lines.size(); ++j) out += lines[j].raw;
      return out;
    }
  }
  ensureEnded(lines.back());
  return Join(lines) + actions;
}

class QueueLock {
 public:
  explicit QueueLock(const Service& s) {
    std::string path = s.serviceDir + "sendmail.lock";
    fd_ = platform::CreateOwnerOnly(path, O_RDWR);
    if (fd_ < 0) Fail(kExitTempFail, Errno("cannot open " + path));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Fail(kExitTempFail, Errno("cannot lock " + path));
    }
  }
  ~QueueLock() { ::close(fd_); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  int fd_ = -1;
};

// --- Queueing --------------------------------------------------------------

struct Options {
  bool extract = false;  // -t
  bool ignoreDots = false;
  bool list = false;
  std::string remove;
  std::string from, fullName;
  std::string ini, service = "net";
  std::vector<std::string> recipients;
};

bool Contains(const std::vector<std::string>& list, const std::string& a) {
  for (const std::string& x : list)
    if (LowerCase(x) == LowerCase(a)) return true;
  return false;
}

void AddUnique(std::vector<std::string>& list, const std::string& a) {
  if (!Contains(list, a)) list.push_back(a);
}

std::string ReadInput() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(kExitTempFail, Errno("cannot read the message"));
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

std::string FromLine(const Options& o, const Service& s) {
  std::string address = !o.from.empty() ? o.from : s.emailAddress;
  if (address.empty()) {
    const char* user = std::getenv("USER");
    address = std::string(user && *user ? user : "root") + "@" + platform::HostName();
  }
  if (o.fullName.empty()) return "From: " + address + "\n";
  // The name in quotes unless it is plain words.
  bool plain = true;
  for (char c : o.fullName)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '.' &&
        !(static_cast<unsigned char>(c) & 0x80))
      plain = false;
  std::string name = o.fullName;
  if (!plain) {
    name = "\"";
    for (char c : o.fullName) {
      if (c == '"' || c == '\\') name += '\\';
      if (c != '\r' && c != '\n') name += c;
    }
    name += '"';
  }
  return "From: " + name + " <" + address + ">\n";
}

std::string NewId() {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
  std::random_device rd;
  char id[96];
  std::snprintf(id, sizeof id, "%s.%ld.%04x", when, static_cast<long>(::getpid()), rd() & 0xffff);
  return id;
}

int Queue(const Options& o, const Service& s) {
  std::string input = ReadInput();
  std::string_view message = o.ignoreDots ? std::string_view(input) : outmail::CutAtDotLine(input);
  outmail::SplitMessage m = outmail::Split(message);

  std::vector<std::string> envelope;
  for (const std::string& arg : o.recipients)
    for (const std::string& a : outmail::ParseAddressList(arg)) AddUnique(envelope, a);
  if (o.extract) {
    for (auto* list : {&m.to, &m.cc, &m.bcc})
      for (const std::string& a : *list) AddUnique(envelope, a);
  }
  if (envelope.empty()) Fail(kExitUsage, "no recipients");
  for (const std::string& a : envelope)
    if (!outmail::QueueableAddress(a)) Fail(kExitUsage, "cannot queue for the address '" + a + "'");

  // Those the To and Cc lines name share one message that names them all;
  // every other recipient gets one of his own that names no one else.
  std::vector<std::string> named, shared, alone;
  for (auto* list : {&m.to, &m.cc})
    for (const std::string& a : *list) AddUnique(named, a);
  for (const std::string& a : named)
    if (Contains(envelope, a)) shared.push_back(a);
  for (const std::string& a : envelope)
    if (!Contains(named, a)) alone.push_back(a);
  std::vector<std::vector<std::string>> actions;
  if (!shared.empty()) actions.push_back(shared);
  for (const std::string& a : alone) actions.push_back({a});

  std::string text = m.hasFrom ? m.rest : FromLine(o, s) + m.rest;
  std::string wire = outmail::WireForm(text);

  MakeDir(s.serviceDir);
  MakeDir(s.outbox);
  // The file first, on the disk, then the action that names it.
  std::string id = NewId();
  std::string first = s.outbox + id + ".msg";
  int fd = platform::CreateOwnerOnly(first, O_WRONLY | O_EXCL);
  if (fd < 0) Fail(kExitTempFail, Errno("cannot create " + first));
  bool ok = platform::WriteAll(fd, wire.data(), wire.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    int e = errno;
    ::unlink(first.c_str());
    errno = e;
    Fail(kExitTempFail, Errno("cannot write " + first));
  }
  // The sender deletes an action's file once it is sent: each action has a
  // name of its own for the one file.
  std::string lines;
  std::vector<std::string> files;
  for (size_t i = 0; i < actions.size(); ++i) {
    std::string suffix = i ? "-" + std::to_string(i + 1) : "";
    std::string file = s.outbox + id + suffix + ".msg";
    if (i && ::link(first.c_str(), file.c_str()) != 0) {
      int e = errno;
      for (const std::string& f : files) ::unlink(f.c_str());
      errno = e;
      Fail(kExitTempFail, Errno("cannot create " + file));
    }
    files.push_back(file);
    lines += outmail::MailToLine(kTagPrefix + id + suffix, actions[i], m.subject, file);
  }
  auto undo = [&] {
    for (const std::string& f : files) ::unlink(f.c_str());
  };
  try {
    if (!FsyncPath(s.outbox)) Fail(kExitTempFail, Errno("cannot flush " + s.outbox));
    QueueLock lock(s);
    std::string path = platform::FindFileNoCase(s.serviceDir, "REPLY.EBS");
    bool exists = false;
    std::vector<ScriptLine> script = SplitScript(ReadScript(path, exists));
    std::vector<Action> waiting;
    bool removed = false;
    script = Reconcile(s, script, waiting, "", removed);
    WriteScript(s, path, AddActions(script, path, lines));
  } catch (const Failure&) {
    if (!g_scriptReplaced) undo();
    throw;
  }
  return kExitOk;
}

int List(const Options& o, const Service& s) {
  QueueLock lock(s);
  std::string path = platform::FindFileNoCase(s.serviceDir, "REPLY.EBS");
  bool exists = false;
  std::string before = ReadScript(path, exists);
  std::vector<ScriptLine> script = SplitScript(before);
  std::vector<Action> waiting;
  bool removed = false;
  std::vector<ScriptLine> kept = Reconcile(s, script, waiting, o.remove, removed);
  std::string after = Join(kept);
  if (exists && after != before) WriteScript(s, path, after);
  if (!o.remove.empty()) {
    if (!removed) Fail(kExitUsage, "no message " + o.remove + " waits");
    return kExitOk;
  }
  if (waiting.empty()) {
    std::printf("Queue of service %s is empty\n", s.name.c_str());
    return kExitOk;
  }
  for (const Action& a : waiting) {
    struct stat st {};
    ::lstat(a.file.c_str(), &st);
    char when[32] = "";
    std::tm tm {};
    ::localtime_r(&st.st_mtime, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::printf("%s  %8lld  %s  %s\n    %s\n", a.tag.substr(sizeof kTagPrefix - 1).c_str(),
                static_cast<long long>(st.st_size), when, a.recipients.c_str(), a.subject.c_str());
  }
  return kExitOk;
}

// sendmail's command line: options first, then recipients; "--" ends the
// options. Flags that change nothing here are accepted and ignored, as
// other sendmail stand-ins do.
Options ParseArgs(int argc, char** argv) {
  Options o;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
      o.recipients.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
    } else if (a.rfind("--ini=", 0) == 0) {
      o.ini = a.substr(6);
    } else if (a.rfind("--service=", 0) == 0) {
      o.service = a.substr(10);
    } else if (a == "--queue") {
      o.list = true;
    } else if (a.rfind("--remove=", 0) == 0) {
      o.remove = a.substr(9);
      if (o.remove.empty()) Fail(kExitUsage, "--remove needs a message id");
      o.list = true;
    } else if (a == "--help") {
      Usage(stdout);
      std::exit(kExitOk);
    } else if (a == "--version") {
      std::printf("skylark-sendmail %s\n", kVersion);
      std::exit(kExitOk);
    } else if (a.rfind("--", 0) == 0) {
      Fail(kExitUsage, "unknown option " + a);
    } else {
      char flag = a[1];
      std::string glued = a.substr(2);
      // Flags whose value may be the next argument.
      auto value = [&]() -> std::string {
        if (!glued.empty()) return glued;
        if (i + 1 >= argc) Fail(kExitUsage, std::string("-") + flag + " needs a value");
        return argv[++i];
      };
      switch (flag) {
        case 't':
          o.extract = true;
          break;
        case 'i':
          o.ignoreDots = true;
          break;
        case 'o':
          if (glued == "i") o.ignoreDots = true;  // -oi; other -o options change nothing here
          break;
        case 'f':
        case 'r':
          o.from = value();
          break;
        case 'F':
          o.fullName = value();
          break;
        case 'b':
          if (glued == "p") {
            o.list = true;
          } else if (glued != "m") {
            Fail(kExitUsage, "-b" + glued + " is not supported");
          }
          break;
        case 'B':
        case 'C':
        case 'L':
        case 'N':
        case 'O':
        case 'R':
        case 'V':
        case 'X':
          value();
          break;
        default:
          // -v, -n, -U, -G, -Am, -hN, -odb, -oem, -q... change nothing here.
          break;
      }
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = ParseArgs(argc, argv);
    std::string program = platform::ProgramPath(argv[0]);
    Service s = Locate(o.ini, o.service, platform::DirectoryOf(program));
    return o.list ? List(o, s) : Queue(o, s);
  } catch (const Failure& f) {
    std::fprintf(stderr, "skylark-sendmail: %s\n", f.text.c_str());
    return f.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "skylark-sendmail: out of memory\n");
    return kExitTempFail;
  }
}

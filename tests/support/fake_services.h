// In-memory stand-ins for the services a protocol class is handed
// (base/services.h), so that a test sees what was logged, queued and
// reported without an application object or the files it keeps:
//
//   sktest::FakeSettings settings;      // service keys in a map
//   sktest::FakeEventLog log;           // the lines as the log file has them
//   sktest::FakeTempFiles temps(dir);   // prefix + 4 digits + ".dat" in dir
//   sktest::FakeImportQueue queue;      // what was queued, marked, abandoned
//   sktest::FakeOutcome outcome;        // the protocols whose actions failed
//   CPop3Client client(ClientServices{&settings, &temps, &queue, &log, &outcome});
//
// or all five as one sktest::FakeServices.
//
// Header only, so that the tests of every folder can use it.
#pragma once

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/caretform.h"
#include "base/services.h"
#include "platform/profile.h"
#include "resources/strings.h"

namespace sktest {

// Settings of one service in a map. Keys are compared without regard to
// case, as in the settings file; a flag reads as the application reads it
// (case-sensitive "YES", then "NO", then '1', then '0', else the default).
class FakeSettings : public ISettings {
 public:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
  };

  std::map<std::string, std::string, NoCase> values;
  std::string serviceName = "net";
  std::string serviceDir, messageBase, socketLogging;
  std::vector<std::string> pop3Accounts, pop3Passwords, pop3Users;
  // Per account: the sign-in keys its user's file sets (AddPop3User).
  std::vector<std::map<std::string, std::string, NoCase>> pop3SignIns;
  std::string localHostName;  // empty: the machine's, as the application hands it in
  int socketTimeout = -1;     // seconds; -1: the socket layer's default
  int writes = 0;             // writes taken
  bool refuseWrites = false;  // every write fails (a settings file that cannot be written)

  // Lines as a service section of the settings file holds them ("Key=Value"
  // after CR LF or LF): the first line of a key counts, as in the file, and
  // Socket Logging also becomes SocketLogging() in capitals, as start-up
  // derives it.
  FakeSettings& Read(const std::string& lines) {
    size_t at = 0;
    while (at < lines.size()) {
      size_t end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      std::string line = lines.substr(at, end - at);
      at = end + 1;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
      if (key.empty() || values.count(key)) continue;
      values[key] = value;
      if (::strcasecmp(key.c_str(), "Socket Logging") == 0) {
        socketLogging = value;
        for (char& c : socketLogging) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return *this;
  }
  // A local user with a POP3 account, in the order start-up lists them
  // (by the name of the user's file).
  // signIn: lines of the user's file that choose how the account signs
  // in (Pop3 Auth, Pop3 Token Command, Pop3 Token Shell), read as Read
  // reads; the service's values hold for the keys they leave out.
  FakeSettings& AddPop3User(const std::string& user, const std::string& account, const std::string& password,
                            const std::string& signIn = "") {
    pop3Users.push_back(user);
    pop3Accounts.push_back(account);
    pop3Passwords.push_back(password);
    FakeSettings file;
    file.Read(signIn);
    std::map<std::string, std::string, NoCase> keys;
    auto take = [&](const char* key, const char* absent) {
      auto it = file.values.find(key);
      if (it != file.values.end() || absent) keys[key] = it != file.values.end() ? it->second : absent;
    };
    take("Pop3 Auth", nullptr);
    // The command and the way it is run come from the same file.
    if (file.values.count("Pop3 Token Command")) {
      take("Pop3 Token Command", nullptr);
      take("Pop3 Token Shell", "NO");
    }
    pop3SignIns.resize(pop3Accounts.size() - 1);
    pop3SignIns.push_back(keys);
    return *this;
  }

  std::string GetServiceString(const std::string& key, const std::string& def) const override {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
  }
  int GetServiceInt(const std::string& key, int def) const override {
    auto it = values.find(key);
    return it == values.end() ? def : platform::ProfileIntValue(it->second, def);
  }
  bool GetServiceBool(const std::string& key, bool def) const override {
    return platform::ProfileBoolValue(GetServiceString(key, def ? "YES" : "NO"), def);
  }
  bool WriteServiceString(const std::string& key, const std::string& value) override {
    if (refuseWrites) return false;
    values[key] = value;
    ++writes;
    return true;
  }
  const std::string& ServiceName() const override { return serviceName; }
  const std::string& ServiceDir() const override { return serviceDir; }
  const std::string& MessageBase() const override { return messageBase; }
  const std::string& SocketLogging() const override { return socketLogging; }
  const std::vector<std::string>& Pop3Accounts() const override { return pop3Accounts; }
  const std::vector<std::string>& Pop3Passwords() const override { return pop3Passwords; }
  const std::vector<std::string>& Pop3Users() const override { return pop3Users; }
  std::string Pop3AccountString(size_t account, const std::string& key, const std::string& def) const override {
    if (account < pop3SignIns.size()) {
      auto it = pop3SignIns[account].find(key);
      if (it != pop3SignIns[account].end()) return it->second;
    }
    return GetServiceString(key, def);
  }
  std::string LocalHostName() const override { return localHostName.empty() ? MachineHostName() : localHostName; }
  int SocketTimeout() const override { return socketTimeout; }

 private:
  static std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    size_t from = s.find_first_not_of(blanks);
    return from == std::string::npos ? "" : s.substr(from, s.find_last_not_of(blanks) - from + 1);
  }
};

// The event log in memory: each call becomes the line the log file would
// get (level tag, message text from the program's own table, the socket
// error's text at level 4, then the source file and line), without its
// CR LF.
class FakeEventLog : public IEventLog {
 public:
  std::vector<std::string> lines;
  std::vector<int> levels;

  // The lines as the file holds them after its header, which ends in a
  // blank line: so "\nConnected (pop3clnt #" finds a line that begins so.
  std::string Text() const {
    std::string out = "\n";
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
  }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

  void LogV(const char* sourceFile, int line, int level, int socketError, unsigned messageId,
            va_list args) override {
    const std::string* text = resources::BuiltinText(messageId);
    if (text) Add(sourceFile, line, level, socketError, Format(512, text->c_str(), args));
  }
  void LogTextV(const char* sourceFile, int line, int level, int socketError, const char* format,
                va_list args) override {
    if (format) Add(sourceFile, line, level, socketError, Format(512, format, args));
  }
  int FormatMessageTextV(char* buffer, unsigned messageId, va_list args) override {
    buffer[0] = '\0';
    const std::string* text = resources::BuiltinText(messageId);
    if (!text) return 0;
    std::string s = Format(256, text->c_str(), args);
    s.copy(buffer, s.size());
    buffer[s.size()] = '\0';
    return static_cast<int>(s.size());
  }

 private:
  // vsnprintf into size characters, the terminating zero included.
  static std::string Format(size_t size, const char* format, va_list args) {
    std::string buf(size, '\0');
    int n = std::vsnprintf(buf.data(), size, format, args);
    buf.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1));
    return buf;
  }
  void Add(const char* sourceFile, int line, int level, int socketError, std::string message) {
    static const char* const kTags[] = {"??? ", "", "ERR ", "DBG ", "ERR "};
    std::string out = kTags[level >= 1 && level <= 4 ? level : 0];
    // A final CR LF is the line's own; a lone final LF or CR stays as it
    // is, every other control character in caret form.
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) message.resize(message.size() - 2);
    std::string last;
    if (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      last = message.back();
      message.pop_back();
    }
    out += CaretForm(message) + last;
    if (level == kLogSocketError) {
      const std::string* ws = resources::BuiltinText(static_cast<unsigned>(socketError));
      out += "WS_ERR(" + std::to_string(socketError) + "), " + (ws ? *ws : std::string());
    }
    std::string source = sourceFile ? sourceFile : "";
    source = source.substr(source.find_last_of("/\\") + 1);
    source = source.substr(0, source.rfind('.'));
    for (char& c : source) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lines.push_back(out + " (" + source + " #" + std::to_string(line) + ")");
    levels.push_back(level);
  }
};

// Temporary files in one folder: prefix, the counter's next number in four
// digits, ".dat"; made as the application makes them (exclusively, owner
// only, never through a link), past names already taken. A folder that is
// not there makes every creation fail, as a missing spool folder does.
class FakeTempFiles : public ITempFiles {
 public:
  explicit FakeTempFiles(std::string dir = "") : dir(std::move(dir)) {}
  std::string dir;  // ends in "/"
  int next = 1;
  std::vector<std::string> made;

  bool CreateTempFile(const std::string& prefix, std::string& name) override {
    for (int tries = 0; tries < 10000; ++tries) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04d", next++ % 10000);
      name = dir + prefix + digits + ".dat";
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        made.push_back(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }
};

// The import queue: what was queued (service, file, local user, type),
// which scratchpads were marked and abandoned; refuse makes the to-do list
// say no.
class FakeImportQueue : public IImportQueue {
 public:
  struct Queued {
    std::string service, file, user;
    uint32_t type;
  };
  std::vector<Queued> records;
  std::vector<std::string> marked, abandoned;
  bool refuse = false;

  bool BeginScratchpad(const std::string& file, const std::string&, uint32_t) override {
    marked.push_back(file);
    return true;
  }
  bool QueueForImport(const std::string& service, const std::string& file, const std::string& user,
                      uint32_t type) override {
    if (refuse) return false;
    records.push_back({service, file, user, type});
    return true;
  }
  void AbandonScratchpad(const std::string& file) override { abandoned.push_back(file); }

  // What was queued, as "service file user type" lines.
  std::string Text() const {
    std::string out;
    for (const Queued& q : records) out += q.service + " " + q.file + " " + q.user + " " + std::to_string(q.type) + "\n";
    return out;
  }
};

// The protocols whose actions failed, in order.
class FakeOutcome : public IRunOutcome {
 public:
  std::vector<std::string> failures;
  void ActionFailed(const char* protocol) override { failures.push_back(protocol); }
};

// The five together, for a protocol whose files live under one folder
// (ending in "/"): the folders start-up derives from it (the service's
// folder dir/net/, the spool dir/spool/, which the test makes), nothing
// set, logged, queued or failed yet.
struct FakeServices {
  FakeSettings settings;
  FakeTempFiles tempFiles;
  FakeImportQueue importQueue;
  FakeEventLog log;
  FakeOutcome outcome;

  // Starts afresh, as a new run of the application would; the objects stay
  // where they are, so services handed out before see the new state.
  void Reset(const std::string& dir) {
    settings = FakeSettings();
    settings.messageBase = dir;
    settings.serviceDir = dir + settings.serviceName + "/";
    tempFiles = FakeTempFiles(dir + "spool/");
    importQueue = FakeImportQueue();
    log = FakeEventLog();
    outcome = FakeOutcome();
  }
  ClientServices Services() { return ClientServices{&settings, &tempFiles, &importQueue, &log, &outcome}; }
};

}  // namespace sktest

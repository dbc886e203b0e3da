// What a protocol class needs of the application, as small interfaces handed
// to it at construction: its settings, temporary files, the import queue and
// the event log. CInternetApp implements all four; a test hands in fakes.
// Only main and the session controller reach for the application object
// itself.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hostname.h"
#include "base/password.h"

// Settings of the running service, and the folders and account lists that
// start-up derived from them.
class ISettings {
 public:
  virtual ~ISettings() = default;
  virtual std::string GetServiceString(const std::string& key, const std::string& def) const = 0;
  virtual int GetServiceInt(const std::string& key, int def) const = 0;
  virtual bool GetServiceBool(const std::string& key, bool def) const = 0;
  virtual bool WriteServiceString(const std::string& key, const std::string& value) = 0;
  virtual const std::string& ServiceName() const = 0;
  // Message base + service + "/": REPLY.EBS, the logs, the .pml files.
  virtual const std::string& ServiceDir() const = 0;
  virtual const std::string& MessageBase() const = 0;
  // The protocol names whose conversations go to the socket log.
  virtual const std::string& SocketLogging() const = 0;
  virtual const std::vector<std::string>& Pop3Accounts() const = 0;
  virtual const std::vector<std::string>& Pop3Passwords() const = 0;
  virtual const std::vector<std::string>& Pop3Users() const = 0;
  // How POP3 account i (of Pop3Accounts()) signs in: key (Pop3 Auth,
  // Pop3 Token Command, Pop3 Token Shell) as the user's file that names the
  // account gives it, else the service's.
  virtual std::string Pop3AccountString(size_t account, const std::string& key, const std::string& def) const {
    (void)account;
    return GetServiceString(key, def);
  }
  // The name this machine gives its peers (greetings, message
  // identifiers). The application hands in its own; without it, the
  // machine's host name.
  virtual std::string LocalHostName() const { return MachineHostName(); }
  // The key stored passwords are scrambled with (Main/Scramble Key of the
  // installation); the reader's default unless the application says other.
  virtual std::string ScrambleKey() const { return kDefaultScrambleKey; }
  // The folder of the settings file, ending in "/" (empty: the current
  // folder): the OAuth2 grants of skylark --oauth-login live beside it.
  virtual std::string SettingsFolder() const { return std::string(); }
  // The bound in seconds on every wait on a peer (0: none), which each
  // protocol object puts on the sockets it makes: `Socket Timeout` as
  // start-up read and checked it. -1 when no start-up read it (a test's
  // settings): the socket layer's default then applies.
  virtual int SocketTimeout() const { return -1; }
  // Takes the number a counter of the service section holds (def when it
  // is absent; an unsigned decimal number) and moves the counter on by one,
  // wrapping at 32 bits. The counter is never behind what has been taken,
  // whatever becomes of the run.
  virtual uint32_t TakeCounter(const std::string& key, uint32_t def) {
    std::string text = GetServiceString(key, std::to_string(def));
    uint32_t n = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    WriteServiceString(key, std::to_string(static_cast<uint32_t>(n + 1)));
    return n;
  }
};

// Temporary files in the spool folder: prefix + four digits + ".dat".
class ITempFiles {
 public:
  virtual ~ITempFiles() = default;
  // Creates a new, empty file under a name no existing file has (created
  // exclusively, owner-only, never through a link; the counter moves on
  // past taken names) and gives its path in `name`. False when no file
  // could be made (errno says why); `name` then holds the last name tried.
  virtual bool CreateTempFile(const std::string& prefix, std::string& name) = 0;
};

// The hand-off of finished files to the reader's importer.
class IImportQueue {
 public:
  virtual ~IImportQueue() = default;
  // A scratchpad that will be queued for `user` once complete: until it is
  // queued, a run that is killed leaves a mark beside it, and the next
  // start-up queues what is complete in it. False when the mark cannot be
  // written (the collector must not commit anything to it then).
  virtual bool BeginScratchpad(const std::string& file, const std::string& user, uint32_t type) = 0;
  // Puts file on the to-do list (and clears its mark). False, after a log
  // line, when the list did not take it: nothing may be committed then.
  virtual bool QueueForImport(const std::string& service, const std::string& file, const std::string& user,
                              uint32_t type) = 0;
  // A scratchpad given up before it was queued: its mark goes with it.
  virtual void AbandonScratchpad(const std::string& file) = 0;
};

// Event log levels.
enum : int { kLogInfo = 1, kLogError = 2, kLogDebug = 3, kLogSocketError = 4 };

// The event log and the message texts. Peer text is passed as an argument,
// never as a format; the log shows control characters in it in caret form.
class IEventLog {
 public:
  virtual ~IEventLog() = default;
  virtual void LogV(const char* sourceFile, int line, int level, int socketError, unsigned messageId,
                    va_list args) = 0;
  virtual void LogTextV(const char* sourceFile, int line, int level, int socketError, const char* format,
                        va_list args) = 0;
  // The text of messageId formatted into buffer (256 characters); 0 and an
  // empty buffer when the number has no text.
  virtual int FormatMessageTextV(char* buffer, unsigned messageId, va_list args) = 0;

  void Log(const char* sourceFile, int line, int level, int socketError, unsigned messageId, ...) {
    va_list ap;
    va_start(ap, messageId);
    LogV(sourceFile, line, level, socketError, messageId, ap);
    va_end(ap);
  }
  void LogText(const char* sourceFile, int line, int level, int socketError, const char* format, ...)
      __attribute__((format(printf, 6, 7))) {
    va_list ap;
    va_start(ap, format);
    LogTextV(sourceFile, line, level, socketError, format, ap);
    va_end(ap);
  }
  int FormatMessageText(char* buffer, unsigned messageId, ...) {
    va_list ap;
    va_start(ap, messageId);
    int n = FormatMessageTextV(buffer, messageId, ap);
    va_end(ap);
    return n;
  }
};

// What became of the run's work, for the exit status and the summary: a
// protocol says when an action it was given could not be carried out (a
// mail not sent, an account not collected, a file not queued).
class IRunOutcome {
 public:
  virtual ~IRunOutcome() = default;
  virtual void ActionFailed(const char* protocol) = 0;
};

// The services together, as a protocol class takes them.
struct ClientServices {
  ISettings* settings = nullptr;
  ITempFiles* tempFiles = nullptr;
  IImportQueue* importQueue = nullptr;
  IEventLog* log = nullptr;
  IRunOutcome* outcome = nullptr;
};

// Log through a given event log from the current source file and line.
#define SK_LOG_TO(log, level, wsErr, id, ...) (log).Log(__FILE__, __LINE__, (level), (wsErr), (id), ##__VA_ARGS__)
#define SK_LOGTEXT_TO(log, level, wsErr, fmt, ...) \
  (log).LogText(__FILE__, __LINE__, (level), (wsErr), (fmt), ##__VA_ARGS__)
// The same from inside a protocol class that keeps its services as
// `services_`.
#define SK_LOG_SVC(level, wsErr, id, ...) SK_LOG_TO(*services_.log, level, wsErr, id, ##__VA_ARGS__)
#define SK_LOGTEXT_SVC(level, wsErr, fmt, ...) SK_LOGTEXT_TO(*services_.log, level, wsErr, fmt, ##__VA_ARGS__)

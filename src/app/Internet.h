// CInternetApp: the one application object of a session. It owns start-up,
// the command line, the settings accessors, the event and success logs, the
// add-on binding, the local-user tables, the scratchpad delivery list and
// what became of the run's work (the exit status). Protocol classes get it
// as the small services of base/services.h; main and the session controller
// reach it through App().
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CParseList;
// Defined with the delivery list, so this header need not know its layout.
struct CParseListDeleter {
  void operator()(CParseList* list) const;
};

#include "base/services.h"

// Signature of the add-on library's AddToDoList export.
using AddToDoListFn = int (*)(char* service, const char* file, const char* user, uint32_t flags);

class CInternetApp : public ISettings,
                     public ITempFiles,
                     public IImportQueue,
                     public IEventLog,
                     public IRunOutcome {
 public:
  CInternetApp();
  ~CInternetApp();
  CInternetApp(const CInternetApp&) = delete;
  CInternetApp& operator=(const CInternetApp&) = delete;

  // Exit statuses of the process, for a scheduler that runs it unattended.
  enum ExitStatus : int {
    kExitDone = 0,            // the run ended normally and every queued action was carried out
    kExitStartupFailed = 1,   // start-up ended early (one line on standard error says why)
    kExitActionFailed = 2,    // an action failed: a mail not sent, an account not collected, a file not queued
    kExitAborted = 3,         // aborted: Abort key, termination signal, session time limit
    kExitAlreadyRunning = 4,  // another session of the same service holds its lock
  };

  // The whole start-up sequence; `args` are the arguments after the program
  // name, `programFile` the executable's full path. runWindow runs the status
  // window modally for the whole session and returns false when the window
  // could not be created (having logged kMsgCantCreateDialog itself).
  // Returns the exit status above (an aborted run wins over a failed
  // action). ExitInstance follows in every case.
  int InitInstance(const std::vector<std::string>& args, const std::string& programFile,
                   const std::function<bool()>& runWindow);
  void ExitInstance();

  // The command line as one text (arguments joined by blanks, quoted where
  // they hold a blank), and the scanner over it.
  static std::string JoinCommandLine(const std::vector<std::string>& args);
  void ParseCommandLine(const std::string& commandLine);

  // The first part of start-up on its own: the command line, the program
  // and settings file, the message base, service folder and section, the
  // language texts, and the spool folder and socket logging list, for tests
  // and tools that need a configured application without the rest of
  // start-up. Reads settings only; creates no file.
  void Configure(const std::string& commandLine, const std::string& programFile);

  // One session per service: an exclusive lock on the lock file in the
  // service folder, held until the application ends. False when another
  // process holds it; its process id (0 when it cannot be read) goes to
  // *holder. A lock file that cannot be made at all (no service folder)
  // does not stop the run: there is nothing to protect in a folder we
  // cannot write.
  bool LockService(long* holder);
  const std::string& LockFilePath() const { return lockPath_; }

  // Settings of the service section, and of Main.
  std::string GetServiceString(const std::string& key, const std::string& def) const override;
  int GetServiceInt(const std::string& key, int def) const override;
  bool GetServiceBool(const std::string& key, bool def) const override;
  bool WriteServiceString(const std::string& key, const std::string& value) override;
  std::string GetMainString(const std::string& key, const std::string& def) const;
  int GetMainInt(const std::string& key, int def) const;

  // Getters.
  const std::string& ServiceName() const override { return serviceName_; }
  const std::string& UserName() const { return userName_; }
  const std::string& SettingsFile() const { return settingsFile_; }
  std::string SettingsFolder() const override;
  const std::string& ProgramDir() const { return programDir_; }
  const std::string& MessageBase() const override { return messageBase_; }
  const std::string& ServiceDir() const override { return serviceDir_; }
  const std::string& ServiceSection() const { return serviceSection_; }
  const std::string& SpoolDir() const { return spoolDir_; }
  const std::string& SocketLogging() const override { return socketLogging_; }
  const std::string& CommandLine() const { return commandLine_; }
  bool Disconnect() const { return disconnect_; }
  bool NoDisconnect() const { return noDisconnect_; }
  bool Sched() const { return sched_; }
  const std::vector<std::string>& Pop3Accounts() const override { return pop3Accounts_; }
  const std::vector<std::string>& Pop3Passwords() const override { return pop3Passwords_; }
  const std::vector<std::string>& Pop3Users() const override { return pop3Users_; }
  std::string Pop3AccountString(size_t account, const std::string& key, const std::string& def) const override;
  const std::map<std::string, std::string>& AddressMap() const { return addressMap_; }
  const std::string& DefaultUser() const { return defaultUser_; }
  const std::string& Domains() const { return domains_; }
  bool RejectUnknownMail() const { return rejectUnknownMail_; }
  CParseList& ParseList();  // made on first use; owned

  // Temporary file names: spool directory + prefix + four digits + ".dat".
  // MakeTempFileName only names; CreateTempFile also makes the file, under
  // a name no existing file has.
  int NextTempNumber();
  void MakeTempFileName(const std::string& prefix, std::string& name);
  bool CreateTempFile(const std::string& prefix, std::string& name) override;
  // Counters of the service section are reserved in blocks (see
  // Internet.cpp); this writes back the exact numbers a run has reached.
  // Called when the run ends; harmless to call again.
  uint32_t TakeCounter(const std::string& key, uint32_t def) override;
  void SaveCounters();
  // The socket time-out in seconds as start-up read and checked it (a
  // negative setting means the default), handed to every protocol object;
  // -1 until start-up has read it.
  int SocketTimeout() const override { return socketTimeout_; }
  // Reads Socket Timeout; a negative value is the default, with a log line.
  // Start-up does it; a test that builds its run from start-up's steps
  // does it too.
  void ReadSocketTimeout();
  // The machine's name (base/hostname.h), cut to fit size.
  static void GetLocalHostName(char* buffer, size_t size);
  std::string LocalHostName() const override;
  // Main/Scramble Key when it is ten upper-case letters, else the default.
  std::string ScrambleKey() const override;
  void LoadLanguageLibrary();

  // Event log. Log looks its text up by number; LogText takes a literal
  // format. Text from a peer is passed as an argument, never as the format.
  // The arguments are those of the C conversions in the text: %ld takes a
  // long, %d an int, %s a const char*. Nothing is written while the log is
  // closed. Control characters in the formatted text are written in caret
  // form (^M, ^J, ^[), so nothing a peer sends can make a line of its own;
  // only a line end that ends the text is kept (a final CR LF is dropped,
  // the line gets its own).
  // Log, LogText and FormatMessageText come with IEventLog.
  void LogV(const char* sourceFile, int line, int level, int socketError, unsigned messageId,
            va_list args) override;
  void LogTextV(const char* sourceFile, int line, int level, int socketError, const char* format,
                va_list args) override;
  int FormatMessageTextV(char* buffer, unsigned messageId, va_list args) override;
  std::string MessageText(unsigned messageId, ...);
  std::string MessageTextV(unsigned messageId, va_list args);
  bool OpenEventLog();   // creates the log and writes the diagnostic header
  bool EventLogOpen() const;
  const std::string& EventLogPath() const { return eventLogPath_; }

  // Import hand-off and success log.
  bool LoadAddOnLibrary();
  void ReleaseAddOnLibrary();
  bool QueueForImport(const std::string& service, const std::string& file, const std::string& user,
                      uint32_t flags) override;
  bool BeginScratchpad(const std::string& file, const std::string& user, uint32_t type) override;
  void AbandonScratchpad(const std::string& file) override;
  // The mark BeginScratchpad leaves beside a scratchpad.
  static std::string PendingMarkPath(const std::string& file) { return file + ".pending"; }
  // Queues what killed runs of this service left behind: every mark in the
  // spool folder whose scratchpad has complete records (cut back to them),
  // and removes marks with nothing to queue. Start-up calls it before the
  // session runs.
  void RecoverScratchpads();
  // Hands the messages the SMTP receiver of a killed run had accepted but
  // not yet filed to the delivery list, and removes the unfinished ones.
  void RecoverReceivedMessages();

  // What became of the run: a protocol's action that failed, the run aborted.
  void ActionFailed(const char* protocol) override;
  void NoteAborted() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  bool ActionsFailed() const { return !failures_.empty(); }
  // Failed actions by protocol name, for the end-of-run summary.
  int FailureCount(const std::string& protocol) const;
  const std::map<std::string, int>& Failures() const { return failures_; }
  // This application as the services a protocol class takes.
  ClientServices Services() { return ClientServices{this, this, this, this, this}; }
  void LaunchImporter();
  void WriteSuccess(const std::string* file, const std::string& tag);
  void HandOverEventLog();
  // Creates service directory + "success.log" owner-only and without
  // following a link, into successLog_. Returns false without logging:
  // start-up logs "Can't create %s" and ends. Start-up closes it.
  bool CreateSuccessLog();

  // Local users and mail domains.
  void LoadDomains();
  void LoadUserFiles();
  std::string LookupLocalUser(const std::string& address) const;
  bool IsAcceptedRecipient(const std::string& address) const;

 private:
  friend class CInternetAppTestAccess;

  // Writes n to the settings as `Next Temp File`; says once per run when it
  // cannot be saved.
  void StoreTempNumber(int n);
  // Counts n as given out, reserving a new block in the settings when n is
  // past the one held.
  void UseTempNumber(int n);
  std::string TempPath(const std::string& prefix, int n) const;
  // Start-up's lines about files it could not use, once the log is open.
  void ReportUnusableFiles();
  // The run's exit status from what happened.
  int RunStatus() const;
  // Removes file's pending mark, if it has one.
  void RemovePendingMark(const std::string& file);
  // Recovers one scratchpad from its mark (a name in the spool folder).
  void RecoverScratchpad(const std::string& markName);
  // Whether the importer's to-do list names this file already.
  bool OnImportList(const std::string& file);

  std::string serviceName_;
  std::string userName_;
  std::string settingsFile_;
  std::string programDir_;
  std::string messageBase_;
  std::string serviceDir_;
  std::string serviceSection_;
  std::string spoolDir_;
  std::string socketLogging_;
  std::string domains_;
  std::string defaultUser_ = "postmaster";
  bool rejectUnknownMail_ = false;
  std::string commandLine_;
  // The temporary number given out last, and whether writing to the
  // settings failed (the next number then follows it, not the file). While
  // a block is held, the settings hold tempStored_, the last number of the
  // block, and tempLeft_ numbers of it are still free.
  int lastTempNumber_ = 0;
  bool tempWriteFailed_ = false;
  bool tempWriteLogged_ = false;
  bool tempHeld_ = false;
  int tempStored_ = 0;
  int tempLeft_ = 0;
  // The other counters' blocks: the settings hold `stored`, and the numbers
  // from `next` up to it are free.
  struct CounterBlock {
    uint32_t next = 0;
    uint32_t stored = 0;
    bool held = false;
  };
  std::map<std::string, CounterBlock> counters_;
  int socketTimeout_ = -1;
  // A language file that was there but could not be used (not a regular
  // file): said in the log once it is open.
  std::string languageRefused_;
  // The service lock: its file and descriptor (-1 when not held), and why
  // it could not be made when that was so (errno; 0 when it was).
  std::string lockPath_;
  int lockFd_ = -1;
  int lockError_ = 0;
  // What became of the run.
  bool aborted_ = false;
  std::map<std::string, int> failures_;
  bool disconnect_ = false;
  bool noDisconnect_ = false;
  bool sched_ = false;

  // The event log, opened read-write (the hand-over reads it back), written
  // with plain write calls so nothing waits in a buffer.
  int eventLogFd_ = -1;
  std::string eventLogPath_;
  FILE* successLog_ = nullptr;
  std::unique_ptr<CParseList, CParseListDeleter> parseList_;

  void* addOnLibrary_ = nullptr;
  AddToDoListFn addToDoList_ = nullptr;

  std::map<std::string, std::string> addressMap_;
  std::vector<std::string> pop3Accounts_;
  std::vector<std::string> pop3Passwords_;
  std::vector<std::string> pop3Users_;
  // Per account (entries may be missing at the end): the sign-in keys its
  // user's file sets.
  std::vector<std::map<std::string, std::string>> pop3SignIns_;

  // Texts of the language file (number -> text), loaded by
  // LoadLanguageLibrary; empty when none was found.
  std::map<unsigned, std::string> languageTexts_;
  bool languageLoaded_ = false;

  // Socket layer description for the diagnostic header.
  std::string socketDescription_;
  std::string socketStatus_;

  // The importer this run started last (a process id, 0 for none): it is
  // collected once it has ended, so a finished importer does not linger as
  // a zombie for the rest of the run.
  long importerProcess_ = 0;
};

// The process-wide accessor: the CInternetApp alive now.
CInternetApp& App();
bool HaveApp();

// Log from the current source file and line.
#define SK_LOG(level, wsErr, id, ...) App().Log(__FILE__, __LINE__, (level), (wsErr), (id), ##__VA_ARGS__)
#define SK_LOGTEXT(level, wsErr, fmt, ...) \
  App().LogText(__FILE__, __LINE__, (level), (wsErr), (fmt), ##__VA_ARGS__)

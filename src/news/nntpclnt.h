// CNntpClient: the run's one NNTP session. The reply script fills its queue
// with command objects before it starts; once the network is up it connects
// to the news server, checks the greeting, logs in and sends MODE READER when
// the settings ask for them, runs the queued commands strictly one after
// another and ends with QUIT. The session stands on the line-dialogue
// engine (net/dialogue.h), which makes its requests, judges the session's
// replies with the NNTP reader, performs the STARTTLS upgrade and says
// every TLS text; the command queue sits on top of it. The commands talk to
// the server through the session's requests; every line comes back to the
// command that asked for it, through the request's code (the engine's
// layout: the step in the low 16 bits, kForCommand for the running
// command).
//
// The commands themselves live in nntppost (posting and cancelling),
// nntpglst (the newsgroup list), nntpgmsg (articles by identifier) and
// nntpgwait (the waiting articles of the subscribed groups); the steps of
// all of them in nntpsteps, the reading of reply lines in nntpreply and
// the news scratchpad's file in newspad.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/services.h"
#include "net/dialogue.h"
#include "news/killfile.h"
#include "news/newspad.h"
#include "news/nntpsteps.h"
#include "news/nntpreply.h"

class CStatusWindow;
class CNntpClient;

namespace nntp {

// How much of the rest of a session reply line longer than a line request
// is read before the server is taken to be sending no line at all.
constexpr int kReplyTailLimit = 64 * 1024;

// Every reply line is read into a buffer of this size, so a longer line
// arrives in pieces of 1021 bytes.
constexpr int kReplyBufferSize = 1024;
// An article file goes out in pieces of this size.
constexpr int kDataBufferSize = 2048;
}  // namespace nntp

class CNntpCommand {
 public:
  explicit CNntpCommand(std::string tag) : tag_(std::move(tag)) {}
  virtual ~CNntpCommand() = default;
  CNntpCommand(const CNntpCommand&) = delete;
  CNntpCommand& operator=(const CNntpCommand&) = delete;

  // Nonzero: running, and moves the session on itself when done; 0: nothing
  // to do or cannot start, and the session passes it over.
  virtual int Start() = 0;
  // A reply line this command asked for; step is its own step number. The
  // line holds length bytes (it may hold NUL bytes) and a zero after them.
  virtual void OnResponseLine(char* line, int length, uint32_t step) {}
  // A buffer sent with notification has gone out.
  virtual void OnDataSent(const char* buffer, int bytes, uint32_t step) {}
  // The connection closed while this command was running.
  virtual void OnConnectionClosed() {}
  // The session moves past this command.
  virtual void Finish() {}
  // The status window's timer ticked (several times a second): work that
  // is due by time rather than by a reply.
  virtual void OnTick() {}
  // The name that switches socket logging on for this command.
  virtual const char* LoggingName() const = 0;

  const std::string& Tag() const { return tag_; }
  void AttachSession(CNntpClient* session) { session_ = session; }

 protected:
  CNntpClient& Session() const { return *session_; }

 private:
  std::string tag_;
  CNntpClient* session_ = nullptr;
};

class CNntpGetMessageCommand;

// A collection mode registered for a group by the script.
struct CGroupMode {
  std::string tag;
  std::string group;
  char mode;
};

class CNntpClient : public CLineDialogue {
 public:
  // What the session hands back to the application beyond the services
  // every protocol class takes: the success log and the run's user name.
  // The application hands in its own; never null.
  class Results {
   public:
    virtual ~Results() = default;
    // The local user the run's news goes to.
    virtual std::string UserName() = 0;
    // Writes tag to the success log; deletes file (when given) if `Delete
    // Temp Files` says so.
    virtual void WriteSuccess(const std::string* file, const std::string& tag) = 0;
  };

  CNntpClient(const ClientServices& services, Results* results);
  ~CNntpClient() override;
  CNntpClient(const CNntpClient&) = delete;
  CNntpClient& operator=(const CNntpClient&) = delete;

  // The reply script's actions, before Start; each adds one command at the
  // end of the queue, except that article requests after the first join
  // the first one's request list.
  void AddGroupListCommand(const std::string& tag, const std::string& listFile);
  void AddGetMessageCommand(const std::string& tag, const std::string& group, const std::string& article,
                            const std::string& number, const std::string& comment);
  void AddPostCommand(const std::string& tag, const std::string& newsgroups, const std::string& subject,
                      const std::string& file, bool isReply, bool isCancel);
  void AddGetWaitingCommand(const std::string& tag);
  void RegisterGroupMode(const std::string& tag, const std::string& group, char mode);

  // The mode of a group: the first registration that names it, else 'x'.
  char GroupMode(const std::string& group) const;

  // The controller starts the session once the network is up; a retry
  // after a refused greeting reconnects without it. 1 when there is nothing
  // to do or a connection is under way; 0 when the session could not start.
  int Start(CStatusWindow* window);
  // Nothing under way: before a successful Start, and once the connection
  // has closed.
  bool IsIdle() const { return !active_; }
  // The controller's abort: the connection closes at once, as if the server
  // had dropped it, and nothing is retried.
  void Close() override;
  // The byte counters come from the stream socket.

  const std::vector<std::unique_ptr<CNntpCommand>>& Commands() const { return commands_; }
  // Every article request of the run, in the order they will be fetched.
  const std::vector<CNntpGetMessageCommand*>& ArticleRequests() const { return requests_; }
  const std::vector<CGroupMode>& GroupModes() const { return groupModes_; }

  // --- For the commands -------------------------------------------------

  // Finishes the running command and starts the next that has work; after
  // the last, QUIT.
  void NextCommand();
  // Shows text (when given), then queues QUIT and the read of its reply.
  void Quit(const char* text = nullptr);
  void Quit(unsigned messageId);
  // The NNTP row: a printf text, or a string-table text with arguments.
  void SetStatusText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetStatusMessage(unsigned messageId, ...);
  // Scans a GROUP reply: code gets its number (0 when none). On success the
  // group's numbers are kept and its name becomes the selected group. The
  // whole result goes to reply when one is given.
  bool ParseGroupResponse(const char* line, int* code, nntp::GroupReply* reply = nullptr);

  // A command line (CR LF added); the reply is asked for separately.
  bool SendCommandLine(const std::string& text);
  // One line for the running command's step, as the line request gives it:
  // the commands judge their replies themselves (nntp::ReplyClass), as
  // their replies and their data lines interleave in one pipeline.
  bool RequestReply(uint32_t step);
  // Bytes that stay the caller's until the running command's OnDataSent.
  bool SendData(const char* buffer, int length, uint32_t step);
  // Socket logging on when name is in the `Socket Logging` list.
  void SwitchLogging(const char* name);

  const std::string& SelectedGroup() const { return selectedGroup_; }
  void SetSelectedGroup(const std::string& group) { selectedGroup_ = group; }
  long GroupCount() const { return groupCount_; }
  long GroupFirst() const { return groupFirst_; }
  long GroupLast() const { return groupLast_; }
  char* DataBuffer() { return dataBuffer_; }
  const char* StatusBuffer() const { return statusBuffer_; }

  const std::string& HostName() const { return hostName_; }
  const std::string& Organization() const { return organization_; }
  const std::string& TimeZone() const { return timeZone_; }
  // The counters of replies and cancel requests posted in this run, each
  // raised as a post of its kind starts.
  int NextReplyNumber() { return ++repliesPosted_; }
  int NextCancelNumber() { return ++cancelsPosted_; }

  ISettings& Settings() const { return *services_.settings; }
  ITempFiles& TempFiles() const { return *services_.tempFiles; }
  IImportQueue& ImportQueue() const { return *services_.importQueue; }
  IEventLog& Log() const { return *services_.log; }
  Results& RunResults() const { return *results_; }
  // An action the reader asked for could not be carried out.
  void NoteFailed();

  // The news scratchpad of the waiting-article collection (newspad.h):
  // opened when a group's articles begin, committed after every whole
  // article; whenever the connection closes, what was committed is handed
  // to the importer.
  bool OpenNewsScratchpad();
  bool WriteNewsScratchpad(const char* data, size_t length) { return newsPad_.Write(data, length); }
  long NewsScratchpadPosition() const { return newsPad_.Position(); }
  bool CommitNewsScratchpad() { return newsPad_.Commit(); }
  bool PatchNewsScratchpadCount(long entryStart, long count) { return newsPad_.PatchCount(entryStart, count); }
  bool DiscardNewsScratchpadTail() { return newsPad_.DiscardTail(); }
  bool SyncNewsScratchpad() { return newsPad_.Sync(); }
  // Said in the log when the batch cannot be closed whole.
  void CloseNewsScratchpad();
  const std::string& NewsScratchpadName() const { return newsPad_.Name(); }

  // The rules of `Nntp Killfile`, loaded when the session first starts.
  CKillfile& Killfile() { return killfile_; }

 protected:
  void OnClose(int error) override;
  void OnBufferSent(const void* buffer, int bytesSent, uint32_t code, int error) override;
  void OnTick() override;

  // The engine's side.
  void OnReply(uint32_t code, const dialogue::Reply& reply) override;
  void OnDataLine(uint32_t code, char* line, size_t length) override;
  void OnReceiveError(uint32_t code, int error) override;
  // A send that fails shows up as a receive error or a close.
  void OnSendError(uint32_t code, int error) override {}
  void OnRequestFailed(uint32_t code) override;
  void OnConnected() override;
  void OnConnectFailed(int error, bool tlsReported) override;
  void OnConnectRetry(int attempt) override;
  void OnTlsFailed() override { NoteFailed(); }
  bool DialogueLive() const override { return active_ && !closing_; }
  void Say(int level, int wsError, const std::string& text) override;
  void ShowRow(const std::string& text) override;

 private:
  // A reply of the session's own: read now, behind every line already
  // asked for, so that replies are read in the order of their commands
  // whatever the send queue holds back (TLS, a full socket).
  bool Ask(const char* text, uint32_t step, bool secret = false);
  void OnGreeting(const dialogue::Reply& reply);
  // After the greeting (and the handshake, with STARTTLS): the login and
  // MODE READER, then the first command.
  void BeginSession();
  void OnStartTlsReply(const dialogue::Reply& reply);
  void OnSessionReply(uint32_t step, const dialogue::Reply& reply);
  // A session reply piece that is not a whole line: its rest is read and
  // passed over before the reply counts, or, where other replies are
  // already awaited behind it, the connection ends.
  void OnCutSessionReply(uint32_t step, const char* piece, int length);
  void OnReplyTail(const char* piece, int length);
  // The connection is over (error 0 after QUIT's reply): scratchpad handed
  // over, a retry when attempts remain, the running command told.
  void CloseHandling(int error);
  // A retry after a connection that never got past its greeting.
  void Reconnect();
  // A connect the socket refused before it was under way.
  void RefusedAtOnce();

  ClientServices services_;
  Results* results_;
  CStatusWindow* window_ = nullptr;

  char statusBuffer_[nntp::kStatusBufferSize] = {};
  char dataBuffer_[nntp::kDataBufferSize] = {};

  int currentIndex_ = -1;
  std::vector<std::unique_ptr<CNntpCommand>> commands_;
  CNntpCommand* current_ = nullptr;
  // The first article request sits in the queue and runs the whole list;
  // the others are kept here, grouped so that each group is selected once.
  std::vector<CNntpGetMessageCommand*> requests_;
  std::vector<std::unique_ptr<CNntpGetMessageCommand>> extraRequests_;
  std::vector<CGroupMode> groupModes_;

  bool active_ = false;
  bool quitting_ = false;
  bool closing_ = false;  // inside the close handling
  bool aborted_ = false;  // the controller closed us
  bool failureNoted_ = false;
  bool allDone_ = false;  // the last command has ended
  // A cut session reply waiting for the end of its line.
  std::string heldReply_;
  uint32_t heldStep_ = 0;
  int tailBytes_ = 0;
  std::string selectedGroup_;
  long groupCount_ = 0;
  long groupFirst_ = 0;
  long groupLast_ = 0;

  CNewsScratchpad newsPad_;
  CKillfile killfile_;

  std::string server_;
  std::string hostName_;
  std::string organization_;
  std::string timeZone_;
  int connectRetries_ = 0;
  // A retry after a refused greeting is under way (no "Connect retry").
  bool reconnecting_ = false;
  int repliesPosted_ = 0;
  int cancelsPosted_ = 0;
};

// The controller and the reply script reach the command classes through
// this header.
#include "news/nntpglst.h"
#include "news/nntpgmsg.h"
#include "news/nntpgwait.h"
#include "news/nntppost.h"

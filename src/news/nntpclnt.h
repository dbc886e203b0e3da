// CNntpClient: the run's one NNTP session, and its queue of command objects
// filled by the reply script before the session starts. This file holds the
// queue side (the command objects with their fields, the article request
// list, the per-group collection modes) and the interface the session
// controller uses. The NNTP dialogue and the commands' own dialogues are not
// built yet: until they are, Start leaves the session idle and nothing is
// sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/asystskt.h"

class CStatusWindow;

class CNntpCommand {
 public:
  explicit CNntpCommand(std::string tag) : tag_(std::move(tag)) {}
  virtual ~CNntpCommand() = default;
  CNntpCommand(const CNntpCommand&) = delete;
  CNntpCommand& operator=(const CNntpCommand&) = delete;

  // Nonzero: running, will move the session on itself; 0: passed over.
  virtual int Start() = 0;
  virtual void OnResponseLine(char* line, uint32_t code) {}
  virtual void OnDataSent(const char* buffer, int bytes, uint32_t code) {}
  virtual void OnConnectionClosed() {}
  virtual void Finish() {}
  // The name that switches socket logging on for this command.
  virtual const char* LoggingName() const = 0;

  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
};

class CNntpPostCommand : public CNntpCommand {
 public:
  CNntpPostCommand(std::string tag, std::string newsgroups, std::string subject, std::string file,
                   bool isReply, bool isCancel);
  int Start() override { return 0; }
  const char* LoggingName() const override { return "NNTPPOST"; }

  const std::string& Newsgroups() const { return newsgroups_; }
  const std::string& Subject() const { return subject_; }
  const std::string& FilePath() const { return filePath_; }
  bool IsReply() const { return isReply_; }
  bool IsCancel() const { return isCancel_; }

 private:
  std::string newsgroups_;
  std::string subject_;
  std::string filePath_;
  bool isReply_;
  bool isCancel_;
};

class CNntpGroupListCommand : public CNntpCommand {
 public:
  CNntpGroupListCommand(std::string tag, std::string targetPath);
  int Start() override { return 0; }
  const char* LoggingName() const override { return "NNTPGROUPS"; }

  const std::string& TargetPath() const { return targetPath_; }
  const std::string& TempPath() const { return tempPath_; }

 private:
  std::string targetPath_;
  std::string tempPath_;
};

class CNntpGetMessageCommand : public CNntpCommand {
 public:
  CNntpGetMessageCommand(std::string tag, std::string group, std::string article, std::string number,
                         std::string comment);
  int Start() override { return 0; }
  const char* LoggingName() const override { return "NNTPGETMSG"; }

  const std::string& Group() const { return group_; }
  const std::string& Article() const { return article_; }
  const std::string& Number() const { return number_; }
  const std::string& Comment() const { return comment_; }
  uint32_t ProgressTime() const { return progressTime_; }

 private:
  std::string group_;
  std::string article_;
  std::string number_;
  std::string comment_;
  // Starts a second in the past so the first progress text shows at once.
  uint32_t progressTime_;
};

class CNntpGetWaitingCommand : public CNntpCommand {
 public:
  explicit CNntpGetWaitingCommand(std::string tag);
  int Start() override { return 0; }
  const char* LoggingName() const override { return "NNTPGETWAITING"; }

  const std::string& ForumFile() const { return forumFile_; }
  int NewMessageLimit() const { return newMessageLimit_; }
  bool FilterCrossPosts() const { return filterCrossPosts_; }

 private:
  std::string forumFile_;
  int newMessageLimit_;
  bool filterCrossPosts_;
};

// A collection mode registered for a group by the script.
struct CGroupMode {
  std::string tag;
  std::string group;
  char mode;
};

class CNntpClient : public CAsyncClientSocket {
 public:
  CNntpClient();
  ~CNntpClient() override;
  CNntpClient(const CNntpClient&) = delete;
  CNntpClient& operator=(const CNntpClient&) = delete;

  void AddGroupListCommand(const std::string& tag, const std::string& listFile);
  void AddGetMessageCommand(const std::string& tag, const std::string& group, const std::string& article,
                            const std::string& number, const std::string& comment);
  void AddPostCommand(const std::string& tag, const std::string& newsgroups, const std::string& subject,
                      const std::string& file, bool isReply, bool isCancel);
  void AddGetWaitingCommand(const std::string& tag);
  void RegisterGroupMode(const std::string& tag, const std::string& group, char mode);

  // The mode of a group: the first registration that names it, else 'x'.
  char GroupMode(const std::string& group) const;

  // Once per run; 1 when there is nothing to do.
  int Start(CStatusWindow* window);
  bool IsIdle() const { return !active_; }
  // Close() and the byte counters come from the stream socket.

  const std::vector<std::unique_ptr<CNntpCommand>>& Commands() const { return commands_; }
  // Every article request of the run, in the order they will be fetched.
  const std::vector<CNntpGetMessageCommand*>& ArticleRequests() const { return requests_; }
  const std::vector<CGroupMode>& GroupModes() const { return groupModes_; }

 private:
  CStatusWindow* window_ = nullptr;
  std::vector<std::unique_ptr<CNntpCommand>> commands_;
  // The first article request sits in the queue and runs the whole list;
  // the others are kept here, grouped so that each group is selected once.
  std::vector<CNntpGetMessageCommand*> requests_;
  std::vector<std::unique_ptr<CNntpGetMessageCommand>> extraRequests_;
  std::vector<CGroupMode> groupModes_;
  bool active_ = false;
};

#include "news/nntpclnt.h"

#include <algorithm>

#include "app/Internet.h"
#include "platform/tick.h"

CNntpPostCommand::CNntpPostCommand(std::string tag, std::string newsgroups, std::string subject,
                                   std::string file, bool isReply, bool isCancel)
    : CNntpCommand(std::move(tag)),
      newsgroups_(std::move(newsgroups)),
      subject_(std::move(subject)),
      filePath_(std::move(file)),
      isReply_(isReply),
      isCancel_(isCancel) {}

CNntpGroupListCommand::CNntpGroupListCommand(std::string tag, std::string targetPath)
    : CNntpCommand(std::move(tag)),
      targetPath_(std::move(targetPath)),
      tempPath_(App().MessageBase() + "allgroup.tmp") {}

CNntpGetMessageCommand::CNntpGetMessageCommand(std::string tag, std::string group, std::string article,
                                               std::string number, std::string comment)
    : CNntpCommand(std::move(tag)),
      group_(std::move(group)),
      article_(std::move(article)),
      number_(std::move(number)),
      comment_(std::move(comment)),
      progressTime_(platform::GetTickCount() - 1000u) {}

CNntpGetWaitingCommand::CNntpGetWaitingCommand(std::string tag)
    : CNntpCommand(std::move(tag)),
      forumFile_(App().GetServiceString("Forum File", "")),
      newMessageLimit_(App().GetServiceInt("New Message Limit", 50)),
      filterCrossPosts_(App().GetServiceBool("Filter Cross Posts", true)) {}

CNntpClient::CNntpClient() = default;
CNntpClient::~CNntpClient() = default;

void CNntpClient::AddGroupListCommand(const std::string& tag, const std::string& listFile) {
  commands_.push_back(std::make_unique<CNntpGroupListCommand>(tag, listFile));
}

void CNntpClient::AddGetMessageCommand(const std::string& tag, const std::string& group,
                                       const std::string& article, const std::string& number,
                                       const std::string& comment) {
  auto request = std::make_unique<CNntpGetMessageCommand>(tag, group, article, number, comment);
  CNntpGetMessageCommand* raw = request.get();
  if (requests_.empty()) {
    requests_.push_back(raw);
    commands_.push_back(std::move(request));
    return;
  }
  // Right behind the first request of the same group, so a group's
  // requests stay together; a new group goes to the end.
  auto first = std::find_if(requests_.begin(), requests_.end(),
                            [&](const CNntpGetMessageCommand* r) { return r->Group() == group; });
  if (first == requests_.end())
    requests_.push_back(raw);
  else
    requests_.insert(first + 1, raw);
  extraRequests_.push_back(std::move(request));
}

void CNntpClient::AddPostCommand(const std::string& tag, const std::string& newsgroups,
                                 const std::string& subject, const std::string& file, bool isReply,
                                 bool isCancel) {
  commands_.push_back(std::make_unique<CNntpPostCommand>(tag, newsgroups, subject, file, isReply, isCancel));
}

void CNntpClient::AddGetWaitingCommand(const std::string& tag) {
  commands_.push_back(std::make_unique<CNntpGetWaitingCommand>(tag));
}

void CNntpClient::RegisterGroupMode(const std::string& tag, const std::string& group, char mode) {
  groupModes_.push_back({tag, group, mode});
}

char CNntpClient::GroupMode(const std::string& group) const {
  for (const CGroupMode& m : groupModes_)
    if (m.group == group) return m.mode;
  return 'x';
}

int CNntpClient::Start(CStatusWindow* window) {
  window_ = window;
  // The NNTP dialogue is not built yet: the session stays idle, which the
  // controller's completion test treats as finished.
  return 1;
}

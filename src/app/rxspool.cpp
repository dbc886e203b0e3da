// Start-up's recovery of what the SMTP receiver of a killed run left in the
// spool folder (the file format is base/rxspool.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "app/Internet.h"
#include "app/parselst.h"
#include "base/memorecord.h"
#include "base/rxspool.h"
#include "platform/fileutil.h"

namespace {

struct FiledRecords {
  // Message file -> local users who have a complete record of it in a
  // scratchpad that is queued or will be.
  std::map<std::string, std::set<std::string>> users;
  // Journals read: spent once what they say is in the message files
  // themselves.
  std::vector<std::string> spent;
};

FiledRecords ReadJournals(const std::string& spoolDir) {
  FiledRecords filed;
  constexpr std::string_view kSuffix = ".sources";
  for (const std::string& name : platform::ListFilesWithSuffix(spoolDir, std::string(kSuffix))) {
    if (!name.ends_with(kSuffix)) continue;
    const std::string journal = spoolDir + name;
    const std::string pad = journal.substr(0, journal.size() - kSuffix.size());
    std::string data;
    std::string user;
    std::vector<rxspool::JournalEntry> entries;
    if (!platform::ReadRegularFile(journal, data, SIZE_MAX) || !rxspool::ParseJournal(data, &user, &entries)) {
      // Speaks for nobody: the messages are filed again in full.
      ::unlink(journal.c_str());
      continue;
    }
    if (struct stat st {}; ::lstat(CInternetApp::PendingMarkPath(pad).c_str(), &st) == 0) {
      // Not queued (its recovery failed, or it is another service's): it
      // is not known to be on disk, so its messages are filed again, and a
      // copy too many is the worst that can come of it.
      ::unlink(journal.c_str());
      continue;
    }
    // Queued; it may be gone (taken by the importer): then all of it was
    // complete. Only a record complete in it counts.
    long whole = -1;
    int fd = ::open(pad.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      whole = std::max(0L, memo::LastCompleteRecordEnd(fd));
      ::close(fd);
    }
    filed.spent.push_back(journal);
    for (const rxspool::JournalEntry& e : entries)
      if (whole < 0 || e.offset < whole) filed.users[e.source].insert(user);
  }
  return filed;
}

}  // namespace

void CInternetApp::RecoverReceivedMessages() {
  FiledRecords filed = ReadJournals(spoolDir_);
  for (const std::string& name : platform::ListFilesWithSuffix(spoolDir_, ".dat")) {
    // The receiver's files only: "smtp" and four digits, as it names them.
    if (name.size() != 12 || name.compare(0, 4, "smtp") != 0 || name.compare(8, 4, ".dat") != 0) continue;
    const std::string path = spoolDir_ + name;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    rxspool::Header h;
    rxspool::HeaderRead read = rxspool::ReadHeader(fd, &h);
    // Other files of this prefix (the delivery list's scratchpads) have no
    // such header and are left alone.
    if (read == rxspool::HeaderRead::kNotOurs) {
      ::close(fd);
      continue;
    }
    if (read != rxspool::HeaderRead::kWhole) {
      ::close(fd);
      // A received message whose recipients cannot be read: it stays where
      // it is for someone to look at, and the run says it did not file it.
      SK_LOGTEXT(kLogError, 0, "Can't recover %s of an interrupted run: its header cannot be read, the file is kept",
                 path.c_str());
      ActionFailed("Import");
      continue;
    }
    if (h.service != serviceName_ || h.state == rxspool::kDelivered) {
      ::close(fd);
      continue;
    }
    if (h.state == rxspool::kUnfinished) {
      ::close(fd);
      // Cut off in the middle of its data: never acknowledged, so the
      // sender still has it.
      if (::unlink(path.c_str()) == 0)
        SK_LOGTEXT(kLogInfo, 0, "Removed %s of an interrupted run: an unfinished received message", path.c_str());
      continue;
    }
    // Users who already have it in a scratchpad are not given it again;
    // the file itself says so from now on, as the journals that said it
    // go once every message has been looked at.
    std::vector<std::string> recipients;
    auto already = filed.users.find(path);
    for (size_t i = 0; i < h.recipients.size(); ++i) {
      if (h.filed[i]) continue;
      if (already != filed.users.end() && already->second.contains(LookupLocalUser(h.recipients[i]))) {
        if (!rxspool::MarkFiled(fd, h, i)) {
          SK_LOGTEXT(kLogError, 0, "Error writing to %s", path.c_str());
          // Never left unsaid: the spent journals stay.
          filed.spent.clear();
        }
        continue;
      }
      recipients.push_back(h.recipients[i]);
    }
    ::close(fd);
    if (recipients.empty()) {
      if (GetServiceBool("Delete Temp Files", true)) {
        if (::unlink(path.c_str()) != 0) SK_LOGTEXT(kLogError, 0, "Couldn't delete memo file %s", path.c_str());
      } else {
        rxspool::MarkDelivered(path);
      }
      SK_LOGTEXT(kLogInfo, 0, "Recovered %s of an interrupted run: already filed for all its recipients",
                 path.c_str());
      continue;
    }
    const size_t count = recipients.size();
    try {
      ParseList().Add(std::make_unique<CMemoItem>(path, recipients, static_cast<long>(h.length)));
    } catch (const std::bad_alloc&) {
      SK_LOGTEXT(kLogError, 0, "Out of memory !!!");
      return;
    }
    SK_LOGTEXT(kLogInfo, 0, "Recovered %s of an interrupted run: a received message for %zu recipients",
               path.c_str(), count);
  }
  for (const std::string& journal : filed.spent) ::unlink(journal.c_str());
}

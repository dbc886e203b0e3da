#include "app/parselst.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/Internet.h"
#include "base/memorecord.h"
#include "base/rxspool.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "resources/msgids.h"

using namespace msgid;

void CParseListDeleter::operator()(CParseList* list) const { delete list; }

CParseList& CInternetApp::ParseList() {
  if (!parseList_) parseList_.reset(new CParseList);
  return *parseList_;
}

namespace {

constexpr uint32_t kSliceMs = 100;
constexpr size_t kPiece = 256;
constexpr size_t kWriteBuffer = 8192;

}  // namespace

// ---------------------------------------------------------------------------
// CScratchpadFile

CScratchpadFile::CScratchpadFile(std::string user, uint32_t type) : user_(std::move(user)), type_(type) {}

CScratchpadFile::~CScratchpadFile() {
  if (fd_ >= 0) {
    Flush();
    ::close(fd_);
  }
  if (journal_ >= 0) ::close(journal_);
}

bool CScratchpadFile::Open(const std::string& path, bool exclusive) {
  if (fd_ >= 0) return true;
  // Mail for a user: owner-only, and never written through a planted link.
  // Never truncated either: a file of that name may be an earlier run's,
  // still waiting for the importer.
  fd_ = platform::CreateOwnerOnly(path, O_RDWR | (exclusive ? O_EXCL : 0));
  if (fd_ < 0) return false;
  path_ = path;
  buffer_.reserve(kWriteBuffer);
  return true;
}

bool CScratchpadFile::Flush() {
  bool ok = platform::WriteAll(fd_, buffer_.data(), buffer_.size());
  if (ok) written_ += static_cast<long>(buffer_.size());
  else failed_ = true;
  buffer_.clear();
  return ok;
}

bool CScratchpadFile::Write(const void* data, size_t size) {
  if (fd_ < 0) return false;
  if (buffer_.size() + size > kWriteBuffer && !Flush()) return false;
  if (size >= kWriteBuffer) {
    if (!platform::WriteAll(fd_, data, size)) {
      failed_ = true;
      return false;
    }
    written_ += static_cast<long>(size);
    return true;
  }
  const char* p = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), p, p + size);
  return true;
}

bool CScratchpadFile::Close() {
  if (fd_ < 0) return true;
  // On disk before it is queued and before its sources are deleted.
  bool ok = Flush() && ::fsync(fd_) == 0;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (!ok) failed_ = true;
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
  return ok;
}

void CScratchpadFile::NoteSource(const std::string& source) {
  if (fd_ < 0 || failed_ || journalBroken_) return;
  const std::string journal = rxspool::JournalPath(path_);
  bool ok = true;
  if (journal_ < 0) {
    // Any journal of that name is an earlier scratchpad's, whose messages
    // have long been dealt with.
    journal_ = platform::CreateOwnerOnly(journal, O_WRONLY | O_TRUNC | O_APPEND);
    std::string start = rxspool::FormatJournalStart(user_);
    ok = journal_ >= 0 && platform::WriteAll(journal_, start.data(), start.size());
  }
  std::string entry = rxspool::FormatJournalEntry(Offset(), source);
  if (ok) ok = platform::WriteAll(journal_, entry.data(), entry.size());
  if (!ok) {
    // What it holds still speaks truly for the records before; later ones
    // are only filed again after a killed run.
    journalBroken_ = true;
    SK_LOGTEXT(kLogError, 0, "Can't write %s", journal.c_str());
  }
}

void CScratchpadFile::RemoveJournal() {
  if (path_.empty()) return;
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
  ::unlink(rxspool::JournalPath(path_).c_str());
}

// ---------------------------------------------------------------------------
// CParseItem

CParseItem::CParseItem(std::string sourcePath) : sourcePath_(std::move(sourcePath)) {}

CParseItem::~CParseItem() {
  if (source_ >= 0) ::close(source_);
}

bool CParseItem::OpenSource() {
  CloseSource();
  source_ = ::open(sourcePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return source_ >= 0;
}

void CParseItem::CloseSource() {
  if (source_ < 0) return;
  if (::close(source_) != 0) SK_LOGTEXT(kLogError, 0, "Can't close %s", sourcePath_.c_str());
  source_ = -1;
}

// ---------------------------------------------------------------------------
// CMemoItem

CMemoItem::CMemoItem(const std::string& sourcePath, const std::string& recipient)
    : CParseItem(sourcePath), recipients_{recipient} {}

CMemoItem::CMemoItem(const std::string& sourcePath, const std::vector<std::string>& recipients, long dataOffset)
    : CParseItem(sourcePath), recipients_(recipients), dataOffset_(dataOffset) {}

void CMemoItem::Begin(CParseList* list, int index) {
  list_ = list;
  index_ = index;
  std::string user;
  for (;;) {
    if (nextRecipient_ >= recipients_.size()) return;
    user = App().LookupLocalUser(recipients_[nextRecipient_++]);
    if (served_.insert(user).second) break;
  }
  std::string name = list->ScratchpadNameForUser(user);
  target_ = list->OpenScratchpad(name, user, kMailScratchpadType);
  if (!target_) {
    failed_ = true;
    return;
  }
  if (std::find(targets_.begin(), targets_.end(), target_) == targets_.end()) targets_.push_back(target_);
  if (!OpenSource()) {
    SK_LOGTEXT(kLogError, 0, "Can't open %s", sourcePath_.c_str());
    failed_ = true;
    return;
  }
  struct stat st {};
  length_ = (::fstat(source_, &st) == 0 && st.st_size > dataOffset_)
                ? static_cast<unsigned long>(st.st_size - dataOffset_)
                : 0;
  if (dataOffset_ > 0 && ::lseek(source_, dataOffset_, SEEK_SET) != dataOffset_) length_ = 0;
  copied_ = 0;
  std::string header = memo::FormatHeader(index + 1, length_);
  // A received message's file can say, after a killed run, who has it.
  if (dataOffset_ > 0) target_->NoteSource(sourcePath_);
  if (!target_->Write(header.data(), header.size())) {
    SK_LOGTEXT(kLogError, 0, "Error writing to import file");
    if (!target_->Close()) SK_LOGTEXT(kLogError, 0, "Error closing import file");
    CloseSource();
    failed_ = true;
  }
}

void CMemoItem::PadRecord() {
  // The header already promised length_ bytes. The source is a finished
  // temporary file, so this only happens when something else cut it; filling
  // the rest with line feeds keeps every later record readable, and the
  // item is marked failed so the source is kept for inspection.
  char fill[kPiece];
  std::memset(fill, '\n', sizeof fill);
  while (copied_ < length_ && target_ && target_->IsOpen()) {
    size_t want = static_cast<size_t>(std::min<unsigned long>(kPiece, length_ - copied_));
    if (!target_->Write(fill, want)) {
      SK_LOGTEXT(kLogError, 0, "Error writing to import file");
      if (!target_->Close()) SK_LOGTEXT(kLogError, 0, "Error closing import file");
      break;
    }
    copied_ += want;
  }
}

bool CMemoItem::Slice(unsigned long& bytes) {
  bytes = 0;
  if (failed_) return true;
  uint32_t start = platform::GetTickCount();
  char piece[kPiece];
  while (platform::GetTickCount() - start < kSliceMs) {
    if (copied_ < length_) {
      size_t want = static_cast<size_t>(std::min<unsigned long>(kPiece, length_ - copied_));
      ssize_t got = platform::ReadFull(source_, piece, want);
      if (got <= 0) {
        // A read error, or a source shorter than its length was.
        SK_LOGTEXT(kLogError, 0, "Error reading from %s", sourcePath_.c_str());
        PadRecord();
        CloseSource();
        failed_ = true;
        return true;
      }
      bytes += static_cast<unsigned long>(got);
      if (!target_->Write(piece, static_cast<size_t>(got))) {
        SK_LOGTEXT(kLogError, 0, "Error writing to import file");
        if (!target_->Close()) SK_LOGTEXT(kLogError, 0, "Error closing import file");
        CloseSource();
        failed_ = true;
        return true;
      }
      copied_ += static_cast<unsigned long>(got);
    }
    if (copied_ >= length_) {
      // The record is only safe once it has left the write buffer: a write
      // that fails later, at the hand-off, would come after the source was
      // deleted and lose the message.
      if (target_ && !target_->Flush()) {
        SK_LOGTEXT(kLogError, 0, "Error writing to import file");
        if (!target_->Close()) SK_LOGTEXT(kLogError, 0, "Error closing import file");
        CloseSource();
        failed_ = true;
        return true;
      }
      CloseSource();
      if (nextRecipient_ >= recipients_.size()) {
        // A message that reached nobody (an item made without recipients)
        // is not thrown away.
        if (served_.empty()) return true;
        // Deleted only after the hand-off, once its copies are on disk.
        sourceDone_ = true;
        return true;
      }
      // Begin reopens the source for the next user not yet served; when
      // every remaining recipient was served already it opens nothing and
      // the next turn of the loop finds the item complete.
      Begin(list_, index_);
      if (failed_) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// CParseList

CParseList::CParseList() = default;
CParseList::~CParseList() = default;

void CParseList::Add(std::unique_ptr<CParseItem> item) {
  if (item) items_.push_back(std::move(item));
}

void CParseList::Start() {
  current_ = 0;
  if (!items_.empty()) items_[0]->Begin(this, 0);
}

std::string CParseList::ScratchpadNameForUser(const std::string& user) {
  auto it = userScratchpads_.find(user);
  if (it != userScratchpads_.end()) return it->second;
  // The file is made with its name, where no file is: the counter may give
  // a name whose file from an earlier run still waits for the importer.
  std::string path;
  bool made = App().CreateTempFile("smtp", path);
  std::string name = path.substr(path.rfind('/') + 1);
  if (made) madeForUs_.insert(name);
  userScratchpads_[user] = name;
  return name;
}

CScratchpadFile* CParseList::OpenScratchpad(const std::string& name, const std::string& user,
                                            uint32_t type) {
  auto it = scratchpads_.find(name);
  if (it != scratchpads_.end()) return it->second.get();
  std::string path = App().SpoolDir() + name;
  std::unique_ptr<CScratchpadFile> pad;
  try {
    pad = std::make_unique<CScratchpadFile>(user, type);
  } catch (const std::bad_alloc&) {
    SK_LOG(kLogError, 0, kMsgOutOfMemory);
    return nullptr;
  }
  // A name made for this list is our own empty file; any other is made
  // here, and only where no file is.
  bool ours = madeForUs_.erase(name) > 0;
  if (!pad->Open(path, !ours)) {
    SK_LOGTEXT(kLogError, 0, "Can't create scratchpad file %s", path.c_str());
    return nullptr;
  }
  // Marked before anything goes in: sources are deleted once their record
  // is written, so from then on the scratchpad holds the only copy, and a
  // run killed before the hand-off leaves it to the next start-up.
  if (!App().BeginScratchpad(path, user, type)) {
    pad->Close();
    ::unlink(path.c_str());
    SK_LOGTEXT(kLogError, 0, "Can't create scratchpad file %s", path.c_str());
    return nullptr;
  }
  CScratchpadFile* raw = pad.get();
  scratchpads_[name] = std::move(pad);
  SK_LOGTEXT(kLogInfo, 0, "Created scratchpad file %s", name.c_str());
  return raw;
}

bool CParseList::Slice() {
  if (items_.empty() || finished_) return true;
  uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < kSliceMs) {
    if (current_ >= items_.size()) {
      HandOver();
      finished_ = true;
      return true;
    }
    unsigned long bytes = 0;
    bool done = items_[current_]->Slice(bytes);
    totalBytes_ += bytes;
    if (done) {
      ++current_;
      if (current_ < items_.size()) items_[current_]->Begin(this, static_cast<int>(current_));
    }
  }
  return false;
}

bool CParseList::Seal(const std::string& path, CScratchpadFile& pad) {
  bool closed = pad.Close();
  if (closed && !pad.Failed()) return true;
  if (!closed) SK_LOGTEXT(kLogError, 0, "Can't close %s", path.c_str());
  App().ActionFailed("Import");
  // A write that failed may have left part of a record behind: the
  // importer gets only whole records, and the messages of the rest stay
  // in the spool.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  long end = fd >= 0 && ::fstat(fd, &st) == 0 ? memo::LastCompleteRecordEnd(fd) : -1;
  if (end < 0) {
    // Left with its mark: the next start-up looks at it again.
    SK_LOGTEXT(kLogError, 0, "Error reading from %s", path.c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (end == 0) {
    ::close(fd);
    ::unlink(path.c_str());
    pad.RemoveJournal();
    App().AbandonScratchpad(path);
    SK_LOGTEXT(kLogError, 0, "Removed %s: no complete message in it", path.c_str());
    return false;
  }
  if ((end < st.st_size && ::ftruncate(fd, end) != 0) || ::fsync(fd) != 0) {
    SK_LOGTEXT(kLogError, 0, "Error writing to %s", path.c_str());
    ::close(fd);
    return false;
  }
  ::close(fd);
  if (!rxspool::TrimJournal(path, end)) SK_LOGTEXT(kLogError, 0, "Can't write %s", rxspool::JournalPath(path).c_str());
  SK_LOGTEXT(kLogError, 0, "Cut %s back to its last complete message: %ld bytes kept, %ld cut off", path.c_str(), end,
             static_cast<long>(st.st_size - end));
  return true;
}

void CParseList::HandOver() {
  std::set<const CScratchpadFile*> onDisk;
  for (auto& [name, pad] : scratchpads_) {
    std::string path = App().SpoolDir() + name;
    if (!Seal(path, *pad)) continue;
    onDisk.insert(pad.get());
    // One the importer's list refuses keeps its pending mark, and the next
    // start-up queues it: either way its records are safe from here on.
    App().QueueForImport(App().ServiceName(), path, pad->User(), pad->Type());
  }
  // A source goes only once every record made from it is whole and on
  // disk: until then it is the one sure copy of its message, and a
  // received message is filed again by the next run (for the users whose
  // records did not make it).
  bool remove = App().GetServiceBool("Delete Temp Files", true);
  std::set<const CScratchpadFile*> journalNeeded;
  for (const auto& item : items_) {
    const auto& targets = item->Targets();
    bool safe = item->SourceDone() && std::all_of(targets.begin(), targets.end(),
                                                  [&](const CScratchpadFile* t) { return onDisk.contains(t); });
    if (item->Failed() || (item->SourceDone() && !safe)) App().ActionFailed("Import");
    if (!safe) {
      journalNeeded.insert(targets.begin(), targets.end());
      continue;
    }
    const std::string& source = item->SourcePath();
    if (remove) {
      if (::unlink(source.c_str()) != 0) {
        SK_LOGTEXT(kLogError, 0, "Couldn't delete memo file %s", source.c_str());
        journalNeeded.insert(targets.begin(), targets.end());
      }
      continue;
    }
    // Kept for inspection: a received message's file says it was filed, so
    // that no later run files it again.
    rxspool::MarkDelivered(source);
  }
  for (auto& [name, pad] : scratchpads_)
    if (onDisk.contains(pad.get()) && !journalNeeded.contains(pad.get())) pad->RemoveJournal();
}

std::string CParseList::StatusText() const { return App().MessageText(kStBuildingScratchpad, static_cast<long>(totalBytes_)); }

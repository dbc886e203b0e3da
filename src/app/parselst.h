// The delivery list: mail for local users, copied into per-user mail
// scratchpads in time slices when the session closes, then queued for the
// importer.
//
// A mail scratchpad is a run of memo records (app/memorecord.h):
// "Memo #<n> (<length>)\n" followed by exactly <length> bytes of LF-ended
// message text. Each scratchpad is marked pending import from its creation
// to its hand-off, so a killed run loses none of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CParseList;

// Import type of a mail scratchpad.
inline constexpr uint32_t kMailScratchpadType = 8;

// One open mail scratchpad and the local user it belongs to. Owner-only,
// never through a symbolic link, and never truncating an existing file.
class CScratchpadFile {
 public:
  CScratchpadFile(std::string user, uint32_t type);
  ~CScratchpadFile();
  CScratchpadFile(const CScratchpadFile&) = delete;
  CScratchpadFile& operator=(const CScratchpadFile&) = delete;

  // exclusive: create the file, failing when one of that name exists;
  // otherwise open it as it is (a file just made for it).
  bool Open(const std::string& path, bool exclusive = true);
  bool IsOpen() const { return fd_ >= 0; }
  bool Write(const void* data, size_t size);
  // Hands what has been gathered to the file now, so that a failing write
  // shows while the message it came from still exists.
  bool Flush();
  bool Close();
  // A write, flush or sync of it failed: what follows its last complete
  // record is not to be trusted.
  bool Failed() const { return failed_; }
  // Where the next byte written goes.
  long Offset() const { return written_ + static_cast<long>(buffer_.size()); }
  // Notes, before a record of a received message is written, which message
  // file it comes from (rxspool.h: the scratchpad's journal). Best effort:
  // without it the message is only filed again after a killed run.
  void NoteSource(const std::string& source);
  // Removes the journal (every message it names is gone).
  void RemoveJournal();

  const std::string& User() const { return user_; }
  uint32_t Type() const { return type_; }

 private:
  std::string user_;
  uint32_t type_;
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  long written_ = 0;
  int journal_ = -1;
  bool journalBroken_ = false;
  // Writes are gathered so that 256-byte pieces do not each cost a call.
  std::vector<char> buffer_;
};

// A delivery item: one finished message file to be copied into scratchpads.
class CParseItem {
 public:
  explicit CParseItem(std::string sourcePath);
  virtual ~CParseItem();
  CParseItem(const CParseItem&) = delete;
  CParseItem& operator=(const CParseItem&) = delete;

  // Prepares the copy for the next recipient still to be served.
  virtual void Begin(CParseList* list, int index) = 0;
  // Copies for up to 100 ms; `bytes` receives what was copied. True when
  // the item has nothing more to do.
  virtual bool Slice(unsigned long& bytes) = 0;

  const std::string& SourcePath() const { return sourcePath_; }
  // The scratchpads the item wrote records to.
  const std::vector<CScratchpadFile*>& Targets() const { return targets_; }
  bool Failed() const { return failed_; }
  // Every copy of the source is written: it may go once the scratchpads
  // are on disk.
  bool SourceDone() const { return sourceDone_; }

 protected:
  bool OpenSource();
  void CloseSource();

  std::string sourcePath_;
  int source_ = -1;
  CScratchpadFile* target_ = nullptr;  // borrowed from the list's registry
  std::vector<CScratchpadFile*> targets_;
  bool failed_ = false;
  bool sourceDone_ = false;
};

// A message for one or more recipient addresses; every local user among
// them gets one memo record, numbered by the item's place in the list.
class CMemoItem : public CParseItem {
 public:
  CMemoItem(const std::string& sourcePath, const std::string& recipient);
  // dataOffset: where the message text starts in the source (a received
  // message's file begins with its spool header).
  CMemoItem(const std::string& sourcePath, const std::vector<std::string>& recipients, long dataOffset = 0);

  void Begin(CParseList* list, int index) override;
  bool Slice(unsigned long& bytes) override;

  const std::vector<std::string>& Recipients() const { return recipients_; }

 private:
  // Pads a record whose source came up short, so the scratchpad stays a
  // clean run of records.
  void PadRecord();

  std::vector<std::string> recipients_;
  std::set<std::string> served_;
  CParseList* list_ = nullptr;
  int index_ = 0;
  size_t nextRecipient_ = 0;
  unsigned long length_ = 0;
  unsigned long copied_ = 0;
  long dataOffset_ = 0;
};

class CParseList {
 public:
  CParseList();
  ~CParseList();
  CParseList(const CParseList&) = delete;
  CParseList& operator=(const CParseList&) = delete;

  // Takes ownership; nothing is copied before Start.
  void Add(std::unique_ptr<CParseItem> item);
  void Add(CParseItem* item) { Add(std::unique_ptr<CParseItem>(item)); }
  void Start();
  // One time slice of at most 100 ms; true when every scratchpad has been
  // handed to the importer (or there was nothing to do).
  bool Slice();
  std::string StatusText() const;
  // Opens (making it where no file is) and registers the scratchpad, and
  // marks it pending import; nothing on failure, after a log line.
  CScratchpadFile* OpenScratchpad(const std::string& name, const std::string& user, uint32_t type);
  // The scratchpad name of a local user for this run; on first use its file
  // is made, under a name no existing file has.
  std::string ScratchpadNameForUser(const std::string& user);

  size_t Count() const { return items_.size(); }
  bool Finished() const { return finished_; }
  unsigned long TotalBytes() const { return totalBytes_; }
  const std::map<std::string, std::unique_ptr<CScratchpadFile>>& Scratchpads() const {
    return scratchpads_;
  }

 private:
  void HandOver();
  // Closes a scratchpad so that its records are on disk, cutting back one
  // whose writing failed to its last complete record. False when nothing
  // of it can be trusted to be on disk (it then keeps its mark, or is gone
  // when nothing in it was complete).
  bool Seal(const std::string& path, CScratchpadFile& pad);

  std::vector<std::unique_ptr<CParseItem>> items_;
  size_t current_ = 0;
  unsigned long totalBytes_ = 0;
  bool finished_ = false;
  std::map<std::string, std::unique_ptr<CScratchpadFile>> scratchpads_;
  // Local user -> scratchpad name: all mail of one user in one run goes to
  // one file.
  std::map<std::string, std::string> userScratchpads_;
  // Names whose (empty) files ScratchpadNameForUser made and OpenScratchpad
  // has not opened yet.
  std::set<std::string> madeForUs_;
};

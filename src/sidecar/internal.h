// The library's inner pieces, shared by its exports, the reference importer
// and the fuzz target. Nothing here is exported from libsidecar32.so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sidecar {

// ---- Messages -------------------------------------------------------------

// Our own string table holds only 5206 and 5755; every other number reads
// "LoadString(<n>)".
std::string MessageText(int id);
// One line on standard error where a windowed program would show a box:
// the caption, the text, and the details (a path, an error number).
void ShowMessage(int id, const std::string& details = std::string(), bool information = false);

// ---- Paths ----------------------------------------------------------------

// The machine's network name, at most 40 characters, fetched once.
const std::string& ComputerName();

// Network paths //computer/share/rest become local paths: this machine's own
// shares lose the computer and share parts, any other share is replaced by
// the directory it is mounted on (a mount whose source is //computer/share,
// letter case ignored, as cifs and smb mounts show it). Other paths come
// back unchanged. False when no mount serves the share.
bool NormalisePath(const std::string& path, std::string& out,
                   const std::string& mountTable = "/proc/self/mounts");

// Makes dir the current directory (a network path is mapped first; a
// trailing separator is dropped except from the root).
bool ChangeDirectory(const std::string& dir);

// The name in dir (ending in '/', or empty for the current directory) that
// matches name exactly, else the first that matches it ignoring letter case,
// else name itself.
std::string FindNoCase(const std::string& dir, const std::string& name);

// "." and ".." segments and repeated separators resolved without touching
// the file system; a relative path is taken from the current directory.
std::string AbsolutePath(const std::string& path);

// ---- Shared files ---------------------------------------------------------

struct SharedOpen {
  int flags = 0;            // open(2) flags besides O_NOFOLLOW and O_CLOEXEC
  bool lock = false;        // lock byte 1 before returning
  bool noWindows = false;   // no message lines
  int lockWaitMs = 10000;   // how long the lock request may wait
};

// Opens a file several programs share. With lock, an open-file-description
// lock on byte 1 is taken, waiting up to lockWaitMs while another holder has
// it; such locks belong to this descriptor alone, so no other descriptor of
// the same file closing elsewhere in the process can drop it. Returns the
// descriptor, recorded in the open-file table, or -1 with errno set.
int OpenShared(const std::string& path, const SharedOpen& how);
// Releases the lock, forgets the file and closes it.
bool CloseShared(int fd, bool noWindows = true);
// Files open through OpenShared now (for tests).
size_t OpenSharedCount();

// ---- Profile key tables ---------------------------------------------------

enum KeyKind { kKeyText = 0, kKeyNumber = 2, kKeyYesNo = 3, kKeyNumber7 = 7 };

struct KeyEntry {
  const char* key;  // nullptr ends a table
  int kind;
  std::string* text = nullptr;
  uint32_t* number = nullptr;
  bool* yesNo = nullptr;
  bool found = false;
};

// The reader's directory (ending in '/') that profile names without a
// directory are joined to.
void SetReaderDirectory(const std::string& dir);
const std::string& ReaderDirectory();
// A name holding a separator is used as it is, others are joined to the
// reader's directory; network paths are mapped.
std::string ProfilePath(const std::string& name);

// Reads every key; an absent key leaves its destination alone.
void ReadKeyTable(const std::string& profile, const std::string& section, KeyEntry* table);
// Writes every key of the table. False when a write failed.
bool WriteKeyTable(const std::string& profile, const std::string& section, const KeyEntry* table);
// The number in a profile text: decimal digits at its start, else 0.
uint32_t ProfileNumber(const std::string& text);

// ---- Paged record store ---------------------------------------------------

// Fixed-size records addressed by position. The first `resident` pages stay
// in memory; beyond that, pages live in an unlinked owner-only temporary
// file and are brought in (replacing the resident places in turn) when used.
class PagedStore {
 public:
  PagedStore(size_t recordSize, size_t recordsPerPage, size_t residentPages);
  ~PagedStore();
  PagedStore(const PagedStore&) = delete;
  PagedStore& operator=(const PagedStore&) = delete;

  size_t Count() const { return count_; }
  size_t RecordSize() const { return recordSize_; }
  // The record, valid until the next call; nullptr on an I/O failure.
  const uint8_t* Get(size_t index);
  bool Set(size_t index, const uint8_t* record);
  bool Append(const uint8_t* record);
  // Deleting moves every later record up by one.
  bool Delete(size_t index);
  // Deletes every record pred accepts, in one pass. Returns the number
  // deleted, or -1 on an I/O failure.
  long DeleteIf(const std::function<bool(const uint8_t*)>& pred);
  void Clear();
  // Whether the store has had to spill to its temporary file.
  bool Spilled() const { return tempFd_ >= 0; }
  // The temporary file's name as it was created (for tests).
  const std::string& TempName() const { return tempName_; }

 private:
  struct Page {
    int slot = -1;
    bool changed = false;
    bool onDisk = false;
  };
  uint8_t* PageData(size_t page);  // resident, or nullptr
  bool OpenTemp();

  size_t recordSize_, perPage_, resident_;
  size_t count_ = 0;
  std::vector<Page> pages_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<long> slotPage_;
  size_t nextSlot_ = 0;
  int tempFd_ = -1;
  std::string tempName_;
  bool failed_ = false;
};

// The temporary file name of the paged store: <dir>msw<5 digits>.tmp from
// TEMP, else TMP, else /tmp/.
std::string PagedStoreTempDirectory();

// ---- The import to-do list ------------------------------------------------

constexpr size_t kHeaderSize = 20;
constexpr size_t kRecordSize = 338;
constexpr size_t kPathField = 260, kSourceField = 10, kDestField = 64;
constexpr size_t kSourceOffset = 260, kDestOffset = 270, kTypeOffset = 334;
constexpr size_t kRecordsPerPage = 50, kResidentPages = 3;
extern const char kToDoFileName[];  // "import.dat"

// The header the writer puts at the start of the file.
void FormatHeader(uint8_t* header);

// Fills a record (zero-padded). A source longer than its field is stored
// cut; false when the path or the destination does not fit its field.
bool MakeRecord(uint8_t* record, const std::string& path, const std::string& source,
                const std::string& destination, uint32_t type);
// A field as text: up to its zero, or the whole field when it has none.
std::string RecordPath(const uint8_t* record);
std::string RecordSource(const uint8_t* record);
std::string RecordDestination(const uint8_t* record);
uint32_t RecordType(const uint8_t* record);
// Whether the record's path equals path, letter case ignored.
bool RecordPathEquals(const uint8_t* record, const std::string& path);

enum class ParseResult { kOk, kOldVersion, kBadHeader, kIoError };

// Reads a whole to-do list from `read` (which fills up to n bytes and
// returns how many, 0 at the end, negative on error) into store. An empty
// input is an empty list. Records are kept byte for byte; reading stops at
// the first record with an empty path, or at the end (a partial last record
// is ignored).
ParseResult ParseToDoList(const std::function<ssize_t(uint8_t*, size_t)>& read, PagedStore& store);
// Writes header, records and end record through `write` (false on error).
bool WriteToDoList(PagedStore& store, const std::function<bool(const uint8_t*, size_t)>& write);

// The journal of a rewrite of the list (see ToDoFile::WriteBack): written
// to jfd for a rewrite of the list open in fd to the records of store, and
// flushed to disk. Sizes of the new content (the list, and the old file's
// bytes beyond it) and of the old.
struct JournalHead {
  uint64_t newSize = 0, oldSize = 0;
};
bool WriteJournal(int jfd, int fd, PagedStore& store, JournalHead& head);

// The list in a file, held open and locked from Load to WriteBack or Close.
class ToDoFile {
 public:
  ToDoFile();
  ~ToDoFile();
  // Loads the list. With create, a missing file is created (and locked) at
  // once, so the whole read-change-write of this call is under the lock.
  // Without it, a missing file is an empty list and *exists becomes false.
  bool Load(const std::string& file, bool create, bool* exists = nullptr, int lockWaitMs = 10000);
  PagedStore& Records() { return store_; }
  // Writes the list back into the same file, in place, while the lock is
  // still held: the importer and other programs rewrite it in place too,
  // and one that holds the file open must see our list in it. The new
  // content goes to a journal beside the file first, flushed to disk, so a
  // rewrite cut off by a crash is finished by the next Load. The file never
  // gets shorter: bytes of the old file beyond the new list stay. Then
  // unlocks and closes.
  bool WriteBack();
  // Unlocks and closes without writing.
  void Close();
  // The journal of the list's rewrites: its name with ".journal" added.
  std::string JournalName() const;

 private:
  // Finishes a rewrite a crash cut off, or drops a journal that no longer
  // fits the list. False when a journal is there that cannot be dealt with.
  bool Recover();

  std::string file_;
  int fd_ = -1;
  PagedStore store_;
};

}  // namespace sidecar

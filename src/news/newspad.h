// The news scratchpad: the rnews batch of the group being collected. Bytes
// go to the file as they are written (no buffer of ours holds them), so
// what the forum file counts as collected is always there even when the
// run is killed; a commit after every whole article marks how far the
// batch is whole, and the close cuts it back to that mark before the batch
// is handed to the importer. The file's pending mark with the importer
// lets the next start hand over what a killed run left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ITempFiles;
class IImportQueue;

class CNewsScratchpad {
 public:
  CNewsScratchpad(ITempFiles* tempFiles, IImportQueue* importQueue)
      : tempFiles_(tempFiles), importQueue_(importQueue) {}
  // The file is closed, nothing handed over: its mark stays for the next
  // start.
  ~CNewsScratchpad();
  CNewsScratchpad(const CNewsScratchpad&) = delete;
  CNewsScratchpad& operator=(const CNewsScratchpad&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // When none is open: a new file, owner-only, with its pending mark for
  // user. False when the name, the file or the mark cannot be had.
  bool Open(const std::string& user);
  bool Write(const char* data, size_t length);
  // The current length, -1 when none is open.
  long Position() const { return fd_ >= 0 ? length_ : -1; }
  bool Commit();
  // Writes count ("%ld") over the placeholder at entryStart + 9.
  bool PatchCount(long entryStart, long count);
  // Cuts what was written since the last commit (an entry given up half
  // way), so that it takes no room and the next entry follows the last
  // whole one.
  bool DiscardTail();
  // Flushes what was written to the disk itself.
  bool Sync();

  enum class Closed {
    kNotOpen,
    kDeleted,    // nothing was committed
    kQueued,     // handed to the importer
    kNotQueued,  // the importer's list refused it; its mark stays
    kFailed,     // the file could not be cut or flushed; its mark stays
  };
  // Cuts the file to the last commit and hands it over for service and
  // user, or deletes it when nothing was committed.
  Closed Close(const std::string& service, const std::string& user);
  const std::string& Name() const { return name_; }

 private:
  ITempFiles* tempFiles_;
  IImportQueue* importQueue_;
  std::string name_;
  int fd_ = -1;
  long length_ = 0;
  long committed_ = 0;
};

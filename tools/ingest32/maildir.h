// ingest32 --maildir: each message of a queued scratchpad filed as a file of
// its own in a Maildir, for mail readers on Linux.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace maildir {

// What became of one scratchpad.
enum class Filed {
  kAll,      // every message is in the Maildir, flushed to the disk
  kPartly,   // the whole messages are; the file holds bytes that are none
  kFailed,   // a message could not be filed: try again later
  kNotMine,  // a kind of file that is not filed message by message
};

class Filer {
 public:
  // root: the folder that holds a Maildir per destination.
  explicit Filer(std::string root);

  // Files every message of the scratchpad at path (of the to-do list's
  // type) into root/<destination>/, articles into one Maildir++ subfolder
  // per newsgroup there. A message is written under tmp/, flushed, and
  // linked into new/, so new/ never holds part of one. Names are made from
  // the scratchpad's identity and the message's place in it: filing the
  // same scratchpad again (after a kill) finds what is already there and
  // files only the rest. why says what failed.
  Filed File(const std::string& path, const std::string& destination, uint32_t type, std::string& why);

 private:
  bool Prepare(const std::string& dir, bool subfolder, std::string& why);
  bool Deliver(const std::string& dir, const std::string& name, const char* data, size_t size, std::string& why);
  bool AlreadyFiled(const std::string& dir, const std::string& name);

  std::string root_;
  std::string host_;
  // Per Maildir: the names (without their ":2,..." flags) already in new/
  // and cur/, read once.
  std::map<std::string, std::set<std::string>> known_;
};

}  // namespace maildir

// Reading scratchpads back, message by message, for an importer that files
// each message on its own (ingest32 --maildir): the memo records of a mail
// scratchpad, the entries of an rnews batch, the blocks of an article
// scratchpad. Pure functions over the file's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace padreader {

// One message inside the scratchpad: where its text starts and how long it
// is (the text exactly as collected), and for an article block the group
// its summary line names.
struct Entry {
  size_t offset = 0;
  size_t length = 0;
  std::string group;
};

// Each reader appends the whole entries in file order and returns true when
// the data ends right after the last one; false when it stops at bytes that
// are no entry, or at an entry cut short (the entries before it are kept).

// "Memo #n (len)" records.
bool ReadMemoRecords(std::string_view data, std::vector<Entry>& out);
// "#! rnews len" entries.
bool ReadRnewsBatch(std::string_view data, std::vector<Entry>& out);
// "==========" blocks with their summary line ("group #n, from ..., len
// chars, date"), an optional "Comment to" line and "----------". The group
// is given back in its usual dotted form.
bool ReadArticleScratchpad(std::string_view data, std::vector<Entry>& out);

// The groups of an article's first Newsgroups header, in order.
std::vector<std::string> NewsgroupsOf(std::string_view article);

// The group an rnews batch was collected from: a batch holds one group, so
// it is the first group of the first article that every article names;
// else the first article's first group; empty when no article names one.
std::string BatchGroup(std::string_view data, const std::vector<Entry>& entries);

}  // namespace padreader

// CKillfile: the reader's rules for what to take of each article while the
// waiting articles of the subscribed groups are collected. The rules live in
// an INI file: group sections pick groups by a wildcard pattern and give an
// action; filter sections hold header-line patterns and are shared by name.
// Only the group patterns are read at Load; a section's details are read the
// first time a collected group matches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class IEventLog;

namespace killfile {

// What Decide tells the collector to do with the article.
enum Verdict : int {
  kKeep = 0,        // fetch the whole article
  kKill = 1,        // drop it
  kHeader = 2,      // keep its headers only
  kNoDecision = 3,  // the group's collection mode decides
};

// Whole-text wildcard match: "*", "?", "[set]" with ranges and "^", "\"
// escapes; plain letters compare without regard to case, set members
// exactly. Runs in time polynomial in the lengths (header lines come from
// the network).
bool WildcardMatch(std::string_view text, std::string_view pattern);

// A value of the killfile as the killfile reads it from the file's text,
// which it indexes itself (a killfile may hold tens of thousands of
// sections): it must read every value exactly as the profile functions
// would. The first is one key; the second the keys prefix1, prefix2, ...
// up to the first that is missing or empty. For tests.
std::string ReadValue(std::string_view fileText, std::string_view section, std::string_view key,
                      std::string_view def, size_t maxLen);
std::vector<std::string> ReadNumbered(std::string_view fileText, std::string_view section,
                                      std::string_view prefix, size_t maxLen);

}  // namespace killfile

class CKillfile {
 public:
  // log may be null (nothing is logged then).
  explicit CKillfile(IEventLog* log);
  ~CKillfile();
  CKillfile(const CKillfile&) = delete;
  CKillfile& operator=(const CKillfile&) = delete;

  // Remembers path, reads the file and creates the group sections (pattern
  // and number only). A file without [Group1] gives no sections. False,
  // after logging why, when the killfile cannot be used as the reader
  // wrote it: the file is missing, cannot be read or is absurdly large
  // (no sections then), a line holds a NUL byte or a CR without LF (the
  // section holding it is not used), or memory ran out.
  bool Load(const std::string& path);
  // Once per selected group: loads the sections that match it; true when
  // the killfile applies to the group.
  bool SelectGroup(std::string_view group);
  // The HEAD reply of an article has arrived: per-article state is reset.
  void BeginArticle(std::string_view group);
  // One header line of the article, without its line end.
  void CheckHeader(std::string_view group, std::string_view line);
  // At the end of the header lines: a killfile::Verdict.
  int Decide(std::string_view group);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

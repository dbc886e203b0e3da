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

}  // namespace killfile

class CKillfile {
 public:
  // log may be null (nothing is logged then).
  explicit CKillfile(IEventLog* log);
  ~CKillfile();
  CKillfile(const CKillfile&) = delete;
  CKillfile& operator=(const CKillfile&) = delete;

  // Remembers path and creates the group sections (pattern and number only).
  // A missing file, or one without [Group1], gives no sections. False only
  // after an allocation failure.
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

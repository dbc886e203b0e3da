// CKillfile: the reader's rules for what to take of each article while the
// waiting articles of the subscribed groups are collected. The rules live in
// an INI file: group sections pick groups by a wildcard pattern and give an
// action; filter sections hold header-line patterns and are shared by name.
// Only the group patterns are read at Load; a section's details are read the
// first time a collected group matches it. The pattern matcher lives in
// wildcard.h, the indexed reading of the file in initext.h.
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

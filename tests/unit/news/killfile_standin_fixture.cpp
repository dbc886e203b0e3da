// A stand-in for the killfile, for the news tests only, while the real one
// is not in the tree: once src/news/killfile.cpp exists this file compiles
// to nothing and the tests link the real killfile. It knows just enough
// of the killfile format for those tests: group sections with a pattern and
// an action, and filter sections whose patterns must all match a header
// line; "*" and "?" wildcards, letters without regard to case. No line
// counts, no Enabled, no sets or escapes.
#if !__has_include("news/killfile.cpp")

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "news/killfile.h"
#include "platform/profile.h"

bool killfile::WildcardMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (WildcardMatch(text.substr(i), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] != '?' && std::tolower(static_cast<unsigned char>(pattern[0])) !=
                               std::tolower(static_cast<unsigned char>(text[0])))
    return false;
  return WildcardMatch(text.substr(1), pattern.substr(1));
}

struct CKillfile::Impl {
  struct Filter {
    std::vector<std::string> patterns;
    std::vector<bool> matched;
  };
  struct Section {
    std::string pattern;
    int action = killfile::kHeader;
    std::vector<Filter> filters;
  };
  std::vector<Section> sections;
  std::vector<const Section*> Matching(std::string_view group) const {
    std::vector<const Section*> out;
    for (const Section& s : sections)
      if (killfile::WildcardMatch(group, s.pattern)) out.push_back(&s);
    return out;
  }
};

CKillfile::CKillfile(IEventLog*) : impl_(std::make_unique<Impl>()) {}
CKillfile::~CKillfile() = default;

bool CKillfile::Load(const std::string& path) {
  for (int n = 1;; ++n) {
    std::string name = "Group" + std::to_string(n);
    Impl::Section s;
    s.pattern = platform::GetProfileString(path, name, "GroupPattern", "");
    if (s.pattern.empty()) break;
    std::string action = platform::GetProfileString(path, name, "Action", "HEADER");
    for (char& c : action) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.action = action == "KEEP" ? killfile::kKeep : action == "KILL" ? killfile::kKill : killfile::kHeader;
    for (int p = 1;; ++p) {
      std::string filter = platform::GetProfileString(path, name, "Pattern" + std::to_string(p), "");
      if (filter.empty()) break;
      Impl::Filter f;
      for (int k = 1;; ++k) {
        std::string pattern = platform::GetProfileString(path, filter, "Filter" + std::to_string(k), "");
        if (pattern.empty()) break;
        f.patterns.push_back(pattern);
      }
      f.matched.assign(f.patterns.size(), false);
      if (!f.patterns.empty()) s.filters.push_back(f);
    }
    impl_->sections.push_back(s);
  }
  return true;
}

bool CKillfile::SelectGroup(std::string_view group) { return !impl_->Matching(group).empty(); }

void CKillfile::BeginArticle(std::string_view) {
  for (Impl::Section& s : impl_->sections)
    for (Impl::Filter& f : s.filters) f.matched.assign(f.patterns.size(), false);
}

void CKillfile::CheckHeader(std::string_view group, std::string_view line) {
  for (Impl::Section& s : impl_->sections) {
    if (!killfile::WildcardMatch(group, s.pattern)) continue;
    for (Impl::Filter& f : s.filters)
      for (size_t i = 0; i < f.patterns.size(); ++i)
        if (killfile::WildcardMatch(line, f.patterns[i])) f.matched[i] = true;
  }
}

int CKillfile::Decide(std::string_view group) {
  for (const Impl::Section* s : impl_->Matching(group))
    for (const Impl::Filter& f : s->filters)
      if (std::find(f.matched.begin(), f.matched.end(), false) == f.matched.end()) return s->action;
  return killfile::kNoDecision;
}

#endif  // no real killfile yet

// The lines the waiting-article collection reads and writes, as pure
// functions: a forum-file line, the message identifier of a HEAD reply, the
// first article to ask for, the Newsgroups rewrite and the count lines of
// the rnews batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nntp {

// One line of the forum file, as read into a buffer of at most 255 bytes.
struct ForumLine {
  enum Kind {
    kNoGroup,    // nothing but non-letters: read on
    kMalformed,  // no space after the name, or no ten-digit number
    kGroup,
  };
  Kind kind = kNoGroup;
  std::string group;
  size_t numberOffset = 0;  // where the ten digits start in the buffer
  long number = 0;
  size_t textEnd = 0;  // the first CR or LF after the number, or the buffer's end
  size_t lineEnd = 0;  // the same from the start of the line, for messages
};
ForumLine ParseForumLine(std::string_view buffer);

// The Newsgroups value with group first and the other groups after it in
// their order. A group counts only as a whole comma-separated entry, so
// "comp.lang.c++" is no match for "comp.lang.c".
std::string RewriteNewsgroups(std::string_view group, std::string_view value);

// The count line of an entry: padded to nine places for a whole article
// (room to patch the count in later), plain for headers only.
std::string RnewsWholeCountLine(long count);
std::string RnewsHeaderCountLine(long count);

// The first article to ask for in a group whose GROUP reply gave first and
// last: for a group never collected (stored 0) the newest `limit` ones,
// else those after stored; never one below first. Beyond last when nothing
// is new. The numbers are those of a GROUP reply and of a forum line, so at
// most ten digits each.
long FirstToAsk(long stored, long first, long last, int limit);

// The message identifier of a HEAD reply ("221 7 <id> head"): what lies
// between the first "<" and the next ">". False when either is missing.
bool ReplyMessageId(std::string_view line, std::string_view& id);

}  // namespace nntp

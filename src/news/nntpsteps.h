// Every step of the NNTP session and of its commands, in one set: a request
// carries the step its line (or the buffer it sends) is for, and the
// session hands the line back to the handler of that step. One set, so that
// no two steps can share a number, and each has a name for the socket log.
#pragma once

#include <cstdint>

namespace nntp {

enum Step : uint32_t {
  // The session's own.
  kStepGreeting = 1,
  kStepQuit = 2,
  kStepModeReader = 0x103,
  kStepAuthUser = 0x10A,
  kStepAuthPass = 0x10B,
  kStepStartTls = 0x111,
  // The rest of a session reply line longer than a line request.
  kStepReplyTail = 0x1FF,
  // The newsgroup list.
  kStepListFirst = 0x101,
  kStepListLine = 0x102,
  // Articles by identifier, and the waiting articles: GROUP.
  kStepGroupReply = 0x104,
  kStepArticleReply = 0x105,
  kStepArticleLine = 0x106,
  // Posting: the replies to POST and to the article, and each piece of the
  // article file sent.
  kStepPostReply = 0x107,
  kStepPostResult = 0x108,
  kStepPostData = 0x10F,
  // The waiting articles.
  kStepHeadReply = 0x10C,
  kStepHeaderLine = 0x10D,
  kStepBodyReply = 0x109,
  kStepBodyLine = 0x10E,
};

// The step's name ("greeting", "header line"); null for a number that is
// no step.
const char* StepName(uint32_t step);

}  // namespace nntp

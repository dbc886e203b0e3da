#include "news/nntpsteps.h"

const char* nntp::StepName(uint32_t step) {
  // A case for every step: two steps of one number would not compile.
  switch (step) {
    case kStepGreeting: return "greeting";
    case kStepQuit: return "quit";
    case kStepModeReader: return "mode reader";
    case kStepAuthUser: return "authinfo user";
    case kStepAuthPass: return "authinfo pass";
    case kStepStartTls: return "starttls";
    case kStepReplyTail: return "reply tail";
    case kStepListFirst: return "list";
    case kStepListLine: return "list line";
    case kStepGroupReply: return "group";
    case kStepArticleReply: return "article";
    case kStepArticleLine: return "article line";
    case kStepPostReply: return "post";
    case kStepPostResult: return "post result";
    case kStepPostData: return "post data";
    case kStepHeadReply: return "head";
    case kStepHeaderLine: return "header line";
    case kStepBodyReply: return "body";
    case kStepBodyLine: return "body line";
  }
  return nullptr;
}

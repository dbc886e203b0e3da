// Bounds for the JSON that comes from outside (provider answers, SASL
// failure challenges), checked before anything is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace oauth {

// True when text is at most maxBytes long and no array or object in it
// opens more than maxDepth levels deep (brackets inside strings do not
// count). A cheap look ahead of the parser, so that a hostile answer can
// neither make it build a deep tree nor spend long on a huge one.
bool JsonWithinBounds(std::string_view text, size_t maxBytes, int maxDepth);

}  // namespace oauth

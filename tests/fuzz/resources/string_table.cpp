// Language files are read from the program directory and may hold anything:
// parsing must not fail, and the conversion check must be a true equality.
#include <cstdint>
#include <string>
#include <string_view>

#include "resources/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  resources::StringTable table = resources::ParseStringTable(text);
  for (const auto& [id, t] : table) {
    if (t.size() > resources::kMaxTextLength) __builtin_trap();
    const std::string* own = resources::BuiltinText(id);
    if (own && resources::SameConversions(*own, t) != resources::SameConversions(t, *own)) __builtin_trap();
  }
  // The whole input as a format: its conversions equal themselves.
  if (!resources::SameConversions(text, text)) __builtin_trap();
  return 0;
}

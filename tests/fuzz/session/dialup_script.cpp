// A dial-up script is a file a user writes by hand: any bytes must either
// be read or be refused with the line that is wrong, and what is read must
// hold together (every step answers at least one query, a refusal says
// where).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/scriptprovider.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckLine(const ras::LineScript& line) {
  for (const ras::ScriptStep& step : line.steps) Check(step.count >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ras::DialUpScript script;
  std::string whyNot;
  if (!ras::ParseDialUpScript(text, script, whyNot)) {
    Check(!whyNot.empty());
    return 0;
  }
  for (const ras::DialScript& dial : script.dials) CheckLine(dial.line);
  for (const ras::ActiveScript& active : script.active) CheckLine(active.line);
  return 0;
}

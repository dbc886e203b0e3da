// Feeds client bytes to the SMTP receiver's command conversation: the input
// is cut into lines as the 256-byte line requests cut them (after CR LF, or
// a piece of 253 bytes), and each goes through the command table, argument
// extraction and the dialogue's state. The first byte chooses which
// recipients are ours.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/smtprxcmd.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool IsReplyCode(const std::string& reply) {
  return reply.size() >= 4 && reply[0] >= '2' && reply[0] <= '5' && reply[1] >= '0' && reply[1] <= '9' &&
         reply[2] >= '0' && reply[2] <= '9' && (reply[3] == ' ' || reply[3] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ours = [mode](const std::string& address) {
    switch (mode % 3) {
      case 0: return true;
      case 1: return false;
      default: return address.find('@') == std::string::npos;
    }
  };

  smtprx::Dialogue dialogue;
  size_t i = 0;
  while (i < rest.size()) {
    size_t start = i;
    while (i < rest.size() && i - start < 253) {
      char c = rest[i++];
      if (c == '\n' && i - start >= 2 && rest[i - 2] == '\r') break;
    }
    std::string_view line = rest.substr(start, i - start);

    std::string_view name = smtprx::HeloName(line);
    for (char c : name) {
      auto b = static_cast<unsigned char>(c);
      Check(b > 0x20 && b < 0x7F);
    }
    std::string_view address;
    if (smtprx::ExtractAddress(line, &address) == smtprx::AddressStatus::kOk) {
      Check(address.find('>') == std::string_view::npos);
      Check(address.data() > line.data() && address.data() + address.size() < line.data() + line.size());
    }

    const size_t before = dialogue.Recipients().size();
    smtprx::Outcome out = dialogue.Handle(line, ours);
    Check(out.verb == smtprx::ClassifyCommand(line));
    Check(out.replies.empty() == (out.verb == smtprx::Verb::kEmpty));
    for (const std::string& reply : out.replies) Check(IsReplyCode(reply));
    Check(out.close == (out.verb == smtprx::Verb::kQuit));
    Check(!out.startData || before != 0);
    Check(dialogue.Recipients().size() == before + (out.logId == 12239u ? 1 : 0) ||
          out.verb == smtprx::Verb::kRset);
    // The states nest: recipients need a sender, a sender needs a greeting.
    Check(dialogue.Recipients().empty() || !dialogue.Sender().empty());
    Check(dialogue.Sender().empty() || dialogue.Greeted());
    if (out.startData) dialogue.EndTransaction();
  }
  return 0;
}

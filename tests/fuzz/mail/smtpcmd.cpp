// Feeds client bytes to the SMTP receiver's command conversation: the input
// is cut as the receiver's 1024-byte command line requests cut it, the
// pieces go through the command-line guard (whole lines of up to 512 bytes,
// longer ones refused), and each line through the command table, argument
// extraction and the dialogue's state. The first byte chooses which
// recipients are ours.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/smtprxcmd.h"
#include "net/linecut.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool IsReplyCode(const std::string& reply) {
  return reply.size() >= 4 && reply[0] >= '2' && reply[0] <= '5' && reply[1] >= '0' && reply[1] <= '9' &&
         reply[2] >= '0' && reply[2] <= '9' && (reply[3] == ' ' || reply[3] == '-');
}

// Client text quoted for the log: short, and no control byte in it.
void CheckQuoted(const std::string& text) {
  Check(text.size() <= smtprx::kMaxQuoted + 3);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && b != 0x7F);
  }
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
  smtprx::CommandLines lines;
  bool closed = false;
  while (!rest.empty() && !closed) {
    linecut::Cut cut = linecut::CutLine({}, "\r\n", 1024 - 2 - 1, rest);
    std::string_view piece = rest.substr(0, cut.take);
    rest.remove_prefix(cut.take);
    while (!piece.empty() && !closed) {
      smtprx::CommandLines::Event event;
      size_t n = lines.Take(piece, &event);
      Check(n > 0 && n <= piece.size());
      piece.remove_prefix(n);
      if (event == smtprx::CommandLines::Event::kNone) continue;
      const int refusedBefore = dialogue.Refused();
      smtprx::Outcome out;
      if (event == smtprx::CommandLines::Event::kTooLong) {
        Check(lines.Line().size() == smtprx::kMaxCommandLine);
        out = dialogue.LineTooLong(lines.Line());
        Check(out.refused && !out.startData && !out.startTls);
        Check(out.replies[0] == smtprx::kLineTooLong);
      } else {
        // A whole line, the last thing in its piece, with one CR LF: at its end.
        Check(piece.empty());
        std::string_view line = lines.Line();
        Check(line.size() >= 2 && line.size() <= smtprx::kMaxCommandLine);
        Check(line.find("\r\n") == line.size() - 2);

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
        out = dialogue.Handle(line, ours);
        Check(out.verb == smtprx::ClassifyCommand(line));
        Check(out.replies.empty() == (out.verb == smtprx::Verb::kEmpty));
        Check(!out.startData || before != 0);
        Check(dialogue.Recipients().size() == before + (out.logId == 12239u ? 1 : 0) ||
              out.verb == smtprx::Verb::kRset);
        Check(dialogue.Recipients().size() <= smtprx::kMaxRecipients);
        // The states nest: recipients need a sender, a sender needs a greeting.
        Check(dialogue.Recipients().empty() || !dialogue.Sender().empty());
        Check(dialogue.Sender().empty() || dialogue.Greeted());
        if (out.startData) dialogue.EndTransaction();
      }
      for (const std::string& reply : out.replies) Check(IsReplyCode(reply));
      CheckQuoted(out.arg);
      Check(out.refused == (!out.replies.empty() && out.replies[0][0] == '5'));
      Check(dialogue.Refused() == refusedBefore + (out.refused ? 1 : 0));
      // Only QUIT and the twentieth refusal end the session.
      const bool limit = out.refused && dialogue.Refused() == smtprx::kMaxRefused;
      Check(out.close == (out.verb == smtprx::Verb::kQuit || limit));
      if (limit) Check(out.replies.back() == smtprx::kTooManyErrors);
      closed = out.close;
    }
  }
  return 0;
}

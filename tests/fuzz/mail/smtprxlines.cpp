// The receiver's command-line guard against a plain reference: the input
// cut at every CR LF gives the lines; each of up to 512 bytes (CR LF
// included) must come out whole and in order, each longer one as exactly
// one refusal, and an unfinished last line as a refusal once it holds 512
// bytes. The first byte chooses how the bytes arrive: all at once, in
// pieces of a size it gives, or as the 1024-byte line requests cut them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtprxcmd.h"
#include "net/linecut.h"

namespace {

// A line as "L" and its text. Built by appending: GCC 12's optimiser warns
// (wrongly) about overlap in "L" + std::string.
std::string Tagged(std::string_view line) {
  std::string out = "L";
  out.append(line);
  return out;
}

void Check(bool ok) {
  if (!ok) abort();
}

std::vector<std::string> Reference(std::string_view in) {
  std::vector<std::string> out;
  const size_t max = smtprx::kMaxCommandLine;
  for (;;) {
    size_t end = in.find("\r\n");
    if (end == std::string_view::npos) {
      if (in.size() >= max) out.push_back("T");
      return out;
    }
    std::string_view line = in.substr(0, end + 2);
    out.push_back(line.size() <= max ? Tagged(line) : "T");
    in.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  smtprx::CommandLines lines;
  std::vector<std::string> got;
  auto feed = [&](std::string_view piece) {
    while (!piece.empty()) {
      smtprx::CommandLines::Event event;
      size_t n = lines.Take(piece, &event);
      Check(n > 0 && n <= piece.size());
      piece.remove_prefix(n);
      if (event == smtprx::CommandLines::Event::kLine) {
        got.push_back(Tagged(lines.Line()));
        Check(lines.AtLineStart());
      } else if (event == smtprx::CommandLines::Event::kTooLong) {
        Check(lines.Line().size() == smtprx::kMaxCommandLine);
        got.push_back("T");
      }
    }
  };
  std::string_view rest = in;
  if (mode < 64) {
    feed(rest);
  } else if (mode < 192) {
    const size_t chunk = mode - 63;
    while (!rest.empty()) {
      size_t n = rest.size() < chunk ? rest.size() : chunk;
      feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  } else {
    while (!rest.empty()) {
      linecut::Cut cut = linecut::CutLine({}, "\r\n", 1024 - 2 - 1, rest);
      const size_t before = got.size();
      feed(rest.substr(0, cut.take));
      // A command is always the last thing in its piece.
      for (size_t i = before; i + 1 < got.size(); ++i) Check(got[i] == "T");
      rest.remove_prefix(cut.take);
    }
  }
  Check(got == Reference(in));
  return 0;
}

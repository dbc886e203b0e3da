/*
 * Turns a text script into dial-up behaviour and plays it back. Parsing goes line by line: a
 * statement either sets a property of the script or opens a block, and step lines go to the block
 * opened last. The provider keeps a table of lines by handle, each pointing at its block, and a
 * status query takes its next answer from there, so progress depends on the number of queries and
 * not on time. Listing, dialling, querying and hanging up share that table and its valid flag. The
 * script must not change once the provider is built, since the table points into it.
 */
#include "session/scriptprovider.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/fileutil.h"
#include "platform/tick.h"

namespace ras {

namespace {

// A script is a few lines written by hand; anything this large is not one.
constexpr size_t kMaxScriptSize = 1 << 20;

// Dropping the carriage return too lets a script with CR LF line ends parse like one with plain
// LF. Text of blanks only gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The first word of s, and the rest after the blanks that follow it.
void SplitWord(const std::string& s, std::string& word, std::string& rest) {
  size_t end = s.find_first_of(" \t");
  // For a lone word `end` is npos, which makes substr take the whole string.
  word = s.substr(0, end);
  rest = end == std::string::npos ? "" : Trim(s.substr(end));
}

bool ParseNumber(const std::string& s, unsigned& value) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // strtoul accepts a minus sign and wraps the value, hence the check on the first character. The
  // upper bound matters where unsigned long has 64 bits: 0x100000000 converts without an error but
  // would be cut to 0. On failure `value` keeps what it had.
  if (errno != 0 || *end != '\0' || s[0] == '-' || v > 0xFFFFFFFFul) return false;
  value = static_cast<unsigned>(v);
  return true;
}

bool ParseState(const std::string& s, unsigned& value) {
  static const struct {
    const char* name;
    unsigned state;
  } kNames[] = {
      {"connected", kStateConnected},       {"disconnected", kStateDisconnected},
      {"authenticate", kStateAuthenticate}, {"project", kStateAuthProject},
      {"linkspeed", kStateAuthLinkSpeed},   {"connecting", kStateConnectDevice},
  };
  for (const auto& n : kNames)
    if (s == n.name) {
      value = n.state;
      return true;
    }
  // Any other state can be given by its number, so the table needs only the names worth spelling
  // out.
  return ParseNumber(s, value);
}

// "state connected x3" and the like, without the keyword's own checks.
bool ParseStep(const std::string& keyword, const std::string& rest, ScriptStep& step, std::string& fault) {
  std::istringstream words(rest);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  // The count is taken off before the values are counted: "state connected x3" leaves one value
  // and a count of 3. A hex number such as 0x10 starts with a 0 and so is not mistaken for a
  // count.
  if (!args.empty() && args.back().size() > 1 && args.back()[0] == 'x') {
    if (!ParseNumber(args.back().substr(1), step.count) || step.count == 0) {
      fault = "bad count " + args.back();
      return false;
    }
    args.pop_back();
  }
  size_t wanted = (keyword == "pending" || keyword == "lost") ? 0 : 1;
  if (args.size() != wanted) {
    fault = keyword + (wanted ? " takes one value" : " takes no value");
    return false;
  }
  if (keyword == "state") {
    step.kind = ScriptStep::kState;
    if (!ParseState(args[0], step.value)) {
      fault = "unknown state " + args[0];
      return false;
    }
  } else if (keyword == "pending") {
    step.kind = ScriptStep::kError;
    step.value = kErrPending;
  } else if (keyword == "lost") {
    step.kind = ScriptStep::kLost;
    step.value = kErrInvalidHandle;
  } else {
    // Only "error" and "fail" get here, because the caller passes no other keywords.
    step.kind = keyword == "error" ? ScriptStep::kError : ScriptStep::kFail;
    // Zero means success in both places, so an error or failure of 0 would contradict its own
    // keyword.
    if (!ParseNumber(args[0], step.value) || step.value == 0) {
      fault = keyword + " needs a non-zero number";
      return false;
    }
  }
  return true;
}

// Connected for ever: a block without steps.
const LineScript kConnectedForEver{};

}  // namespace

bool ParseDialUpScript(const std::string& text, DialUpScript& script, std::string& whyNot) {
  script = DialUpScript{};
  // The block that steps go to: always the last one added, so adding the
  // next block (which may move the vector) sets it again.
  LineScript* block = nullptr;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  auto fail = [&](const std::string& fault) {
    whyNot = "line " + std::to_string(number) + ": " + fault;
    return false;
  };
  while (std::getline(in, raw)) {
    ++number;
    std::string line = Trim(raw);
    // A # starts a comment only at the beginning of a line; further on it belongs to the name or
    // text.
    if (line.empty() || line[0] == '#') continue;
    std::string keyword, rest;
    SplitWord(line, keyword, rest);
    if (keyword == "entry") {
      if (rest.empty()) return fail("entry needs a name");
      script.entries.push_back(rest);
    } else if (keyword == "active") {
      if (rest.empty()) return fail("active needs an entry name");
      script.active.push_back({rest, {}});
      block = &script.active.back().line;
    } else if (keyword == "dial") {
      DialScript dial;
      if (!rest.empty() && !ParseNumber(rest, dial.result)) return fail("bad dial result " + rest);
      script.dials.push_back(dial);
      block = &script.dials.back().line;
    } else if (keyword == "enum-connections" || keyword == "enum-entries") {
      unsigned value = 0;
      if (!ParseNumber(rest, value)) return fail(keyword + " needs a number");
      (keyword == "enum-entries" ? script.enumEntriesResult : script.enumConnectionsResult) = value;
    } else if (keyword == "account") {
      // The password is all that follows the user name, so it may contain blanks, and it may be
      // empty.
      SplitWord(rest, script.user, script.password);
      if (script.user.empty()) return fail("account needs a user name");
      script.checkAccount = true;
    } else if (keyword == "text") {
      std::string num, words;
      SplitWord(rest, num, words);
      unsigned error = 0;
      if (!ParseNumber(num, error)) return fail("text needs an error number");
      script.texts[error] = words;
    } else if (keyword == "trace") {
      if (rest.empty()) return fail("trace needs a file name");
      script.trace = rest;
    } else if (keyword == "state" || keyword == "pending" || keyword == "error" || keyword == "fail" ||
               keyword == "lost") {
      // Statements such as "entry" or "text" leave the block open, so steps after them still go to
      // the same block.
      if (!block) return fail(keyword + " outside an active or dial block");
      ScriptStep step;
      std::string fault;
      if (!ParseStep(keyword, rest, step, fault)) return fail(fault);
      block->steps.push_back(step);
    } else {
      return fail("unknown statement " + keyword);
    }
  }
  return true;
}

ScriptProvider::ScriptProvider(DialUpScript script, std::string tracePath)
    : script_(std::move(script)), tracePath_(std::move(tracePath)) {
  // The connections that are up when the run starts.
  for (const ActiveScript& a : script_.active) {
    Line line;
    line.entryName = a.entryName;
    // The pointer must go into script_, which lives as long as the provider. Handles start at 1,
    // which leaves 0 to mean that a dial gave no connection.
    line.script = a.line.steps.empty() ? &kConnectedForEver : &a.line;
    line.state = kStateConnected;
    lines_[nextHandle_++] = line;
  }
}

std::unique_ptr<ScriptProvider> ScriptProvider::Load(const std::string& path, std::string& whyNot) {
  if (path.empty()) {
    whyNot = "no Ras Script is set";
    return nullptr;
  }
  std::string text;
  if (!platform::ReadRegularFile(path, text, kMaxScriptSize)) {
    whyNot = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  DialUpScript script;
  std::string fault;
  if (!ParseDialUpScript(text, script, fault)) {
    whyNot = path + ", " + fault;
    return nullptr;
  }
  std::string trace;
  // A relative name follows the script's folder and not the working directory, so the trace lands
  // in the same place wherever the run is started.
  if (!script.trace.empty())
    trace = script.trace[0] == '/' ? script.trace : platform::DirectoryOf(path) + script.trace;
  return std::make_unique<ScriptProvider>(std::move(script), std::move(trace));
}

// The file is opened and closed for each line, and a failure is ignored, so tracing never alters
// what a call returns.
void ScriptProvider::Trace(const std::string& line) {
  if (tracePath_.empty()) return;
  int fd = platform::CreateOwnerOnly(tracePath_, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  std::string text = line + " at " + std::to_string(platform::GetTickCount()) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

unsigned ScriptProvider::EnumConnections(std::vector<Connection>& connections) {
  connections.clear();
  unsigned result = script_.enumConnectionsResult;
  std::string names;
  if (result == 0)
    for (const auto& [handle, line] : lines_)
      if (line.valid) {
        connections.push_back({line.entryName, handle});
        names += " \"" + line.entryName + "\"";
      }
  Trace("enum-connections " + std::to_string(result) + names);
  return result;
}

unsigned ScriptProvider::EnumEntries(std::vector<std::string>& entries) {
  unsigned result = script_.enumEntriesResult;
  entries.clear();
  if (result == 0) entries = script_.entries;
  Trace("enum-entries " + std::to_string(result));
  return result;
}

unsigned ScriptProvider::Dial(const DialParams& params, Handle& handle) {
  size_t index = dials_.size();
  dials_.push_back(params);
  const DialScript* dial = nullptr;
  // Each call uses up a block, even one that fails. With two blocks, calls 0 and 1 take their own
  // and call 2 takes block 1 again. Without blocks the dial succeeds and stays connected.
  if (!script_.dials.empty()) dial = &script_.dials[index < script_.dials.size() ? index : script_.dials.size() - 1];
  unsigned result = dial ? dial->result : 0;

  std::string entryName;
  for (const std::string& e : script_.entries)
    if (strcasecmp(e.c_str(), params.entryName.c_str()) == 0) {
      entryName = e;
      break;
    }
  // A result set by the script comes first; the missing entry is reported only when the dial would
  // have succeeded.
  if (result == 0 && entryName.empty()) result = kErrEntryNotFound;

  handle = 0;
  if (result == 0) {
    Line line;
    line.entryName = entryName;
    line.script = dial && !dial->line.steps.empty() ? &dial->line : &kConnectedForEver;
    // Wrong credentials do not fail the dial itself: the caller still gets a handle and learns of
    // the refusal from its status query.
    line.refuseAccount =
        script_.checkAccount && (params.userName != script_.user || params.password != script_.password);
    handle = nextHandle_++;
    lines_[handle] = line;
  }
  Trace("dial \"" + params.entryName + "\" number=\"" + params.phoneNumber + "\" user=\"" + params.userName +
        "\" domain=\"" + params.domain + "\" -> " + std::to_string(result) + " handle " + std::to_string(handle));
  return result;
}

unsigned ScriptProvider::GetConnectStatus(Handle handle, ConnectStatus& status) {
  auto it = lines_.find(handle);
  if (it == lines_.end() || !it->second.valid) return kErrInvalidHandle;
  Line& line = it->second;
  if (line.refuseAccount) {
    // The far end turns the credentials down: the dial has failed.
    status = {kStateAuthenticate, kErrAuthenticationFailed};
    return 0;
  }
  const std::vector<ScriptStep>& steps = line.script->steps;
  ScriptStep step;  // connected, when there are no steps
  if (!steps.empty()) {
    step = steps[line.step];
    // The answer was copied above, so moving on affects only the next query. With "pending x2"
    // then "state connected", queries 1 and 2 report pending, the second one moves to the next
    // step, and query 3 reports connected. The last step has no successor and repeats.
    if (++line.answered >= step.count && line.step + 1 < steps.size()) {
      ++line.step;
      line.answered = 0;
    }
  }
  switch (step.kind) {
    case ScriptStep::kState:
      // Remembered so that a later error or pending step reports the state the line had reached.
      line.state = static_cast<int>(step.value);
      status = {line.state, 0};
      return 0;
    case ScriptStep::kError:
      status = {line.state, step.value};
      return 0;
    case ScriptStep::kFail:
      // The status is left unwritten and the line stays valid, so the next query can succeed
      // again.
      return step.value;
    case ScriptStep::kLost:
      // Later queries stop at the validity check above, and the line drops out of the connection
      // list.
      line.valid = false;
      return kErrInvalidHandle;
  }
  return 0;
}

unsigned ScriptProvider::GetErrorString(unsigned error, std::string& text) {
  auto it = script_.texts.find(error);
  // A text from the script replaces the standard one for that number, even when it is empty.
  text = it != script_.texts.end() ? it->second : ErrorText(error);
  if (text.size() > 255) text.resize(255);
  return 0;
}

unsigned ScriptProvider::HangUp(Handle handle) {
  // Recorded before the handle is checked, so tests also see hang-ups of handles that are unknown
  // or already closed.
  hangUps_.push_back(handle);
  auto it = lines_.find(handle);
  bool known = it != lines_.end() && it->second.valid;
  Trace("hangup " + std::to_string(handle) + (known ? "" : " (not valid)"));
  if (!known) return kErrInvalidHandle;
  // The entry stays in the table, marked invalid, so a second hang-up gets the invalid-handle
  // error.
  it->second.valid = false;
  return 0;
}

}  // namespace ras

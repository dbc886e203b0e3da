/*
 * Serves dial-up calls by running nmcli as child processes and reading their output and exit
 * codes. The enumerations and a dial's settings change wait for their nmcli, while a dial, a
 * hang-up and the repeated list of active connections run in the background. There is no thread
 * here: that work moves on only when a call polls it, so a dial's outcome is learnt through
 * GetConnectStatus. Lists of active connections are numbered in the order they were asked for,
 * which keeps an older answer from overruling a newer one or a line that came up later.
 */
#include "session/nmcliprovider.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/tick.h"

namespace ras {

namespace {

// The fields are read by position, as f[0], f[1] and f[2], so their order here must match
// TakeActiveList and EnumConnections.
const std::vector<std::string> kActiveListArgs = {"-t", "-f", "NAME,UUID,STATE", "connection", "show", "--active"};
const std::vector<std::string> kProfileListArgs = {"-t", "-f", "NAME,UUID,TYPE", "connection", "show"};

// Profile types whose dial takes a number, a user name and a password, and
// the setting that holds them.
struct DialSetting {
  const char* type;
  bool hasNumber;
};
// The type is also the prefix of the setting, giving for example gsm.number and gsm.username. A
// pppoe profile has no number, so a configured phone number is left out of its dial.
constexpr DialSetting kDialSettings[] = {{"gsm", true}, {"cdma", true}, {"pppoe", false}};

// Null means the profile takes no dial settings: Dial then skips both the modify step and the
// password file.
const DialSetting* DialSettingOf(const std::string& type) {
  for (const DialSetting& d : kDialSettings)
    if (type == d.type) return &d;
  return nullptr;
}

// Empty lines and one trailing carriage return are dropped, and a last line without a newline is
// kept: "a\r\n\nb" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool Contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// Clearing the path makes a second call harmless, which lets several clean-up paths call this for
// the same line.
void RemoveFile(std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

}  // namespace

// Undoes the escaping of terse output: a backslash takes the next character literally, so
// `Home\:1:ab:activated` gives "Home:1", "ab" and "activated". Empty fields are kept to hold the
// positions, and an empty line gives one empty field.
std::vector<std::string> SplitTerseLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A line starting with "Error: " wins even after other lines; without one, the first non-empty
// line is used. "Trying\nError: no carrier" gives "no carrier", and empty output gives an empty
// text.
std::string NmcliMessage(const std::string& output) {
  std::string first;
  for (const std::string& line : Lines(output)) {
    if (line.rfind("Error: ", 0) == 0) {
      first = line.substr(7);
      break;
    }
    if (first.empty()) first = line;
  }
  if (first.size() > 255) first.resize(255);
  return first;
}

// The exit code decides first; the wording counts only for codes not listed here. The order of the
// text tests matters too: a message with both "password" and "timeout" is an authentication
// failure.
unsigned DialErrorOf(int exitCode, const std::string& output) {
  switch (exitCode) {
    case 0:
      return 0;
    case -1:  // killed at our bound
    case 3:   // nmcli's own wait ran out
      return kErrNoAnswer;
    case 2:
      return kErrInvalidParameter;
    case 8:
      return kErrServiceUnavailable;
    case 10:
      return kErrEntryNotFound;
    default:
      break;
  }
  std::string text = NmcliMessage(output);
  // The words searched for below must be lower case. Taking unsigned char keeps bytes above 127
  // from reaching tolower as negative values, which is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Contains(text, "busy")) return kErrLineBusy;
  if (Contains(text, "dial tone")) return kErrNoDialTone;
  if (Contains(text, "carrier")) return kErrNoCarrier;
  if (Contains(text, "secret") || Contains(text, "password") || Contains(text, "authenticat"))
    return kErrAuthenticationFailed;
  if (Contains(text, "no answer") || Contains(text, "timed out") || Contains(text, "timeout")) return kErrNoAnswer;
  return kErrDeviceError;
}

NmcliProvider::NmcliProvider(std::string program, NmcliTiming timing) : program_(std::move(program)), timing_(timing) {}

NmcliProvider::~NmcliProvider() {
  // Hang-ups are let finish, so that a line this run dropped is down when
  // the program ends; anything else still running is only ended.
  for (Job& job : jobs_) {
    if (job.waitAtExit && job.child->Running()) {
      // Only the rest of the bound is waited for: with a bound of 10000 ms and 3000 ms spent, at
      // most 7000. The comparison keeps the unsigned subtraction from wrapping once the bound has
      // passed.
      uint32_t spent = platform::MonotonicTick() - job.started;
      job.child->Wait(spent < job.boundMs ? job.boundMs - spent : 0);
    }
    job.child->Kill();
    RemoveFile(job.removeWhenDone);
  }
  for (auto& [handle, line] : lines_) {
    if (line.up) line.up->Kill();
    RemoveFile(line.passwordFile);
  }
  if (query_) query_->Kill();
}

// For queries that have already failed: an exit code of 0 would also come out as
// kErrProviderFailed.
unsigned NmcliProvider::QueryErrorOf(const platform::ChildProcess& child) {
  if (child.Killed()) return kErrTimeout;
  if (child.ExitCode() == 8) return kErrServiceUnavailable;
  return kErrProviderFailed;
}

// Blocks the caller for up to queryBoundMs. The output is filled in even when the command fails.
unsigned NmcliProvider::RunQuery(const std::vector<std::string>& args, std::string& output) {
  platform::ChildProcess child;
  if (child.Start(program_, args) != 0) return kErrServiceUnavailable;
  child.Wait(timing_.queryBoundMs);
  output = child.Output();
  if (!child.Killed() && child.ExitCode() == 0) return 0;
  return QueryErrorOf(child);
}

// Replaces the whole list unless a newer answer is already in. If background query 4 is still
// running when EnumConnections asks for and takes list 5, the late answer 4 is dropped here.
void NmcliProvider::TakeActiveList(const std::string& output, uint64_t number) {
  if (number <= activeNumber_) return;
  active_.clear();
  for (const std::string& line : Lines(output)) {
    std::vector<std::string> f = SplitTerseLine(line);
    if (f.size() >= 3) active_[f[1]] = f[2];
  }
  activeNumber_ = number;
  activeError_ = 0;
}

// Never waits, and keeps at most one background query running. The interval counts from the start
// of the previous query, so one that outlasted it is followed by the next in the same call.
void NmcliProvider::PollActiveList() {
  if (query_) {
    bool ended = query_->Poll();
    if (!ended && platform::MonotonicTick() - queryStartedReal_ >= timing_.queryBoundMs) {
      query_->Kill();
      ended = true;
    }
    if (!ended) return;
    if (!query_->Killed() && query_->ExitCode() == 0) {
      TakeActiveList(query_->Output(), queryNumber_);
    } else if (queryNumber_ > activeNumber_) {
      // The old list stays in active_, but GetConnectStatus looks at activeError_ before using it.
      // A successful newer list clears the error.
      activeNumber_ = queryNumber_;
      activeError_ = QueryErrorOf(*query_);
    }
    query_.reset();
  }
  uint32_t now = platform::GetTickCount();
  if (queriesStarted_ != 0 && now - queryStartedTick_ < timing_.pollIntervalMs) return;
  queryNumber_ = ++queriesStarted_;
  queryStartedTick_ = now;
  queryStartedReal_ = platform::MonotonicTick();
  query_ = std::make_unique<platform::ChildProcess>();
  if (query_->Start(program_, kActiveListArgs) != 0) {
    query_.reset();
    activeNumber_ = queryNumber_;
    activeError_ = kErrServiceUnavailable;
  }
}

// Collects finished jobs and kills those past their bound. A job's password file goes only after
// its process has ended, since nmcli may still need to read it.
void NmcliProvider::PollJobs() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    bool ended = it->child->Poll();
    if (!ended && platform::MonotonicTick() - it->started >= it->boundMs) {
      it->child->Kill();
      ended = true;
    }
    if (ended) {
      RemoveFile(it->removeWhenDone);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Expects a dial process that has ended or been killed. Its output must be read before the reset
// below, which destroys what `up` refers to.
void NmcliProvider::FinishDial(Line& line) {
  platform::ChildProcess& up = *line.up;
  unsigned error = DialErrorOf(up.Killed() ? -1 : up.ExitCode(), up.Output());
  if (error == 0) {
    line.state = kStateConnected;
    // Only a list asked for after the dial ended can tell the line has gone.
    line.judgeFrom = queriesStarted_ + 1;
  } else {
    // The error stays with the line, so each status call repeats it until the handle is hung up.
    // The copy outside the line serves GetErrorString, which gets only a code and no handle.
    line.dialError = error;
    line.dialMessage = NmcliMessage(up.Output());
    lastDialError_ = error;
    lastDialMessage_ = line.dialMessage;
  }
  line.up.reset();
  RemoveFile(line.passwordFile);
}

// Ignores case, and the first match wins. The pointer is good only until EnumEntries refills
// profiles_.
const NmcliProvider::Profile* NmcliProvider::FindProfile(const std::string& name) const {
  for (const Profile& p : profiles_)
    if (strcasecmp(p.name.c_str(), name.c_str()) == 0) return &p;
  return nullptr;
}

// Writes one line in the form nmcli's passwd-file option reads, such as "gsm.password:" and the
// password. An empty result means failure; a short write counts as one and removes the file.
std::string NmcliProvider::WritePasswordFile(const std::string& property, const std::string& password) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  std::string dir = runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) ? runtime : "/tmp";
  std::string path = dir + "/skylark-dial-XXXXXX";
  // mkstemp makes the file owner-only and new: nothing in its place is
  // followed or reused.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  std::string text = property + ":" + password + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

unsigned NmcliProvider::EnumConnections(std::vector<Connection>& connections) {
  PollJobs();
  connections.clear();
  // Numbered before it runs, so that a background query started earlier cannot replace its answer.
  uint64_t number = ++queriesStarted_;
  std::string output;
  if (unsigned err = RunQuery(kActiveListArgs, output)) return err;
  TakeActiveList(output, number);
  for (const std::string& text : Lines(output)) {
    std::vector<std::string> f = SplitTerseLine(text);
    if (f.size() < 3) continue;
    Handle handle = 0;
    // A connection that already has a valid line keeps its handle, including one dialled here.
    // Zero means none was found, and CDialUp also reads it as no connection.
    for (auto& [h, line] : lines_)
      if (line.valid && line.uuid == f[1]) handle = h;
    if (handle == 0) {
      handle = nextHandle_++;
      Line& line = lines_[handle];
      line.entryName = f[0];
      line.uuid = f[1];
      line.state = f[2] == "activated" ? kStateConnected : kStateConnectDevice;
      // This list has already been used for the state above; only a later one may change it or
      // declare the line gone.
      line.judgeFrom = queriesStarted_ + 1;
    }
    connections.push_back({f[0], handle});
  }
  return 0;
}

// Also refreshes profiles_, where Dial looks up names. When the query fails, profiles_ keeps its
// old content although `entries` is empty.
unsigned NmcliProvider::EnumEntries(std::vector<std::string>& entries) {
  PollJobs();
  entries.clear();
  std::string output;
  if (unsigned err = RunQuery(kProfileListArgs, output)) return err;
  profiles_.clear();
  for (const std::string& text : Lines(output)) {
    std::vector<std::string> f = SplitTerseLine(text);
    if (f.size() < 3) continue;
    profiles_.push_back({f[0], f[1], f[2]});
    entries.push_back(f[0]);
  }
  return 0;
}

// A return of 0 means only that nmcli was started; success or failure of the dial shows up in
// GetConnectStatus. On failure the handle is 0.
unsigned NmcliProvider::Dial(const DialParams& params, Handle& handle) {
  PollJobs();
  handle = 0;
  if (!FindProfile(params.entryName)) {
    std::vector<std::string> names;
    if (unsigned err = EnumEntries(names)) return err;
  }
  const Profile* found = FindProfile(params.entryName);
  if (!found) return kErrEntryNotFound;
  const Profile profile = *found;

  // A hang-up of this profile still under way would take the new dial
  // down with it: let it finish first.
  for (Job& job : jobs_)
    if (job.waitAtExit && job.uuid == profile.uuid && job.child->Running()) {
      uint32_t spent = platform::MonotonicTick() - job.started;
      job.child->Wait(spent < job.boundMs ? job.boundMs - spent : 0);
    }
  PollJobs();

  const DialSetting* setting = DialSettingOf(profile.type);
  if (setting) {
    // With --temporary the change is not written to the stored profile.
    std::vector<std::string> args = {"connection", "modify", "--temporary", "uuid", profile.uuid};
    if (setting->hasNumber && !params.phoneNumber.empty()) {
      args.push_back(std::string(setting->type) + ".number");
      args.push_back(params.phoneNumber);
    }
    if (!params.userName.empty()) {
      args.push_back(std::string(setting->type) + ".username");
      args.push_back(params.userName);
    }
    std::string output;
    // Five words are the fixed part of the command, so a longer list means there is a number or
    // user name to set; otherwise nothing is run.
    if (args.size() > 5)
      if (unsigned err = RunQuery(args, output)) return err;
  }

  Line line;
  line.entryName = profile.name;
  line.uuid = profile.uuid;
  std::vector<std::string> args = {"--wait", std::to_string(timing_.dialWaitSeconds), "connection", "up", "uuid",
                                   profile.uuid};
  // Passing the password as an argument would show it in the process list.
  if (setting && !params.password.empty()) {
    line.passwordFile = WritePasswordFile(std::string(setting->type) + ".password", params.password);
    if (line.passwordFile.empty()) return kErrProviderFailed;
    args.push_back("passwd-file");
    args.push_back(line.passwordFile);
  }
  line.up = std::make_unique<platform::ChildProcess>();
  if (line.up->Start(program_, args) != 0) {
    // The line is not in lines_ yet, so the destructor would not find this file.
    RemoveFile(line.passwordFile);
    return kErrServiceUnavailable;
  }
  line.upStarted = platform::MonotonicTick();
  handle = nextHandle_++;
  lines_[handle] = std::move(line);
  return 0;
}

// A failed dial is reported through status.error with a return of 0; a non-zero return means the
// handle or the list query failed.
unsigned NmcliProvider::GetConnectStatus(Handle handle, ConnectStatus& status) {
  PollJobs();
  auto it = lines_.find(handle);
  if (it == lines_.end() || !it->second.valid) return kErrInvalidHandle;
  Line& line = it->second;
  // Runs before the dial is polled, so a query started in this very call counts as older than the
  // dial's end.
  PollActiveList();
  if (line.up) {
    bool ended = line.up->Poll();
    if (!ended && platform::MonotonicTick() - line.upStarted >= timing_.dialBoundMs) {
      line.up->Kill();
      ended = true;
    }
    if (ended) FinishDial(line);
  }
  if (line.dialError) {
    status = {line.state, line.dialError};
    return 0;
  }
  if (activeError_) return activeError_;
  auto found = active_.find(line.uuid);
  std::string state = found == active_.end() ? "" : found->second;
  if (line.up) {
    // The dial goes on: the connection may not be listed yet.
    if (state == "activated") line.state = kStateConnected;
    else if (state == "activating") line.state = kStateConnectDevice;
    // CDialUp::Watch passes no event on for kErrPending. A listed connection in some other state
    // repeats the last known state without an error.
    status = {line.state, state.empty() ? static_cast<unsigned>(kErrPending) : 0u};
    return 0;
  }
  if (activeNumber_ < line.judgeFrom) {
    // No list asked for since the dial ended: the line is as it was then.
    status = {line.state, 0};
    return 0;
  }
  if (state == "activated" || state == "activating") {
    line.state = state == "activated" ? kStateConnected : kStateConnectDevice;
    status = {line.state, 0};
    return 0;
  }
  // Not listed, or on its way down: the connection has gone.
  line.valid = false;
  // The invalid line stays in lines_, so later calls with this handle fail the same way; if the
  // connection returns, EnumConnections gives it a new handle.
  return kErrInvalidHandle;
}

// nmcli's own words are used only when the code matches the last failed dial; other codes get the
// general text.
unsigned NmcliProvider::GetErrorString(unsigned error, std::string& text) {
  text = error == lastDialError_ && !lastDialMessage_.empty() ? lastDialMessage_ : ErrorText(error);
  if (text.size() > 255) text.resize(255);
  return 0;
}

// The handle becomes invalid at once, even if nmcli cannot be started, and the disconnection
// itself runs on as a job.
unsigned NmcliProvider::HangUp(Handle handle) {
  PollJobs();
  auto it = lines_.find(handle);
  if (it == lines_.end() || !it->second.valid) return kErrInvalidHandle;
  Line& line = it->second;
  line.valid = false;
  if (line.up) {
    // The dial's own nmcli ends once the connection is taken down; until
    // then it keeps the password file.
    jobs_.push_back({std::move(line.up), line.upStarted, timing_.dialBoundMs, false, line.uuid, line.passwordFile});
    // The job now owns the file; without this the next line would delete it under the running
    // dial.
    line.passwordFile.clear();
  }
  RemoveFile(line.passwordFile);
  Job down;
  down.child = std::make_unique<platform::ChildProcess>();
  if (down.child->Start(program_, {"connection", "down", "uuid", line.uuid}) != 0) return kErrServiceUnavailable;
  down.started = platform::MonotonicTick();
  down.boundMs = timing_.hangUpBoundMs;
  // Makes the destructor, and a new dial of the same profile, wait for this job.
  down.waitAtExit = true;
  down.uuid = line.uuid;
  jobs_.push_back(std::move(down));
  return 0;
}

}  // namespace ras

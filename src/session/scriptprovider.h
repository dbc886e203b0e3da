// A dial-up provider that plays a script instead of dialling: the phonebook,
// the connections already up, and for each dial its result and the states
// and errors its status queries report, one per query. It lets a whole
// session be run against a busy line, a refused password or a line that
// drops, from a test or from a shell, with no modem. `Ras Script` names the
// file.
//
// The script, one statement a line; blank lines and lines starting with '#'
// are skipped; numbers are decimal or 0x hex:
//
//   entry NAME              a phonebook entry (the rest of the line)
//   active NAME             a connection already up, by entry name; the
//                           steps that follow are its status queries
//   dial [RESULT]           the next dial: RESULT (default 0) is what the
//                           dial call returns; the steps that follow are its
//                           status queries. The last dial block serves every
//                           dial after it.
//   enum-connections N      result of listing the connections (default 0)
//   enum-entries N          result of listing the phonebook (default 0)
//   account USER PASSWORD   the only credentials the far end takes: a dial
//                           with others fails at its first query with 691
//   text N TEXT             the text of error N
//   trace FILE              appends a line for each listing, dial and
//                           hang-up to FILE (relative to the script's folder),
//                           with the clock's tick count
//
// Steps, each optionally followed by "xCOUNT" (answer that many queries):
//
//   state S     the query succeeds with state S: a number, or connected,
//               disconnected, authenticate, project, linkspeed, connecting
//   pending     the dial is still under way (error 600)
//   error E     the query succeeds and reports error E (a failed dial)
//   fail R      the query itself fails with R
//   lost        the connection has gone: this and every later query fail
//               with 6
//
// The last step of a block repeats for ever; a block without steps is
// connected for ever. A hang-up makes the handle invalid (6), as the real
// service does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/rasprovider.h"

namespace ras {

struct ScriptStep {
  enum Kind { kState, kError, kFail, kLost } kind = kState;
  unsigned value = kStateConnected;  // the state, error or failure
  unsigned count = 1;
};

struct LineScript {
  std::vector<ScriptStep> steps;
};

struct DialScript {
  unsigned result = 0;
  LineScript line;
};

struct ActiveScript {
  std::string entryName;
  LineScript line;
};

struct DialUpScript {
  std::vector<std::string> entries;
  std::vector<ActiveScript> active;
  std::vector<DialScript> dials;
  unsigned enumConnectionsResult = 0;
  unsigned enumEntriesResult = 0;
  bool checkAccount = false;
  std::string user;
  std::string password;
  std::map<unsigned, std::string> texts;
  std::string trace;  // as written in the script
};

// Reads a script's text. False with the line number and the fault in
// whyNot at the first line that makes no sense.
bool ParseDialUpScript(const std::string& text, DialUpScript& script, std::string& whyNot);

class ScriptProvider : public Provider {
 public:
  // tracePath: where the trace goes (empty: none).
  ScriptProvider(DialUpScript script, std::string tracePath);
  // The script at path; null with the reason when it cannot be read or
  // parsed.
  static std::unique_ptr<ScriptProvider> Load(const std::string& path, std::string& whyNot);

  unsigned EnumConnections(std::vector<Connection>& connections) override;
  unsigned EnumEntries(std::vector<std::string>& entries) override;
  unsigned Dial(const DialParams& params, Handle& handle) override;
  unsigned GetConnectStatus(Handle handle, ConnectStatus& status) override;
  unsigned GetErrorString(unsigned error, std::string& text) override;
  unsigned HangUp(Handle handle) override;

  // What was asked of it, for tests in the same process.
  const std::vector<DialParams>& Dials() const { return dials_; }
  const std::vector<Handle>& HangUps() const { return hangUps_; }

 private:
  struct Line {
    std::string entryName;
    const LineScript* script = nullptr;
    size_t step = 0;
    unsigned answered = 0;  // queries answered by the current step
    bool valid = true;
    bool refuseAccount = false;
    int state = kStateConnectDevice;
  };

  void Trace(const std::string& line);

  DialUpScript script_;
  std::string tracePath_;
  std::map<Handle, Line> lines_;
  Handle nextHandle_ = 1;
  std::vector<DialParams> dials_;
  std::vector<Handle> hangUps_;
};

}  // namespace ras

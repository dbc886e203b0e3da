// The dial-up provider on NetworkManager, driven through its command-line
// tool nmcli. Connection profiles are the phonebook, active connections the
// connections that are up; a dial is `nmcli connection up` started without
// waiting; a connection's state is polled from the list of active
// connections; a hang-up is `nmcli connection down`.
//
// Every nmcli call is bounded: the listings wait at most a few seconds and
// an nmcli that does not answer in time is killed and counts as a failure;
// the state of a line is asked for in the background, at most once a second,
// and the last answer is reported in between, so the session's loop never
// waits on it; a dial that has not finished within its bound is a dial that
// got no answer. A hang-up runs in the background too; only when the
// provider goes away (the end of the session) is it waited for, within its
// bound, so that the line is really down before the program ends.
//
// Dial parameters: the entry name is matched against the profiles ignoring
// case. A phone number or user name given in the settings is put into the
// profile for this activation only (`connection modify --temporary`, never
// saved); the password goes to nmcli in a file readable by this user only
// (`passwd-file`), never on a command line, and the file is removed when
// the dial has ended. This applies to mobile (gsm, cdma) and PPPoE profiles;
// other profiles are dialled as they are. There is no domain logon, so the
// domain is not used.
//
// nmcli's failures, as the error numbers of rasprovider.h:
//
//   dial (`connection up` ended)      status query, listings
//   exit 3 (its own wait)   678       killed at the bound    1460
//   killed at the bound     678       exit 8 (no manager)     711
//   exit 8                  711       other exits              31
//   exit 10                 623
//   exit 2                   87
//   other, by its message:  busy 676, no dial tone 680, no carrier 679,
//                           secrets, password or authentication 691,
//                           no answer or timeout 678, anything else 651
//
// The text of a dial's error is nmcli's own message for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"
#include "session/rasprovider.h"

namespace ras {

// The fields of one line of nmcli's terse output (-t): separated by ':',
// with ':' and '\' inside a field escaped by '\'.
std::vector<std::string> SplitTerseLine(std::string_view line);

// The error number of a dial that ended: nmcli's exit code (-1 when it was
// killed at its bound) and what it printed.
unsigned DialErrorOf(int exitCode, const std::string& output);

// nmcli's message for a failure: its "Error: " line without that word, else
// its first line that is not empty, at most 255 characters.
std::string NmcliMessage(const std::string& output);

// Bounds in real milliseconds, the poll interval on the program's clock.
struct NmcliTiming {
  uint32_t queryBoundMs = 10000;
  unsigned dialWaitSeconds = 90;  // nmcli's own --wait for the dial
  uint32_t dialBoundMs = 105000;  // ours, beyond it
  uint32_t hangUpBoundMs = 30000;
  uint32_t pollIntervalMs = 1000;
};

class NmcliProvider : public Provider {
 public:
  // program: nmcli's path (platform::FindProgram).
  explicit NmcliProvider(std::string program, NmcliTiming timing = NmcliTiming());
  ~NmcliProvider() override;
  NmcliProvider(const NmcliProvider&) = delete;
  NmcliProvider& operator=(const NmcliProvider&) = delete;

  unsigned EnumConnections(std::vector<Connection>& connections) override;
  unsigned EnumEntries(std::vector<std::string>& entries) override;
  unsigned Dial(const DialParams& params, Handle& handle) override;
  unsigned GetConnectStatus(Handle handle, ConnectStatus& status) override;
  unsigned GetErrorString(unsigned error, std::string& text) override;
  unsigned HangUp(Handle handle) override;

 private:
  struct Profile {
    std::string name;
    std::string uuid;
    std::string type;
  };
  // A child running in the background, collected when it ends.
  struct Job {
    std::unique_ptr<platform::ChildProcess> child;
    uint32_t started = 0;  // real ms
    uint32_t boundMs = 0;
    bool waitAtExit = false;  // a hang-up: let it finish before the program ends
    std::string uuid;
    std::string removeWhenDone;  // a password file
  };
  struct Line {
    std::string entryName;
    std::string uuid;
    bool valid = true;
    // Our dial while it runs.
    std::unique_ptr<platform::ChildProcess> up;
    uint32_t upStarted = 0;
    std::string passwordFile;
    unsigned dialError = 0;
    std::string dialMessage;
    int state = kStateConnectDevice;
    // Only a list of active connections asked for from this number on can
    // tell that the line has gone.
    uint64_t judgeFrom = 0;
  };

  // Runs nmcli with args and waits for it within the query bound. Returns 0
  // with its output, or the error number of its failure.
  unsigned RunQuery(const std::vector<std::string>& args, std::string& output);
  static unsigned QueryErrorOf(const platform::ChildProcess& child);
  // Takes a list of active connections (NAME:UUID:STATE lines) as the
  // newest, unless a newer one is already there.
  void TakeActiveList(const std::string& output, uint64_t number);
  // The background query of the active connections: collects it when it
  // has ended, starts the next when one is due.
  void PollActiveList();
  void PollJobs();
  void FinishDial(Line& line);
  const Profile* FindProfile(const std::string& name) const;
  std::string WritePasswordFile(const std::string& property, const std::string& password);

  std::string program_;
  NmcliTiming timing_;
  std::vector<Profile> profiles_;
  std::map<Handle, Line> lines_;
  Handle nextHandle_ = 1;

  // The newest list of active connections: UUID -> state word.
  std::map<std::string, std::string> active_;
  uint64_t activeNumber_ = 0;  // the number of the query that gave it; 0: none yet
  unsigned activeError_ = 0;   // the failure of the newest query, 0 when it worked
  uint64_t queriesStarted_ = 0;
  std::unique_ptr<platform::ChildProcess> query_;
  uint64_t queryNumber_ = 0;
  uint32_t queryStartedReal_ = 0;
  uint32_t queryStartedTick_ = 0;

  std::vector<Job> jobs_;
  unsigned lastDialError_ = 0;
  std::string lastDialMessage_;
};

}  // namespace ras

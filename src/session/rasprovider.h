// The dial-up provider: the six operations of the platform's remote access
// service that the dial-up logic uses, and nothing more. A provider lists
// the connections that are up and the phonebook of entries that can be
// dialled, starts a dial without waiting for it, reports a connection's
// state when asked, gives the text of an error number and drops a
// connection. Results are the service's numbers: 0 for success, else an
// error number (the table below); a dial's progress is learned only by
// asking for its state.
//
// Two providers: NetworkManager through its command-line tool (the real
// one, nmcliprovider.h), and a scripted one that plays states and errors
// from a file, for tests and for trying a configuration without a modem
// (scriptprovider.h). `Ras Provider` chooses: NMCLI (the default) or
// SCRIPT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ras {

// A connection handle; 0 is none.
using Handle = uintptr_t;

// Connection states the dial-up logic reacts to.
enum : int {
  kStateConnectDevice = 2,  // the line is being brought up
  kStateAuthenticate = 5,
  kStateAuthProject = 10,   // registering on the remote network
  kStateAuthLinkSpeed = 11,
  kStateConnected = 0x2000,
  kStateDisconnected = 0x2001,
};

// Error numbers. The dial-up logic relies on 6, 600 and 601; the others are
// what the providers report for the failures they can tell apart.
enum : unsigned {
  kErrInvalidHandle = 6,        // the connection is no longer known
  kErrProviderFailed = 31,      // the provider failed in a way of its own
  kErrInvalidParameter = 87,
  kErrModuleNotFound = 126,     // no provider
  kErrPending = 600,            // the dial is still under way
  kErrInvalidPortHandle = 601,  // the dial is still being set up
  kErrEntryNotFound = 623,
  kErrDeviceError = 651,        // the line or device failed for another reason
  kErrLineBusy = 676,
  kErrNoAnswer = 678,
  kErrNoCarrier = 679,
  kErrNoDialTone = 680,
  kErrAuthenticationFailed = 691,
  kErrServiceUnavailable = 711,  // the network service is not running
  kErrTimeout = 1460,            // the provider did not answer in time
};

struct Connection {
  std::string entryName;
  Handle handle = 0;
};

struct DialParams {
  std::string entryName;
  std::string phoneNumber;  // empty: the entry's own number
  std::string callbackNumber;
  std::string userName;
  std::string password;  // plain
  std::string domain;
};

struct ConnectStatus {
  int state = 0;
  unsigned error = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The connections that are up, with their entry names and handles.
  virtual unsigned EnumConnections(std::vector<Connection>& connections) = 0;
  // The names of the phonebook entries.
  virtual unsigned EnumEntries(std::vector<std::string>& entries) = 0;
  // Starts dialling and returns at once with the new connection's handle;
  // the dial goes on by itself. The entry name is matched ignoring case.
  virtual unsigned Dial(const DialParams& params, Handle& handle) = 0;
  // The connection's current state, and the error that ended its dial if
  // one did. Fails (kErrInvalidHandle) once the handle is no longer valid:
  // after a hang-up, or when the connection has gone.
  virtual unsigned GetConnectStatus(Handle handle, ConnectStatus& status) = 0;
  // The text of an error number, at most 255 characters.
  virtual unsigned GetErrorString(unsigned error, std::string& text) = 0;
  // Drops the connection, or stops the dial; the handle is invalid at once.
  virtual unsigned HangUp(Handle handle) = 0;
};

// A plain text for each error number above; "Dial-up error N" for others.
std::string ErrorText(unsigned error);

// The provider `Ras Provider` of the service names, or null with the reason
// in whyNot: an unknown name, no nmcli on PATH, a script that cannot be
// read.
std::unique_ptr<Provider> MakeProvider(std::string& whyNot);

}  // namespace ras

/*
 * Maps error numbers to fixed English texts and builds the dial-up provider that the settings
 * select. The two functions share no state: the first depends on its argument alone, the second
 * reads the settings afresh on each call and hands ownership of the new provider to its caller.
 */
#include "session/rasprovider.h"

#include <strings.h>

#include "app/Internet.h"
#include "platform/spawn.h"
#include "session/nmcliprovider.h"
#include "session/scriptprovider.h"

namespace ras {

std::string ErrorText(unsigned error) {
  switch (error) {
    case kErrInvalidHandle:
      return "The connection handle is not valid";
    case kErrProviderFailed:
      return "The network service reported a failure";
    case kErrInvalidParameter:
      return "A dial parameter is not valid";
    case kErrModuleNotFound:
      return "There is no dial-up provider";
    case kErrPending:
      return "The operation is still under way";
    case kErrInvalidPortHandle:
      return "The port handle is not valid";
    case kErrEntryNotFound:
      return "The phonebook entry was not found";
    case kErrDeviceError:
      return "The modem or line reported an error";
    case kErrLineBusy:
      return "The line is busy";
    case kErrNoAnswer:
      return "There is no answer";
    case kErrNoCarrier:
      return "No carrier was detected";
    case kErrNoDialTone:
      return "There is no dial tone";
    case kErrAuthenticationFailed:
      return "The user name or password was not accepted";
    case kErrServiceUnavailable:
      return "The network service is not running";
    case kErrTimeout:
      return "The network service did not answer in time";
    default:
      // A number without a case keeps its value in the text: 602 gives "Dial-up error 602".
      return "Dial-up error " + std::to_string(error);
  }
}

// A null result is the failure signal; on success with nmcli, whyNot is left as the caller passed
// it, so test the pointer and not the text.
std::unique_ptr<Provider> MakeProvider(std::string& whyNot) {
  CInternetApp& app = App();
  std::string kind = app.GetServiceString("Ras Provider", "NMCLI");
  if (strcasecmp(kind.c_str(), "NMCLI") == 0) {
    std::string nmcli = platform::FindProgram("nmcli");
    if (nmcli.empty()) {
      whyNot = "nmcli is not on PATH";
      return nullptr;
    }
    return std::make_unique<NmcliProvider>(nmcli);
  }
  // The kind is compared ignoring case, so "script" also matches; the loader receives whyNot to
  // fill in itself.
  if (strcasecmp(kind.c_str(), "SCRIPT") == 0) return ScriptProvider::Load(app.GetServiceString("Ras Script", ""), whyNot);
  whyNot = "unknown Ras Provider " + kind;
  return nullptr;
}

}  // namespace ras

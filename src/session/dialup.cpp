#include "session/dialup.h"

#include <strings.h>

#include <cstdarg>
#include <new>
#include <vector>

#include "app/Internet.h"
#include "app/password.h"
#include "platform/tick.h"
#include "resources/msgids.h"

using namespace msgid;

CDialUp::CDialUp(Host& host, ProviderFactory factory) : host_(host), factory_(std::move(factory)) {}

CDialUp::~CDialUp() = default;

void CDialUp::Fail(unsigned messageId, ...) {
  va_list args, again;
  va_start(args, messageId);
  va_copy(again, args);
  App().LogV(__FILE__, __LINE__, kLogError, 0, messageId, args);
  std::string text = App().MessageTextV(messageId, again);
  va_end(again);
  va_end(args);
  host_.DialUpFailed(text);
}

bool CDialUp::EndRun(unsigned messageId, long value) {
  Fail(messageId, value);
  host_.EndDialog(0);
  return false;
}

bool CDialUp::StartDialUp() {
  CInternetApp& app = App();
  if (!app.GetServiceBool("Ras Dial", false)) {
    OnDialEvent(kConnected, 0);
    return true;
  }
  if (!provider_) {
    std::string whyNot;
    provider_ = factory_(whyNot);
    if (!provider_) {
      // As a dial-up library that is missing: the connection list cannot
      // be read. The reason is worth a line of its own.
      SK_LOGTEXT(kLogError, 0, "No dial-up provider: %s", whyNot.c_str());
      return EndRun(kMsgRasEnumConnectionsFailed, static_cast<long>(ras::kErrModuleNotFound));
    }
  }

  std::vector<ras::Connection> connections;
  std::vector<std::string> entries;
  try {
    if (unsigned r = provider_->EnumConnections(connections))
      return EndRun(kMsgRasEnumConnectionsFailed, static_cast<long>(r));

    // Another program's connection to this very entry is used as it is.
    // Active connections are matched exactly; the phonebook below ignores
    // case, so a name in other capitals dials even when the entry is up.
    entryName_ = app.GetServiceString("Ras Entry", "");
    for (const ras::Connection& c : connections)
      if (c.entryName == entryName_) {
        connection_ = c.handle;
        existingConnection_ = true;
        OnDialEvent(kConnected, 0);
        return true;
      }

    if (unsigned r = provider_->EnumEntries(entries)) return EndRun(kMsgRasEnumEntriesFailed, static_cast<long>(r));
  } catch (const std::bad_alloc&) {
    Fail(kMsgOutOfMemory);
    host_.EndDialog(0);
    return false;
  }
  bool known = false;
  for (const std::string& e : entries)
    if (strcasecmp(e.c_str(), entryName_.c_str()) == 0) known = true;
  if (!known) {
    Fail(kMsgUnknownRasEntry, entryName_.c_str());
    host_.EndDialog(0);
    return false;
  }

  host_.ShowStatusMessage(kStRasDialling);
  ras::DialParams params;
  params.entryName = entryName_;
  params.phoneNumber = app.GetServiceString("Ras Number", "");
  params.userName = app.GetServiceString("Ras Username", "");
  DecodeStoredPassword(app.GetServiceString("Ras Password", ""), params.password);
  params.domain = app.GetServiceString("Ras Domain", "");

  dialling_ = true;
  SK_LOG(kLogInfo, 0, kMsgRasDialling, entryName_.c_str());
  ras::Handle handle = 0;
  if (unsigned r = provider_->Dial(params, handle)) return EndRun(kMsgRasDialFailedNumber, static_cast<long>(r));
  connection_ = handle;
  lineInUse_ = true;
  hungUp_ = false;
  return true;
}

void CDialUp::OnDialEvent(int state, unsigned error) {
  if (error != 0) {
    std::string text;
    if (provider_) provider_->GetErrorString(error, text);
    SK_LOG(kLogError, 0, kMsgRasDialFailedText, text.c_str());
    if (dialling_ && redialsLeft_ == 0) dialling_ = false;
    lastFailureTick_ = platform::GetTickCount();
    if (!hungUp_) HangUp();
    return;
  }
  switch (state) {
    case ras::kStateAuthenticate:
      host_.ShowStatusMessage(kStAuthenticating);
      break;
    case ras::kStateAuthProject:
      host_.ShowStatusMessage(kStRegistering);
      break;
    case ras::kStateAuthLinkSpeed:
      host_.ShowStatusMessage(kStLinkSpeed);
      break;
    case kConnected:
      // Already running on this line: nothing more to start.
      if (!dialling_ && lineInUse_) return;
      host_.ShowStatusMessage(kStConnectedDots);
      // The host notes that the session started, for the one-time action.
      host_.StartClients();
      clientsStarted_ = true;
      dialling_ = false;
      if (connection_ != 0) lineInUse_ = true;
      break;
    case kDisconnected:
      connection_ = 0;
      if (redialsLeft_ > 0) {
        --redialsLeft_;
        SK_LOG(kLogInfo, 0, kMsgRetryingRasDial);
        StartDialUp();
      }
      break;
    default:
      break;
  }
}

void CDialUp::Watch() {
  if (connection_ != 0 && provider_) {
    ras::ConnectStatus status;
    unsigned r = provider_->GetConnectStatus(connection_, status);
    if (r != 0) {
      // While a dial is being set up its handle may not answer yet.
      if (!(r == ras::kErrInvalidPortHandle && dialling_)) {
        provider_->HangUp(connection_);
        connection_ = 0;
        if (!host_.CloseRequested()) {
          // An invalid handle is a line that has gone, or one already
          // hung up: nothing worth a line of its own.
          if (r != ras::kErrInvalidHandle) SK_LOG(kLogError, 0, kMsgRasStatusError, static_cast<int>(r));
        } else {
          hungUp_ = true;
        }
        if (redialsLeft_ > 0 && !host_.CloseRequested()) {
          --redialsLeft_;
          redialPending_ = true;
        } else {
          dialling_ = false;
        }
      }
    } else {
      if (status.error != ras::kErrPending) OnDialEvent(status.state, status.error);
      if (host_.CloseRequested() && !hungUp_) HangUpDecision();
    }
  }

  // A line that was in use and has no handle any more has gone; unless a
  // redial is on its way, the session closes.
  if (connection_ == 0 && lineInUse_ && !redialPending_) {
    if (!lineGoneSeen_) LineGone();
    host_.RequestClose();
    dialling_ = false;
  }
  if (redialPending_ && platform::GetTickCount() - lastFailureTick_ > kRedialDelayMs) {
    SK_LOG(kLogInfo, 0, kMsgRetryingRasDial);
    redialPending_ = false;
    StartDialUp();
  }
}

void CDialUp::LineGone() {
  lineGoneSeen_ = true;
  // An abort or the session's own end took the line down: nothing failed.
  if (host_.CloseRequested() || host_.ClosingStarted()) return;
  const char* why = clientsStarted_ ? "The dial-up line was lost before the session's work was done"
                                    : "No dial-up connection could be made";
  SK_LOGTEXT(kLogError, 0, "%s", why);
  host_.DialUpFailed(why);
}

void CDialUp::SessionStartedAction() {
  // The platform this was written for minimised its dial-up monitor window
  // here, found by the title "Connected to <Entry>". There is no such
  // window on a terminal, so there is nothing to do.
}

void CDialUp::HangUp() {
  if (provider_ && connection_ != 0) provider_->HangUp(connection_);
  hungUp_ = true;
}

void CDialUp::HangUpDecision() {
  if (connection_ == 0) return;
  // A line this program dialled is dropped unless told to keep it; one that
  // was already up is dropped only when asked to.
  bool hangUp = existingConnection_ ? App().Disconnect() && !App().NoDisconnect() : !App().NoDisconnect();
  if (hangUp)
    HangUp();
  else
    connection_ = 0;
}

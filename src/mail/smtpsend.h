// What the files of the SMTP sender share, and nothing outside them uses:
// the string-table numbers of its log lines and row texts, and its small
// file helpers. The sender is one class whose work is split by role:
//   smtpmail.cpp   the message records;
//   smtpclnt.cpp   settings, start and stop, one message after the other;
//   smtproute.cpp  route planning: gateway or mail exchangers, their
//                  candidates, the domain's own address, the fallback, and
//                  exchangers whose addresses mail is never sent to;
//   smtpdlg.cpp    the dialogue with a server, TLS and AUTH included;
//   smtpcopy.cpp   the local copies of mail to the user himself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/fileutil.h"

namespace smtpsend {

// Log texts of the string table.
inline constexpr unsigned kMsgOutOfMemory = 12130;
inline constexpr unsigned kMsgBadNameServer = 12160;
inline constexpr unsigned kMsgNoNameServer = 12161;
inline constexpr unsigned kMsgNoGateway = 12162;
inline constexpr unsigned kMsgCantOpenMessage = 12163;
inline constexpr unsigned kMsgBadRoute = 12164;
inline constexpr unsigned kMsgConnected = 12204;
inline constexpr unsigned kMsgConnecting = 12205;
inline constexpr unsigned kMsgCopying = 12206;
inline constexpr unsigned kMsgSending = 12223;
inline constexpr unsigned kMsgAccepted = 12225;
inline constexpr unsigned kMsgDelivered = 12230;
inline constexpr unsigned kMsgNoMxTryingDirect = 12236;
inline constexpr unsigned kMsgCallingQuit = 12238;
inline constexpr unsigned kMsgCantCreateSocket = 12302;
inline constexpr unsigned kMsgReceiveError = 12306;
inline constexpr unsigned kMsgSendError = 12307;
inline constexpr unsigned kMsgTryingAlternative = 12308;
inline constexpr unsigned kMsgCantConnect = 12309;
// Texts of the SMTP Tx row.
inline constexpr unsigned kStConnected = 12402;
inline constexpr unsigned kStNoGateway = 12406;
inline constexpr unsigned kStNoNameServer = 12407;
inline constexpr unsigned kStCantCreateSocket = 12410;
inline constexpr unsigned kStCantOpenMessage = 12411;
inline constexpr unsigned kStReadError = 12412;
inline constexpr unsigned kStSendError = 12413;
inline constexpr unsigned kStSigningOn = 12446;
inline constexpr unsigned kStMessageTo = 12449;
inline constexpr unsigned kStMessageAccepted = 12450;
inline constexpr unsigned kStConnectionFailed = 12451;
inline constexpr unsigned kStProgress = 12452;
inline constexpr unsigned kStSendingNothingYet = 12453;

// A message file for reading: a regular file (never a FIFO that would hold
// the session), never reached through a symbolic link.
inline int OpenMessageFile(const std::string& path) { return platform::OpenRegularFile(path, O_NOFOLLOW); }

inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The event log names a line's source; every line the sender writes names
// the sender, smtpclnt, whichever of its files holds the call (the readers
// of the log, people and scripts, look for the sender by that name). The
// line number is the one in that file.
inline constexpr const char* kLogSource = "smtpclnt.cpp";

}  // namespace smtpsend

// The sender's log calls, through kLogSource.
#define SMTP_LOG(level, wsErr, id, ...) \
  services_.log->Log(smtpsend::kLogSource, __LINE__, (level), (wsErr), (id), ##__VA_ARGS__)
#define SMTP_LOGTEXT(level, wsErr, fmt, ...) \
  services_.log->LogText(smtpsend::kLogSource, __LINE__, (level), (wsErr), (fmt), ##__VA_ARGS__)

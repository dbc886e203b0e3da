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
#include "resources/msgids.h"

namespace smtpsend {

// The string-table numbers, by the names of their texts.
using namespace msgid;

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

#include "net/socketlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// -1 means no log is open.
int gSocketLogFd = -1;

// Appends the dump lines of bytes to out, 16 to a line.
void AppendDump(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  // A row takes 68 bytes: 48 of hexadecimal, 2 blanks, 16 characters and CR LF.
  char row[80];
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const size_t count = std::min<size_t>(16, bytes.size() - at);
    char* p = row;
    for (size_t i = 0; i < 16; ++i) {
      // Missing bytes still take three columns, so the text column stays aligned: a last row of 3
      // bytes gets 39 blanks here.
      if (i < count) {
        const unsigned char c = static_cast<unsigned char>(bytes[at + i]);
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
        *p++ = ' ';
      } else {
        *p++ = ' ';
        *p++ = ' ';
        *p++ = ' ';
      }
    }
    *p++ = ' ';
    *p++ = ' ';
    for (size_t i = 0; i < 16; ++i) {
      if (i < count) {
        const unsigned char c = static_cast<unsigned char>(bytes[at + i]);
        *p++ = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
      } else {
        *p++ = ' ';
      }
    }
    *p++ = '\r';
    *p++ = '\n';
    out.append(row, static_cast<size_t>(p - row));
  }
}

// A source file's name without its directory, at most 64 characters.
std::string_view SourceName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.substr(0, 64);
}

}  // namespace

namespace socketlog {

std::string FormatTransfer(std::string_view source, int line, bool send, int handle, std::string_view data,
                           ptrdiff_t maskFrom, ptrdiff_t maskTo) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(data.size());
  maskFrom = std::clamp<ptrdiff_t>(maskFrom, 0, n);
  maskTo = std::clamp<ptrdiff_t>(maskTo, 0, n);
  std::string masked;
  std::string_view shown = data;
  if (maskFrom < maskTo) {
    masked.reserve(data.size() + kSecretMask.size());
    masked.append(data.substr(0, static_cast<size_t>(maskFrom)));
    masked.append(kSecretMask);
    masked.append(data.substr(static_cast<size_t>(maskTo)));
    shown = masked;
  }
  source = SourceName(source);
  std::string out;
  out.reserve(shown.size() / 16 * 68 + 160);
  char heading[128];
  std::snprintf(heading, sizeof heading, "%.*s:%d - %s(%d,%zu)\r\n",
                static_cast<int>(source.size()), source.data(), line, send ? "Send" : "Recv",
                handle, shown.size());
  out += heading;
  AppendDump(out, shown);
  out += "\r\n";
  return out;
}

std::string FormatNote(std::string_view source, int line, std::string_view what, int handle,
                       std::string_view text) {
  source = SourceName(source);
  std::string out;
  out.reserve(source.size() + what.size() + text.size() + 32);
  out.append(source);
  out += ':';
  out += std::to_string(line);
  out += " - ";
  out.append(what);
  out += '(';
  out += std::to_string(handle);
  out += ") ";
  // One line, whatever the text holds.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n\r\n";
  return out;
}

}  // namespace socketlog

bool OpenSocketLog(const char* path) {
  // The old log is closed first, so a null or empty path, or a failed open, leaves none open.
  CloseSocketLog();
  if (!path || !*path) return false;
  // The log holds whole conversations, mail and news included.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a file it creates; this also restricts one that already
  // existed.
  fchmod(fd, 0600);
  gSocketLogFd = fd;
  return true;
}

void CloseSocketLog() {
  if (gSocketLogFd >= 0) close(gSocketLogFd);
  // Resetting makes a second close harmless, as the number may by then belong to another file.
  gSocketLogFd = -1;
}

bool SocketLogOpen() { return gSocketLogFd >= 0; }

void WriteSocketLog(std::string_view text) {
  if (gSocketLogFd < 0) return;
  const char* q = text.data();
  size_t left = text.size();
  // A write may take only part of the text, so the loop continues with the rest; an interrupted
  // write is repeated.
  while (left > 0) {
    ssize_t w = write(gSocketLogFd, q, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    q += w;
    left -= static_cast<size_t>(w);
  }
}

// demopeer: the demo's POP3 server, and its SMTP server. It listens on
// 127.0.0.1 at a port the kernel picks, writes that port to a file, and
// serves a canned mailbox for two accounts, one connection at a time, until
// it is stopped. Messages deleted in one session are gone for the next, as
// on a real server. With --smtp-port-file it also takes mail on a second
// port: every message it accepts is stored, as it arrived (envelope lines
// first, dot-stuffing undone, line feeds), in a file of its own under the
// folder --smtp-dir names.
//
//   demopeer --port-file=FILE [--smtp-port-file=FILE --smtp-dir=DIR]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Serves a fixed set of messages over POP3 and, when asked to, takes mail over SMTP, all in one
// thread. main opens the listening sockets, then polls them and runs each accepted client to its
// end before it looks for the next. Both protocols read and write through the same line layer. The
// mailboxes and the counter of stored mail live in main and are handed to the sessions by
// reference, which is how one session's changes reach the next. A signal only sets a flag, which
// the accept loop and the line reader test.
struct Message {
  std::string uid;
  std::string text;  // LF line ends, as a mail file holds it
  bool deleted = false;
};

// A message's number is its place in the vector plus one. Entries are flagged, not erased, so
// numbers and pointers into the vector stay good.
struct Account {
  std::string password;
  std::vector<Message> messages;
};

std::string LongLine() {
  // 60 characters here and 27 more per round: the loop stops after 13 rounds, at 411. No line end
  // is added; the caller does that.
  std::string s = "This line is longer than one read request of the collector: ";
  while (s.size() < 400) s += "lorem ipsum dolor sit amet ";
  return s;
}

std::map<std::string, Account> CannedMailboxes() {
  std::map<std::string, Account> m;
  m["demo"].password = "demo";
  // In the last text the "e" after \xe9 is written \x65, because a hex escape swallows every hex
  // digit that follows it.
  m["demo"].messages = {
      {"demo-0001",
       "From: Ada <ada@example.test>\nTo: demo@example.test\nSubject: Welcome to the demo\n"
       "Date: Wed, 16 Dec 2026 08:00:00 +0000\n\nThis message came over POP3 from the demo server.\n"
       ".A line that begins with a dot arrives with the dot doubled.\n.\nThe line above is a lone dot.\n",
       false},
      {"demo-0002",
       "From: Bob <bob@example.test>\nTo: demo@example.test\nSubject: A long line\n"
       "Date: Wed, 16 Dec 2026 08:05:00 +0000\n\n" + LongLine() + "\n",
       false},
      {"demo-0003",
       "From: Caf\xe9 <cafe@example.test>\nTo: demo@example.test\nSubject: Eight-bit text\n"
       "Date: Wed, 16 Dec 2026 08:10:00 +0000\nContent-Type: text/plain; charset=iso-8859-1\n\n"
       "Cr\xe8me br\xfbl\xe9\x65.\n",
       false},
  };
  m["fred"].password = "fred-pw";
  m["fred"].messages = {
      {"fred-0001",
       "From: Ada <ada@example.test>\nTo: fred@example.test\nSubject: For Fred\n"
       "Date: Wed, 16 Dec 2026 08:15:00 +0000\n\nHello Fred, this went to your own account.\n",
       false},
  };
  return m;
}

// The type a signal handler may write to while the main flow reads it.
volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

// Lines in and out over one accepted connection.
class LineConnection {
 protected:
  // The descriptor is borrowed: main closes it after the session.
  explicit LineConnection(int fd) : fd_(fd) {}

  // Gives the next line without its CR LF. Bytes after it stay in in_, so two commands sent at
  // once come out one by one, the second without a read. False means silence, a stop request, a
  // closed connection or an error; an unfinished line is then dropped.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      // The whole buffer is searched before each wait, so a line already here is not waited for,
      // and a CR and LF split over two reads are still found.
      size_t eol = in_.find("\r\n");
      if (eol != std::string::npos) {
        line = in_.substr(0, eol);
        in_.erase(0, eol + 2);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 60000);  // a silent client is dropped after a minute
      if (r <= 0 || stopRequested) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // Loops because a socket may take only part of the data. Failure is not reported; the session
  // ends when a later ReadLine fails.
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Reply(const std::string& s) { Write(s + "\r\n"); }

  static std::string Upper(std::string s) {
    // The cast matters for eight-bit input: toupper is undefined for negative values other than
    // EOF.
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_;
  std::string in_;
};

class Connection : public LineConnection {
 public:
  Connection(int fd, std::map<std::string, Account>& boxes) : LineConnection(fd), boxes_(boxes) {}

  void Serve() {
    Reply("+OK demo POP3 server ready");
    std::string line;
    while (ReadLine(line)) {
      if (!Handle(line)) break;
    }
  }

 private:
  // Turns a 1-based number into a message: "2" gives messages[1]. Null before login, for "", "2x",
  // "0", a number past the end, or a message that is gone.
  Message* Find(const std::string& arg) {
    if (!account_) return nullptr;
    char* end = nullptr;
    long n = std::strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end || n < 1 || n > static_cast<long>(account_->messages.size())) return nullptr;
    Message* m = &account_->messages[static_cast<size_t>(n - 1)];
    return Gone(m) ? nullptr : m;
  }

  // Deleted for good, or marked in this session.
  bool Gone(Message* m) const { return m->deleted || marked_.count(m) > 0; }

  // Turns stored text into what RETR sends: CR LF ends, a leading dot doubled, then the closing
  // dot line. "a\n.\n" becomes "a\r\n..\r\n.\r\n", 10 bytes; callers subtract 3 for the closing
  // line. A last line without a line feed gets its CR LF too.
  static std::string Wire(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (!line.empty() && line[0] == '.') out += '.';
      out += line + "\r\n";
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    return out + ".\r\n";
  }

  // Returns false only for QUIT, which ends the session. The line is split at its first space, so
  // "PASS a b" has the argument "a b".
  bool Handle(const std::string& line) {
    std::string cmd = Upper(line.substr(0, line.find(' ')));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "QUIT") {
      // Deletions count only after QUIT; a dropped session undoes them.
      for (auto* m : marked_) m->deleted = true;
      Reply("+OK bye");
      return false;
    }
    if (!account_) {
      if (cmd == "USER") {
        // Any name is accepted here; PASS decides, and answers an unknown name and a wrong
        // password alike.
        user_ = arg;
        Reply("+OK");
      } else if (cmd == "PASS") {
        auto it = boxes_.find(user_);
        if (it == boxes_.end() || it->second.password != arg) {
          Reply("-ERR [AUTH] Authentication failed.");
        } else {
          // A set account_ is what "logged in" means. The pointer stays good because no account is
          // added to or removed from the map while serving.
          account_ = &it->second;
          Reply("+OK Logged in.");
        }
      } else {
        Reply("-ERR Unknown command.");
      }
      return true;
    }
    if (cmd == "STAT") {
      size_t count = 0, octets = 0;
      for (auto& m : account_->messages)
        if (!Gone(&m)) ++count, octets += Wire(m.text).size() - 3;
      Reply("+OK " + std::to_string(count) + " " + std::to_string(octets));
    } else if (cmd == "UIDL" && !arg.empty()) {
      Message* m = Find(arg);
      Reply(m ? "+OK " + arg + " " + m->uid : "-ERR No such message.");
    } else if (cmd == "RETR") {
      Message* m = Find(arg);
      if (!m) {
        Reply("-ERR No such message.");
      } else {
        std::string w = Wire(m->text);
        // The status line, the text and the closing dot line go out in one Write.
        Write("+OK " + std::to_string(w.size() - 3) + " octets\r\n" + w);
      }
    } else if (cmd == "DELE") {
      Message* m = Find(arg);
      if (!m) {
        Reply("-ERR No such message.");
      } else {
        // From now on Find gives null for this number, so a second DELE or a RETR of it fails,
        // while the other messages keep their numbers.
        marked_.insert(m);
        Reply("+OK Marked to be deleted.");
      }
    } else if (cmd == "NOOP") {
      Reply("+OK");
    } else {
      // UIDL without a number ends up here too.
      Reply("-ERR Unknown command.");
    }
    return true;
  }

  std::map<std::string, Account>& boxes_;
  std::string user_;
  Account* account_ = nullptr;
  // Marks of this session only. They vanish with the object unless QUIT copies them to the
  // messages.
  std::set<Message*> marked_;
};

// The demo's mail server: takes every message for every recipient and
// keeps it in a file, so the demo can show what was sent.
class SmtpConnection : public LineConnection {
 public:
  SmtpConnection(int fd, const std::string& dir, int& stored) : LineConnection(fd), dir_(dir), stored_(stored) {}

  void Serve() {
    Reply("220 demo.test demo SMTP server ready");
    std::string line;
    while (ReadLine(line)) {
      std::string cmd = Upper(line.substr(0, 4));
      if (cmd == "QUIT") {
        Reply("221 2.0.0 bye");
        return;
      } else if (cmd == "HELO" || cmd == "EHLO") {
        Reply("250 demo.test");
      } else if (cmd == "MAIL") {
        // The whole command line is kept, since it becomes the first line of the stored file. A
        // new MAIL drops the recipients gathered so far.
        from_ = line;
        recipients_.clear();
        Reply("250 2.1.0 Ok");
      } else if (cmd == "RCPT") {
        if (from_.empty()) {
          Reply("503 5.5.1 MAIL first");
        } else {
          recipients_.push_back(line);
          Reply("250 2.1.5 Ok");
        }
      } else if (cmd == "DATA") {
        // Recipients are taken only after MAIL, so a filled list also means that from_ is set.
        if (recipients_.empty()) {
          Reply("503 5.5.1 RCPT first");
          continue;
        }
        Reply("354 End data with <CR><LF>.<CR><LF>");
        if (!Store()) return;
      } else if (cmd == "RSET" || cmd == "NOOP") {
        Reply("250 2.0.0 Ok");
      } else {
        Reply("502 5.5.2 not here");
      }
    }
  }

 private:
  // Collects the whole message in memory before opening a file, so a connection lost halfway
  // leaves no file and uses up no number. Returns false only for that loss; a failed write is
  // answered with 451 and the session goes on.
  bool Store() {
    std::string text = from_ + "\n";
    for (const auto& r : recipients_) text += r + "\n";
    text += "\n";
    std::string line;
    for (;;) {
      if (!ReadLine(line)) return false;
      // Tested before the dot is removed: "." ends the message, while ".." is a text line that
      // becomes ".".
      if (line == ".") break;
      if (!line.empty() && line[0] == '.') line.erase(0, 1);
      text += line + "\n";
    }
    char name[64];
    // Counted up first, so the first file is sent001.txt; a failed write uses its number up as
    // well.
    std::snprintf(name, sizeof name, "/sent%03d.txt", ++stored_);
    FILE* f = std::fopen((dir_ + name).c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the file only at fclose, so its failure counts as a failed store.
    if (f && std::fclose(f) != 0) ok = false;
    Reply(ok ? "250 2.0.0 Ok: stored" : "451 4.3.0 cannot store the message");
    from_.clear();
    recipients_.clear();
    return true;
  }

  const std::string& dir_;
  int& stored_;
  std::string from_;
  std::vector<std::string> recipients_;
};

// A listening socket on 127.0.0.1 at a port the kernel picks, which is
// written to portFile. -1 on failure.
int Listen(const std::string& portFile) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back into a.
  a.sin_port = 0;
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("demopeer: listen");
    return -1;
  }
  // Written under another name and renamed, so whoever waits for the port file never reads a
  // half-written one. The socket is listening by then, so a client can connect at once.
  std::string tmp = portFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror("demopeer: port file");
    close(ls);
    return -1;
  }
  std::fprintf(f, "%u\n", ntohs(a.sin_port));
  std::fclose(f);
  std::rename(tmp.c_str(), portFile.c_str());
  return ls;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile, smtpPortFile, smtpDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port-file=", 12) == 0) portFile = argv[i] + 12;
    if (std::strncmp(argv[i], "--smtp-port-file=", 17) == 0) smtpPortFile = argv[i] + 17;
    if (std::strncmp(argv[i], "--smtp-dir=", 11) == 0) smtpDir = argv[i] + 11;
  }
  // The two SMTP options must come together: one without the other makes the two empty() results
  // differ.
  if (portFile.empty() || smtpPortFile.empty() != smtpDir.empty()) {
    std::fprintf(stderr, "usage: demopeer --port-file=FILE [--smtp-port-file=FILE --smtp-dir=DIR]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Without this, writing to a client that has hung up would kill the server; now write returns an
  // error instead.
  signal(SIGPIPE, SIG_IGN);

  int ls = Listen(portFile);
  if (ls < 0) return 1;
  int smtp = -1;
  if (!smtpPortFile.empty()) {
    smtp = Listen(smtpPortFile);
    if (smtp < 0) return 1;
  }

  auto boxes = CannedMailboxes();
  int stored = 0;
  while (!stopRequested) {
    // Without SMTP the second entry is not passed to poll, and its revents stays 0, so the loop
    // below skips it.
    pollfd p[2] = {{ls, POLLIN, 0}, {smtp, POLLIN, 0}};
    // The half-second limit covers a signal that lands between the loop's test and poll: the flag
    // is seen at the next round.
    if (poll(p, smtp >= 0 ? 2 : 1, 500) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (p[i].fd == ls)
        Connection(c, boxes).Serve();
      else
        SmtpConnection(c, smtpDir, stored).Serve();
      close(c);
    }
  }
  close(ls);
  if (smtp >= 0) close(smtp);
  return 0;
}

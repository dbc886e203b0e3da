// demopeer: the demo's POP3 server. It listens on 127.0.0.1 at a port the
// kernel picks, writes that port to a file, and serves a canned mailbox for
// two accounts, one connection at a time, until it is stopped. Messages
// deleted in one session are gone for the next, as on a real server.
//
//   demopeer --port-file=FILE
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

struct Message {
  std::string uid;
  std::string text;  // LF line ends, as a mail file holds it
  bool deleted = false;
};

struct Account {
  std::string password;
  std::vector<Message> messages;
};

std::string LongLine() {
  std::string s = "This line is longer than one read request of the collector: ";
  while (s.size() < 400) s += "lorem ipsum dolor sit amet ";
  return s;
}

std::map<std::string, Account> CannedMailboxes() {
  std::map<std::string, Account> m;
  m["demo"].password = "demo";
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

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

class Connection {
 public:
  Connection(int fd, std::map<std::string, Account>& boxes) : fd_(fd), boxes_(boxes) {}

  void Serve() {
    Reply("+OK demo POP3 server ready");
    std::string line;
    while (ReadLine(line)) {
      if (!Handle(line)) break;
    }
  }

 private:
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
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

  bool Handle(const std::string& line) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    for (auto& c : cmd) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (cmd == "QUIT") {
      // Deletions count only after QUIT; a dropped session undoes them.
      for (auto* m : marked_) m->deleted = true;
      Reply("+OK bye");
      return false;
    }
    if (!account_) {
      if (cmd == "USER") {
        user_ = arg;
        Reply("+OK");
      } else if (cmd == "PASS") {
        auto it = boxes_.find(user_);
        if (it == boxes_.end() || it->second.password != arg) {
          Reply("-ERR [AUTH] Authentication failed.");
        } else {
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
        Write("+OK " + std::to_string(w.size() - 3) + " octets\r\n" + w);
      }
    } else if (cmd == "DELE") {
      Message* m = Find(arg);
      if (!m) {
        Reply("-ERR No such message.");
      } else {
        marked_.insert(m);
        Reply("+OK Marked to be deleted.");
      }
    } else if (cmd == "NOOP") {
      Reply("+OK");
    } else {
      Reply("-ERR Unknown command.");
    }
    return true;
  }

  int fd_;
  std::map<std::string, Account>& boxes_;
  std::string in_;
  std::string user_;
  Account* account_ = nullptr;
  std::set<Message*> marked_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port-file=", 12) == 0) portFile = argv[i] + 12;
  }
  if (portFile.empty()) {
    std::fprintf(stderr, "usage: demopeer --port-file=FILE\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("demopeer: listen");
    return 1;
  }
  std::string tmp = portFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror("demopeer: port file");
    return 1;
  }
  std::fprintf(f, "%u\n", ntohs(a.sin_port));
  std::fclose(f);
  std::rename(tmp.c_str(), portFile.c_str());

  auto boxes = CannedMailboxes();
  while (!stopRequested) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Connection(c, boxes).Serve();
    close(c);
  }
  close(ls);
  return 0;
}

/*
 * Answers start-up questions from the kernel, the C library and the environment, and puts three
 * signals back to their default action. The functions keep no state between them and can be called
 * in any order; the one link is that UserLanguageCode picks a locale name and LanguageCodeFor
 * turns it into a code. Failure shows as an empty string, or as false with a status text, rather
 * than as an exception of their own.
 */
#include "platform/sysinfo.h"

#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string ProgramPath(const char* argv0) {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  if (argv0 && *argv0) {
    if (char* real = ::realpath(argv0, nullptr)) {
      std::string s(real);
      std::free(real);
      return s;
    }
    // When argv0 cannot be resolved either, it is returned as given and may not be a full path.
    return argv0;
  }
  return std::string();
}

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero from the initialiser, so a name cut to fit still ends properly.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

std::string LanguageCodeFor(const std::string& localeName) {
  // The names Windows gives the common locales; the rule below would give
  // the wrong answer for most of them (en_US would be ENU by chance, but
  // en_GB is ENG, es_ES is ESN, sv_SE is SVE).
  static const struct {
    const char* locale;
    const char* code;
  } kTable[] = {
      {"en_US", "ENU"}, {"en_GB", "ENG"}, {"en_AU", "ENA"}, {"en_CA", "ENC"}, {"en_NZ", "ENZ"},
      {"en_IE", "ENI"}, {"en_ZA", "ENS"}, {"de_DE", "DEU"}, {"de_AT", "DEA"}, {"de_CH", "DES"},
      {"de_LU", "DEL"}, {"fr_FR", "FRA"}, {"fr_BE", "FRB"}, {"fr_CA", "FRC"}, {"fr_CH", "FRS"},
      {"fr_LU", "FRL"}, {"it_IT", "ITA"}, {"it_CH", "ITS"}, {"es_ES", "ESN"}, {"es_MX", "ESM"},
      {"nl_NL", "NLD"}, {"nl_BE", "NLB"}, {"sv_SE", "SVE"}, {"da_DK", "DAN"}, {"nb_NO", "NOR"},
      {"nn_NO", "NON"}, {"fi_FI", "FIN"}, {"pt_BR", "PTB"}, {"pt_PT", "PTG"}, {"ja_JP", "JPN"},
      {"pl_PL", "PLK"}, {"ru_RU", "RUS"}, {"cs_CZ", "CSY"}, {"hu_HU", "HUN"}, {"el_GR", "ELL"},
      {"tr_TR", "TRK"}, {"zh_CN", "CHS"}, {"zh_TW", "CHT"}, {"ko_KR", "KOR"}, {"is_IS", "ISL"},
  };
  // Cut the encoding and modifier: de_DE.UTF-8@euro -> de_DE.
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
  // "C" fails on length; "POSIX" has five characters but no '_' in third place. Both give an empty
  // code.
  if (name.size() != 5 || name[2] != '_') return std::string();
  for (int i : {0, 1, 3, 4})
    if (!std::isalpha(static_cast<unsigned char>(name[i]))) return std::string();
  // The match is exact in case, so de_DE gives DEU here, while de_de falls through to the rule
  // below and gives DED.
  for (const auto& e : kTable)
    if (name == e.locale) return e.code;
  // For a locale outside the table, such as uk_UA, letters 0, 1 and 3 are joined to UKU.
  std::string code;
  code += static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  code += static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
  code += static_cast<char>(std::toupper(static_cast<unsigned char>(name[3])));
  return code;
}

std::string UserLanguageCode() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set decides, even if it gives no code: with LC_ALL=C and
    // LANG=de_DE the result is empty.
    if (v && *v) return LanguageCodeFor(v);
  }
  return std::string();
}

bool StartSocketLayer(std::string& description, std::string& status) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A system without IPv4 can still pass on IPv6; if both fail, the status text describes the IPv6
  // failure.
  if (fd < 0) fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    description.clear();
    status = std::strerror(errno);
    return false;
  }
  ::close(fd);
  struct utsname u {};
  if (::uname(&u) == 0) {
    description = std::string("Linux sockets on ") + u.sysname + " " + u.release + " " + u.machine;
  } else {
    description = "Linux sockets";
  }
  status = "Running";
  return true;
}

void MakeTerminationSignalsFatal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(s, &sa, nullptr);
    sigaddset(&set, s);
  }
  // Unblocking comes last: a signal already pending is delivered at this point and must meet the
  // default action, not the inherited one.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace platform

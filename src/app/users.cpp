// Local users and mail domains: who gets the mail for which address, whose
// POP3 accounts are collected, and which recipients the SMTP receiver takes.
#include <cctype>
#include <map>
#include <new>

#include "app/Internet.h"
#include "app/password.h"
#include "base/textcase.h"
#include "platform/fileutil.h"
#include "platform/profile.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {

// User files keep values to 255 characters.
constexpr size_t kUserValueLimit = 255;

// How a user's POP3 account signs in, where the user's file says so: a key
// written there, even empty, is the account's; one left out is the
// service's. The token command and the way it is run go together, so that
// a user's command is never handed to a shell on the service's word.
std::map<std::string, std::string> ReadSignInKeys(const std::string& file, const std::string& section) {
  static const std::string kAbsent(1, '\x01');
  std::map<std::string, std::string> keys;
  auto read = [&](const char* key, std::string* value) {
    *value = platform::GetProfileString(file, section, key, kAbsent, kUserValueLimit);
    return *value != kAbsent;
  };
  std::string value;
  if (read("Pop3 Auth", &value)) keys["Pop3 Auth"] = value;
  if (read("Pop3 Token Command", &value)) {
    keys["Pop3 Token Command"] = value;
    keys["Pop3 Token Shell"] = read("Pop3 Token Shell", &value) ? value : "NO";
  }
  return keys;
}

}  // namespace

void CInternetApp::LoadDomains() {
  rejectUnknownMail_ = GetServiceBool("Smtp Reject Unknown Mail", false);
  domains_ = GetServiceString("Domains", "");
  defaultUser_ = GetServiceString("Default User", "postmaster");
}

void CInternetApp::LoadUserFiles() {
  try {
    // Sorted by name, so the accounts are collected in the same order on
    // every run.
    for (const std::string& marker : platform::ListFilesWithSuffix(messageBase_, ".usr")) {
      // The marker's settings file: its name up to the last full stop, then
      // ".ini", found in any letter case as the markers themselves are.
      std::string stem = marker.substr(0, marker.rfind('.'));
      std::string settings = platform::FindFileNoCase(messageBase_, stem + ".ini");
      std::string user = LowerCase(stem);
      // Read without waiting, as every settings file is; one that is there
      // but cannot be read leaves the user without address or account.
      if (platform::CheckProfileFile(settings) == platform::ProfileFileState::kUnreadable)
        SK_LOGTEXT(kLogError, 0, "User file %s is not a readable regular file: ignored", settings.c_str());

      std::string address = platform::GetProfileString(settings, serviceSection_, "Email Address", "", kUserValueLimit);
      if (!address.empty()) addressMap_[LowerCase(address)] = user;

      std::string account = platform::GetProfileString(settings, serviceSection_, "Pop Account", "", kUserValueLimit);
      if (!account.empty()) {
        std::string plain;
        DecodeStoredPassword(platform::GetProfileString(settings, serviceSection_, "Pop Password", "", kUserValueLimit),
                             plain);
        pop3Accounts_.push_back(account);
        pop3Passwords_.push_back(plain);
        pop3Users_.push_back(user);
        pop3SignIns_.resize(pop3Accounts_.size() - 1);
        pop3SignIns_.push_back(ReadSignInKeys(settings, serviceSection_));
      }
    }
  } catch (const std::bad_alloc&) {
    // Keep what has been read; the session can still run with it.
    SK_LOG(kLogError, 0, kMsgOutOfMemory);
  }
}

std::string CInternetApp::Pop3AccountString(size_t account, const std::string& key, const std::string& def) const {
  if (account < pop3SignIns_.size()) {
    auto it = pop3SignIns_[account].find(key);
    if (it != pop3SignIns_[account].end()) return it->second;
  }
  return GetServiceString(key, def);
}

std::string CInternetApp::LookupLocalUser(const std::string& address) const {
  auto it = addressMap_.find(LowerCase(address));
  return it != addressMap_.end() ? it->second : defaultUser_;
}

bool CInternetApp::IsAcceptedRecipient(const std::string& address) const {
  if (!rejectUnknownMail_) return true;
  size_t at = address.find('@');
  if (at == std::string::npos) return !domains_.empty();
  // Compared case-sensitively, as the reader writes the list.
  std::string key = "<";
  key.append(address, at + 1);
  key += '>';
  return domains_.find(key) != std::string::npos;
}

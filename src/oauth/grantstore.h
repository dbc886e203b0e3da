// Where a signed-in account's grant lives: the refresh token, and the last
// access token with its expiry so that a session soon after another needs
// no request. One file per service and account in the folder "oauth" beside
// the settings file, owner-only, never reached through a symbolic link, and
// replaced whole (temporary file, fsync, rename, fsync of the folder), so
// that a run killed at any moment leaves either the old grant or the new
// one, never a mix or nothing.
#pragma once

#include <cstdint>
#include <string>

namespace oauth {

struct Grant {
  std::string refreshToken;
  std::string accessToken;  // may be empty
  int64_t expiresAt = 0;    // seconds since the epoch; 0: not to be reused
};

class GrantStore {
 public:
  // settingsFolder: the folder of the settings file, ending in "/" (or
  // empty for the current folder).
  GrantStore(std::string settingsFolder, std::string service, std::string account);

  // The file's path, for messages (it holds no secret).
  const std::string& Path() const { return path_; }

  enum class LoadResult { kLoaded, kMissing, kFailed };
  // kFailed with *why when the file is there but cannot be read or holds
  // no refresh token.
  LoadResult Load(Grant* grant, std::string* why) const;
  // Replaces the file with grant, making the folder (0700) when it is not
  // there. False with *why when the new grant could not be made durable;
  // the old file is then untouched.
  bool Save(const Grant& grant, std::string* why) const;

 private:
  // The folder, opened without following a link, or -1 with *why.
  int OpenFolder(bool create, std::string* why) const;
  void RemoveStaleTemporaries(int dirFd) const;

  std::string folder_;
  std::string name_;
  std::string path_;
};

// A file-name part: letters, digits and "@._+-" as they are, every other
// byte (and a leading ".") as %XX, so that no account name can reach
// another folder or another account's file.
std::string FileNamePart(const std::string& text);

}  // namespace oauth

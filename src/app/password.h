// Stored passwords: the settings and user files hold a password either as
// it is or scrambled (leading "$" or "!") so it cannot be read at a glance.
// The scramble is no protection against anyone who has the key; the files
// themselves must stay private.
#pragma once

#include <string>

// The key the reader scrambles with unless the installation sets its own
// in Main/Scramble Key (ten upper-case letters, the same as the reader's).
inline constexpr const char kDefaultScrambleKey[] = "MZQRTWXPLK";

// Plain password from a stored value, with the given ten-letter key.
void DecodeStoredPassword(const std::string& stored, std::string& plain, const std::string& key);

// The same with the installation's key: Main/Scramble Key of the live
// application's settings, or the default when there is no application or
// the setting is not ten upper-case letters.
void DecodeStoredPassword(const std::string& stored, std::string& plain);

// The key DecodeStoredPassword uses now.
std::string ScrambleKey();

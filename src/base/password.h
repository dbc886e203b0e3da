// Stored passwords: the settings and user files hold a password either as
// it is or scrambled (leading "$" or "!") so it cannot be read at a glance.
// The scramble is no protection against anyone who has the key; the files
// themselves must stay private.
#pragma once

#include <string>

// The key the reader scrambles with unless the installation sets its own
// in Main/Scramble Key (ten upper-case letters, the same as the reader's).
inline constexpr const char kDefaultScrambleKey[] = "MZQRTWXPLK";

// Whether key can scramble: ten upper-case letters.
bool IsScrambleKey(const std::string& key);

// Plain password from a stored value, with the given ten-letter key (the
// default key when key is not one).
void DecodeStoredPassword(const std::string& stored, std::string& plain, const std::string& key);

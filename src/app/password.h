// The installation's scramble key for stored passwords, as the application
// object holds it (the form itself is base/password.h).
#pragma once

#include <string>

#include "base/password.h"

// Plain password from a stored value with the installation's key: Main/Scramble
// Key of the live application's settings, or the default when there is no
// application or the setting is not ten upper-case letters.
void DecodeStoredPassword(const std::string& stored, std::string& plain);

// The key DecodeStoredPassword uses now.
std::string ScrambleKey();

// The remembered-message file of one local user: which messages left on the
// server were already fetched, and when each was first seen. No text; every
// integer is 32-bit little-endian:
//   count, then per record: first seen, key length, key bytes.
#pragma once

#include <string>

#include "mail/pop3proto.h"

// Service directory + the first eight characters of the local user + ".pml".
std::string PmlFileName(const std::string& serviceDir, const std::string& localUser);

// Reads the records into ids (added to what is there). Any stored key length
// is accepted; a file that ends early gives the records read up to there.
// False when the file cannot be opened.
bool ReadPmlFile(const std::string& path, PmlMap& ids);

// Creates the file anew (owner-only, never through a symbolic link) with
// the records in the map's order. False when it cannot be written.
bool WritePmlFile(const std::string& path, const PmlMap& ids);

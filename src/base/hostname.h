// This machine's name as the protocols give it to peers (the greeting, the
// message identifiers): the first word of the host name, "hostname" when
// the machine has none.
#pragma once

#include <string>

std::string MachineHostName();

// The delivery list: mail for local users, copied into per-user mail
// scratchpads in time slices when the session closes.
#pragma once

class CParseList {
 public:
  CParseList() = default;
};

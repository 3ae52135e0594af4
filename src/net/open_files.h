#pragma once
// The process's open-file limit. Every connection costs a descriptor, so a
// server started under a small soft limit (1024 is common) would refuse
// clients long before the machine runs short.

#include "core/result.h"

namespace zelta::net {

// Raises the soft limit of open files to the hard limit. Returns the reason
// when the limit cannot be read or set; the server then runs with what it has.
zelta::Status raiseOpenFileLimit();

}  // namespace zelta::net

#pragma once
// Running the init systems' tools, and the root under which the service files
// are looked for and written.

#include <string>
#include <vector>

#include "core/result.h"

namespace zelta::vantor::service {

// "/" unless ZELTA_SERVICE_ROOT names another directory (for tests, which must
// not touch the host's init system); always ends in '/'.
std::string serviceRoot();

// The path of an executable `name` on the search path, or empty.
std::string lookPath(const std::string& name);

struct CommandOutcome {
  int code = 0;        // exit code; 0 when the command could not be run at all
  std::string output;  // standard output, only when it was asked for
  zelta::Status err;
};

// Runs `command` (looked up on the search path when it has no '/'), with
// standard error read and dropped. A non-zero exit gives that code (-1 for a
// signal) with the error "exit status N"; a command that could not be started
// or waited for gives code 0 and "%q failed: %v".
CommandOutcome runCommand(const std::string& command, bool readOutput,
                          const std::vector<std::string>& args);

}  // namespace zelta::vantor::service

#pragma once
// Running other programs and finding our own installation root.

#include <string>
#include <vector>

#include "core/result.h"

namespace zelta {

// The directory of the running executable (symbolic links resolved) with a
// trailing '/'. Ends the process through the fatal log when it cannot be found.
std::string GetRootDirectory();

struct CommandResult {
  int status = 0;
  std::string output;
  std::string error;  // empty when the program ran
};

// Runs `path` with `args`, waits, and captures its standard output (cut at
// 65536 bytes). A non-zero exit gives that status and the program's standard
// error as output, with no error; a failure to run gives status 1, no output
// and the error "command %q failed: %w: %s".
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args);

// Starts `path` and returns at once; the error is only that of starting it.
Status RunNoWait(const std::string& path, const std::vector<std::string>& args);

// Starts `path` in a process group of its own with its standard streams on
// /dev/null, so that it outlives whoever started it; returns at once.
Status RunDetached(const std::string& path, const std::vector<std::string>& args);

// `pkill -9 <name>`: kills every process whose name matches `name` as a
// pattern. Gives the command's output and its error (a non-zero status when
// nothing matched, which callers ignore).
struct PkillResult {
  std::string output;
  std::string error;
};
PkillResult Pkill(const std::string& name);

}  // namespace zelta

#pragma once
// tessel's log: one text line per record on standard output, with the time,
// the level and the message as key=value pairs:
//   time="2026-01-02T15:04:05+08:00" level=info msg="shutdown signal 15 received"

#include <string>
#include <string_view>

namespace zelta::tessel::tlog {

// The line for a record at `time` (Unix seconds), in the local zone.
std::string formatLine(long long time, std::string_view level, std::string_view msg);

void info(std::string_view msg);
void error(std::string_view msg);
// Logs at level "fatal" and ends the process with status 1.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace zelta::tessel::tlog

#pragma once
// The files written for each init system, as pure functions of the service
// definition, and the named options they read.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantor/service/service.h"

namespace zelta::vantor::service {

// Options of the definition; a value of the wrong type counts as absent.
std::string optionText(const Config& def, const std::string& key, const std::string& absent);
bool optionFlag(const Config& def, const std::string& key, bool absent);
int64_t optionInt(const Config& def, const std::string& key, int64_t absent);

// The text in double quotes, each double quote inside preceded by a backslash.
std::string cmd(std::string_view s);
// Each blank written as the four characters \x20.
std::string cmdEscape(std::string_view s);

// `path` is the program to run; `outputFiles` whether systemd can write the
// program's output to files of its own.
std::string systemdUnit(const Config& def, const std::string& path, bool outputFiles);
// `killSignalInt` for an upstart that knows "kill signal".
std::string upstartJob(const Config& def, const std::string& path, bool killSignalInt);
std::string openrcScript(const Config& def, const std::string& path);
std::string procdScript(const Config& def, const std::string& path);
// The init script of System V and of BusyBox-style rcS hosts; `rcs` selects the
// latter's fixed name.
std::string initScript(const Config& def, const std::string& path, bool rcs);

}  // namespace zelta::vantor::service

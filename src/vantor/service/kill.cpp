#include "vantor/service/kill.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/process.h"
#include "vantor/service/command.h"

namespace zelta::vantor::service {
namespace {

namespace fs = std::filesystem;

// Whether an argument of the process's command line, past its program,
// names `script` (as a script run by its interpreter has it).
bool runsScript(const std::string& pid, const fs::path& script) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string cmdline = ss.str();
  size_t pos = cmdline.find('\0');
  while (pos != std::string::npos && pos + 1 < cmdline.size()) {
    size_t end = cmdline.find('\0', pos + 1);
    std::string arg = cmdline.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
    pos = end;
    if (arg.empty()) continue;
    // A relative path is the process's own: taken from its working directory.
    fs::path p = arg[0] == '/' ? fs::path(arg) : fs::path("/proc/" + pid + "/cwd") / arg;
    std::error_code ec;
    if (fs::equivalent(p, script, ec)) return true;
  }
  return false;
}

}  // namespace

void PkillSparingInitScript(const std::string& name, const std::string& serviceName) {
  const fs::path script = serviceRoot() + "etc/init.d/" + serviceName;
  std::error_code ec;
  if (!fs::exists(script, ec)) {
    // No script installed, none can be running.
    (void)Pkill(name);
    return;
  }
  // pgrep matches names as pkill does.
  CommandResult r = RunCommand("pgrep", {name});
  std::istringstream pids(r.output);
  std::string pid;
  while (pids >> pid) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (runsScript(pid, script)) continue;
    ::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
  }
}

}  // namespace zelta::vantor::service

// updater: brings the installation under /zelta/ up to this release after a
// new package has been unpacked beside this program. No options.

#include <csignal>

#include "core/install_root.h"
#include "core/process.h"
#include "updater/run.h"

int main() {
  // The service is stopped half-way through: a signal now would leave the
  // installation neither old nor new.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  const std::string pkg = zelta::GetRootDirectory();
  return zelta::updater::Run(zelta::FixedRoot(), pkg);
}

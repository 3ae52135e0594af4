#pragma once
// One run of the updater: stop the service, migrate the installation under
// `root` with the package files under `pkg`, put the new programs in place and
// start the service again.

#include <string>

namespace zelta::updater {

// Both directories end in '/'. Always gives exit status 0: every outcome is
// reported in <root>update.log (and three messages on standard output).
int Run(const std::string& root, const std::string& pkg);

}  // namespace zelta::updater

/*
 * Reads the descriptor limits and, unless soft and hard already match, writes them back with the
 * soft one raised, turning errno into an error text on failure.
 */
#include "net/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zelta::net {

zelta::Status raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return zelta::fail(std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    return zelta::fail(std::string("setrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  return {};
}

}  // namespace zelta::net

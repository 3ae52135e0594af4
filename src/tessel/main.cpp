// tessel: the rotation captcha server on port 777.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "core/log.h"
#include "core/result.h"
#include "net/open_files.h"
#include "net/server.h"
#include "tessel/handlers.h"
#include "tessel/img_list.h"
#include "tessel/tlog.h"

namespace {

using namespace zelta;

// The directory holding the running executable, with a trailing '/'.
Result<std::string> rootDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  std::string exe(buf, size_t(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return fail("cannot find the directory of " + exe);
  return exe.substr(0, slash + 1);
}

}  // namespace

int main() {
  using namespace zelta::tessel;

  // Signals are taken by the watcher thread alone: block them before any
  // other thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every challenged client holds a descriptor while it is served.
  if (zelta::Status s = zelta::net::raiseOpenFileLimit(); !s) tlog::error(s.err());

  auto root = rootDirectory();
  if (!root) tlog::fatal("error: " + root.err());

  auto* captcha = new Captcha();  // lives until the process ends
  captcha->root = *root;
  auto images = initImgList(captcha->root + "images");
  if (!images) tlog::fatal(images.err());
  captcha->images = std::move(*images);

  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    tlog::info(fmt::format("shutdown signal {} received", sig));
    zelta::log::exitNow(1);
  }).detach();

  zelta::net::ServerOptions opts;
  opts.addr = ":777";
  // The server's own lines (time-outs) in tessel's format, like every other.
  opts.logLine = [](std::string_view line) { tlog::info(line); };
  // Tests run the server on a port of their own.
  if (const char* addr = std::getenv("TESSEL_TEST_ADDR"); addr && *addr) opts.addr = addr;
  // Everything but the picture is an in-memory lookup: answer it on the
  // connection's thread. Drawing a picture takes milliseconds and goes to a
  // worker.
  opts.quick = [](const zelta::net::Request& req) {
    return req.path.find("/img") == std::string::npos && req.path.find('%') == std::string::npos;
  };
  zelta::Status st =
      zelta::net::serve(opts, [captcha](zelta::net::Request& req, zelta::net::Response& res) {
        handle(*captcha, req, res);
      });
  tlog::error(fmt::format("failed to start http server: {}", st.err()));
  zelta::log::exitNow(0);
}

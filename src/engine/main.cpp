// zelta, the firewall engine.
//
//   sbin/zelta              start in the background; returns 0 once it serves
//   sbin/zelta -s reload    re-read conf/zelta.conf and the database
//   sbin/zelta -s stop      finish requests in flight, then end
//   sbin/zelta -t           check conf/zelta.conf and end
//   sbin/zelta -f           run in the foreground (for an init system or a debugger)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "engine/admin/admin.h"
#include "engine/engine.h"

namespace {

using zelta::engine::EngineConfig;

void usage() {
  std::fprintf(stderr,
               "usage: zelta [-s reload|stop] [-t] [-f]\n"
               "  (no option)  start the engine in the background\n"
               "  -s reload    make the running engine re-read its configuration\n"
               "  -s stop      stop the running engine after requests in flight\n"
               "  -t           check the configuration file and end\n"
               "  -f           run in the foreground\n");
}

// The installation root: the engine lives in <root>sbin/.
std::string engineRoot() {
  std::string dir = zelta::GetRootDirectory();
  const std::string tail = "sbin/";
  if (dir.size() > tail.size() && dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0)
    return dir.substr(0, dir.size() - tail.size());
  return dir;
}

// The pid of the running engine from its pid file, when that process is
// alive and is an engine.
pid_t runningPid(const std::string& pidFile) {
  std::ifstream in(pidFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return 0;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "zelta") return 0;
  return static_cast<pid_t>(pid);
}

int signalRunning(const std::string& pidFile, const std::string& action) {
  pid_t pid = runningPid(pidFile);
  if (!pid) {
    std::fprintf(stderr, "zelta: not running (no live process in %s)\n", pidFile.c_str());
    return 1;
  }
  if (action == "reload") {
    if (kill(pid, SIGHUP) != 0) {
      std::fprintf(stderr, "zelta: reload: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (kill(pid, SIGTERM) != 0) {
    std::fprintf(stderr, "zelta: stop: %s\n", std::strerror(errno));
    return 1;
  }
  // Wait for it to finish, so a start right after finds the ports free.
  for (int i = 0; i < 600 && kill(pid, 0) == 0 && runningPid(pidFile) == pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

void makeParentDirs(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false, testOnly = false;
  std::string action;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) {
      action = argv[++i];
      if (action != "reload" && action != "stop") {
        std::fprintf(stderr, "zelta: unknown action \"%s\"\n", action.c_str());
        usage();
        return 2;
      }
    } else if (a == "-f") {
      foreground = true;
    } else if (a == "-t") {
      testOnly = true;
    } else {
      usage();
      return 2;
    }
  }

  std::string root = engineRoot();
  auto cfg = zelta::engine::loadEngineConfig(root);
  if (!cfg) {
    // The text names the file already.
    std::fprintf(stderr, "zelta: %s\n", cfg.err().c_str());
    return 1;
  }
  std::string pidFile = EngineConfig::path(root, cfg->pidFile);
  if (testOnly) {
    std::fprintf(stderr, "zelta: %sconf/zelta.conf is fine\n", root.c_str());
    return 0;
  }
  if (!action.empty()) return signalRunning(pidFile, action);

  if (pid_t pid = runningPid(pidFile)) {
    std::fprintf(stderr, "zelta: already running (pid %ld)\n", static_cast<long>(pid));
    return 1;
  }

  // The parent waits on a pipe for the word that the engine serves, so the
  // start command returns only then, with the reason when it could not.
  int ready[2] = {-1, -1};
  if (!foreground) {
    if (pipe(ready) != 0) {
      std::perror("zelta: pipe");
      return 1;
    }
    pid_t child = fork();
    if (child < 0) {
      std::perror("zelta: fork");
      return 1;
    }
    if (child > 0) {
      close(ready[1]);
      std::string msg;
      char buf[512];
      ssize_t n;
      while ((n = read(ready[0], buf, sizeof buf)) > 0)
        msg.append(buf, static_cast<std::size_t>(n));
      if (msg == "ok") return 0;
      if (msg.empty()) msg = "the engine ended before it served";
      std::fprintf(stderr, "zelta: %s\n", msg.c_str());
      return 1;
    }
    close(ready[0]);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      close(devnull);
    }
    std::string errorLog = EngineConfig::path(root, cfg->errorLog);
    if (!errorLog.empty()) {
      makeParentDirs(errorLog);
      int fd = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
      }
    }
  }
  auto report = [&](const std::string& msg) {
    if (ready[1] < 0) {
      if (msg != "ok") std::fprintf(stderr, "zelta: %s\n", msg.c_str());
      return;
    }
    (void)!write(ready[1], msg.data(), msg.size());
    close(ready[1]);
    ready[1] = -1;
  };

  // Signals are taken by the main thread alone, with sigwait; every thread
  // started from here inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
    sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zelta::engine::Engine engine(root, *cfg);
  if (zelta::Status st = engine.start(); !st) {
    zelta::log::info("zelta: {}", st.err());
    report(st.err());
    // Threads may have started; end without running destructors under them.
    zelta::log::exitNow(1);
  }
  makeParentDirs(pidFile);
  {
    std::ofstream out(pidFile, std::ios::trunc);
    out << getpid() << "\n";
    if (!out) {
      report("cannot write the pid file " + pidFile);
      return 1;
    }
  }
  zelta::log::info("zelta: serving (pid {})", static_cast<long>(getpid()));
  report("ok");

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGHUP) {
      auto next = zelta::engine::loadEngineConfig(root);
      if (!next) {
        zelta::log::info("zelta: reload: conf/zelta.conf: {}; keeping the running configuration",
                         next.err());
        continue;
      }
      engine.reload(*next);
      continue;
    }
    zelta::log::info("zelta: stopping; requests in flight may finish");
    engine.stop();
    if (runningPid(pidFile) == getpid()) ::unlink(pidFile.c_str());
    zelta::log::info("zelta: stopped");
    zelta::log::exitNow(0);
  }
}

#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <csignal>
#include <cstring>

#include "core/log.h"

extern char** environ;

namespace zelta {
namespace {

constexpr size_t kOutputLimit = 65536;

std::string errnoText(int err) {
  // Lower-case first letter, as library error texts are written in the logs.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns the program with standard input from /dev/null. The out/err pipes are
// connected when the corresponding pointer is given; `detached` puts the
// program in a process group of its own with its output on /dev/null too.
// Returns errno or 0.
int spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid, int* outFd,
          int* errFd, bool detached) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((outFd && pipe2(outPipe, O_CLOEXEC) != 0) || (errFd && pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return e;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (errFd) posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (detached) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child must not inherit our blocked signal set: the server blocks the
  // signals it waits for, and a child would otherwise ignore them too.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
    sigaddset(&dflt, s);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  auto argv = argvOf(path, args);
  // A bare name is looked up on the search path, a path is taken as it is.
  int rc = path.find('/') == std::string::npos
               ? posix_spawnp(pid, path.c_str(), &fa, &attr, argv.data(), environ)
               : posix_spawn(pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (outFd) {
    ::close(outPipe[1]);
    outPipe[1] = -1;
  }
  if (errFd) {
    ::close(errPipe[1]);
    errPipe[1] = -1;
  }
  if (rc != 0) {
    closeAll();
    return rc;
  }
  if (outFd) *outFd = outPipe[0];
  if (errFd) *errFd = errPipe[0];
  return 0;
}

// Reads both pipes to their end, keeping at most kOutputLimit bytes of each;
// the rest is drained so the child never blocks on a full pipe.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  int open = 2;
  char chunk[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& b = *bufs[i];
      if (b.size() < kOutputLimit)
        b.append(chunk, std::min(static_cast<size_t>(n), kOutputLimit - b.size()));
    }
  }
}

}  // namespace

std::string GetRootDirectory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) log::fatal("error: readlink /proc/self/exe: {}", errnoText(errno));
  std::string exe(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr)
    log::fatal("error: lstat {}: {}", exe, errnoText(errno));
  std::string path = resolved;
  return path.substr(0, path.rfind('/') + 1);
}

CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = 0;
  int outFd = -1, errFd = -1;
  if (int e = spawn(path, args, &pid, &outFd, &errFd, false); e != 0) {
    return {
        1, "",
        "command " + log::quote(path) + " failed: fork/exec " + path + ": " + errnoText(e) + ": "};
  }
  std::string out, err;
  drain(outFd, errFd, out, err);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      return {1, "", "command " + log::quote(path) + " failed: wait: " + errnoText(e) + ": " + out};
    }
  }
  if (WIFEXITED(wstatus)) {
    int status = WEXITSTATUS(wstatus);
    if (status != 0) return {status, std::move(err), ""};
    return {0, std::move(out), ""};
  }
  // Ended by a signal: it ran and did not succeed, reported like a failing
  // status with the conventional -1.
  return {-1, std::move(err), ""};
}

namespace {

Status startUnwaited(const std::string& path, const std::vector<std::string>& args, bool detached) {
  pid_t pid = 0;
  if (int e = spawn(path, args, &pid, nullptr, nullptr, detached); e != 0)
    return fail("fork/exec " + path + ": " + errnoText(e));
  // Nobody waits for it; a reaper thread would be overkill, so reap on exit
  // from a detached waiter to avoid leaving a zombie behind.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

Status RunNoWait(const std::string& path, const std::vector<std::string>& args) {
  return startUnwaited(path, args, false);
}

Status RunDetached(const std::string& path, const std::vector<std::string>& args) {
  return startUnwaited(path, args, true);
}

PkillResult Pkill(const std::string& name) {
  CommandResult r = RunCommand("pkill", {"-9", name});
  if (!r.error.empty()) return {"", r.error};
  if (r.status != 0) return {r.output, "exit status " + std::to_string(r.status)};
  return {r.output, ""};
}

}  // namespace zelta

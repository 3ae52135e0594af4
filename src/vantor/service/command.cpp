/*
 * Looks up executables on the search path and runs them as child processes, handing back an exit
 * code, optional standard output and an error text. runCommand resolves a bare name through
 * lookPath, spawns the program with pipes, drains those until both are closed, and only then
 * collects the exit status. Failures are returned in the outcome's err, so callers tell the stages
 * apart by its code and text.
 */
#include "vantor/service/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/log.h"

extern char** environ;

namespace zelta::vantor::service {
namespace {

// Lowers the leading capital so the text reads on after a prefix: "No such file or directory"
// becomes "no such file or directory". Two capitals in front are taken for an abbreviation and
// kept.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Setting the variable to -1 makes a second call, or a call for a pipe that was not opened, do
// nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string serviceRoot() {
  const char* r = std::getenv("ZELTA_SERVICE_ROOT");
  std::string root = r && *r ? r : "/";
  if (root.back() != '/') root += '/';
  return root;
}

std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry in PATH stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return p;
  }
  return "";
}

CommandOutcome runCommand(const std::string& command, bool readOutput,
                          const std::vector<std::string>& args) {
  const std::string q = log::quote(command);
  std::string file = command;
  if (command.find('/') == std::string::npos) {
    file = lookPath(command);
    if (file.empty())
      return {0, "", fail(q + " failed: exec: " + q + ": executable file not found in $PATH")};
  }

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (readOutput && ::pipe2(out, O_CLOEXEC) != 0)
    return {0, "", fail(q + " failed to connect stdout pipe: " + errnoText(errno))};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept before the closes below, which may overwrite errno.
    int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return {0, "", fail(q + " failed to connect stderr pipe: " + errnoText(e))};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (readOutput)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The copies made by dup2 survive the exec, while the pipe ends themselves are close-on-exec and
  // vanish from the child.
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // vantor blocks the signals it waits for; the tools and the init scripts
  // (and the server an init script starts) must get them as usual.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
    sigaddset(&dflt, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc rather than errno goes into the message.
  int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the reads below would never see end of file.
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return {0, "", fail(q + " failed: fork/exec " + file + ": " + errnoText(rc))};
  }

  // Both pipes are read to their end so the tool never blocks on a full pipe;
  // what arrives on standard error is dropped.
  std::string output;
  zelta::Status readErr;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Standard error is always piped; standard output counts only when asked for. poll skips an
  // entry whose descriptor is -1.
  int open = (out[0] >= 0) + 1;
  char chunk[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readErr = fail(q + " failed while attempting to read stdout: " + errnoText(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && i == 0 && readErr.ok())
        readErr = fail(q + " failed while attempting to read stdout: " + errnoText(errno));
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) output.append(chunk, static_cast<size_t>(n));
    }
  }
  for (auto& p : fds)
    closeFd(p.fd);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return {0, "", fail(q + " failed: wait: " + errnoText(errno))};
  }
  // Checked after waitpid, so that the child is reaped even when reading failed.
  if (!readErr.ok()) return {0, "", readErr};
  int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The output is kept on a non-zero exit, because status queries read it together with the code.
  if (code != 0) return {code, std::move(output), fail("exit status " + std::to_string(code))};
  return {0, std::move(output), {}};
}

}  // namespace zelta::vantor::service

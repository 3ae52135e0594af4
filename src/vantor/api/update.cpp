// Version check and online update: ask the update server for the latest
// release, download and unpack its package over the installation, and hand
// over to the updater it contains.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/install_root.h"
#include "core/json.h"
#include "core/process.h"
#include "core/strings.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/update/archive.h"
#include "vantor/update/fetch.h"

extern char** environ;

namespace zelta::vantor::api {
namespace {

const std::string& installRoot() {
  static const std::string root = GetRootDirectory();
  return root;
}

// Starts the updater in a process group of its own, so that it outlives the
// service it is about to stop, with its standard streams on /dev/null. Not
// waited for by the request; a detached waiter reaps it.
Status startDetached(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
    sigaddset(&dflt, s);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("fork/exec " + path + ": " + std::strerror(rc));
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

void getLatestVersion(net::Request&, net::Response& res) {
  auto version = GetVersion();
  if (!version) return answerErr(res, version.err());
  answerJson(res, json::quote(*version));
}

void update(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, "无权访问");
  if (::access((FixedRoot() + "waf.sql").c_str(), F_OK) == 0)
    return answerErr(res, "Docker版请使用zelta.sh管理脚本更新");
  auto version = GetVersion();
  if (!version) return answerErr(res, "服务器连接超时");
  if (trimSpace(*version) == kRelease) return answerErr(res, "已是最新版");

  const std::string& root = installRoot();
  if (Status st = Download(UpdateServer() + "/update.tgz", root + "update.tgz", 0644); !st)
    return answerErr(res, st.err());
  std::error_code ec;
  std::filesystem::remove_all(root + "update", ec);
  if (Status st = TarGzipDecompressor{}.Decompress(root, root + "update.tgz", true, 022); !st)
    return answerErr(res, st.err());
  if (Status st = startDetached(root + "update/updater"); !st) return answerErr(res, st.err());
  answerSuccess(res);
}

}  // namespace zelta::vantor::api

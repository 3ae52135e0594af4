// Version check and online update: ask the update server for the latest
// release, download and unpack its package over the installation, and hand
// over to the updater it contains.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

namespace zelta::vantor::api {
namespace {

const std::string& installRoot() {
  static const std::string root = GetRootDirectory();
  return root;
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
  // A process group of its own: the updater outlives the service it stops.
  if (Status st = RunDetached(root + "update/updater", {}); !st) return answerErr(res, st.err());
  answerSuccess(res);
}

}  // namespace zelta::vantor::api

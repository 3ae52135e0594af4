/*
 * Fills a Config from either file format and writes it back as JSON. Both readers load the whole
 * file through readFile; InitOldConf then picks out the YAML keys itself, while the JSON side is
 * left to core/config.
 */
#include "updater/utils/conf.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelta::updater {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

// These fields are reset after construction, so no default of Config can pass for a value read
// from a file.
Config EmptyConfig() {
  Config c;
  c.Id.clear();
  c.Addr.clear();
  c.ExpireTime = 0;
  c.WafNodes.reset();
  c.MLServer.clear();
  c.LogDb = false;
  c.Version.clear();
  return c;
}

Status InitOldConf(const std::string& path, Config& conf) {
  auto text = readFile(path);
  if (!text) return text.error();
  try {
    YAML::Node root = YAML::Load(*text);
    // An empty document parses as null and counts as success with conf untouched.
    if (root.IsNull()) return {};
    if (!root.IsMap()) return fail("conf.yaml: not a mapping");
    auto text_ = [&](const char* key, std::string& out) {
      // A missing or null key keeps the caller's value. A value that cannot be converted throws
      // into the catch below, and fields read before it stay changed.
      if (YAML::Node n = root[key]; n && !n.IsNull()) out = n.as<std::string>();
    };
    text_("id", conf.Id);
    text_("addr", conf.Addr);
    text_("dsn", conf.DSN);
    text_("jwtKey", conf.JwtKey);
    text_("mlServer", conf.MLServer);
    text_("apiKey", conf.ApiKey);
    text_("version", conf.Version);
    if (YAML::Node n = root["expireTime"]; n && !n.IsNull()) conf.ExpireTime = n.as<int64_t>();
    if (YAML::Node n = root["logDb"]; n && !n.IsNull()) conf.LogDb = n.as<bool>();
    if (YAML::Node n = root["wafNodes"]; n && !n.IsNull()) {
      if (!n.IsSequence()) return fail("conf.yaml: wafNodes is not a list");
      // Built aside and assigned whole, so a bad item leaves WafNodes as it was; an empty list
      // still sets it, unlike a missing key.
      std::vector<std::string> nodes;
      for (const auto& item : n)
        nodes.push_back(item.IsNull() ? std::string() : item.as<std::string>());
      conf.WafNodes = std::move(nodes);
    }
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  return {};
}

Status InitConf(const std::string& path, Config& conf) {
  auto text = readFile(path);
  if (!text) return text.error();
  return DecodeConfig(*text, conf);
}

Status SaveConf(const std::string& path, const Config& conf) {
  return WriteConfigFile(path, conf);
}

}  // namespace zelta::updater

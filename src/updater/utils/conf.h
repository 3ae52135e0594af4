#pragma once
// The installation's configuration as the updater reads and writes it: the
// record of config.json, and its older YAML form conf.yaml.

#include <string>

#include "core/config.h"
#include "core/result.h"

namespace zelta::updater {

// A record with every field empty (a key missing from a file stays empty).
Config EmptyConfig();

// Reads conf.yaml into `conf`: the same keys and types as config.json.
Status InitOldConf(const std::string& path, Config& conf);
// Reads config.json into `conf`.
Status InitConf(const std::string& path, Config& conf);
// Writes `conf` as config.json text, mode 0600, replacing the old file whole.
Status SaveConf(const std::string& path, const Config& conf);

}  // namespace zelta::updater

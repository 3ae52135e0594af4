#pragma once
// The configuration record of web/conf/config.json, built once at start-up and
// read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelta {

inline constexpr const char* kRelease = "6.3.0";

struct Config {
  std::string Id = "1";
  std::string Addr = ":4443";
  std::string DSN;
  std::string JwtKey;
  int64_t ExpireTime = 43200;
  // std::nullopt stands for JSON null, which the file may hold for this key.
  std::optional<std::vector<std::string>> WafNodes = std::vector<std::string>{"127.0.0.1:4447"};
  std::string MLServer = "http://127.0.0.1:4445";
  std::string ApiKey;
  bool LogDb = true;
  std::string Version = kRelease;
  // Seconds one engine admin call may take; 0 is the built-in default. Kept
  // out of the file unless set, so the file keeps its usual keys.
  int64_t EngineTimeout = 0;
};

// Builds the defaults, lays the file at `path` over them, applies the
// environment overrides, saves when needed and publishes the record.
Status InitConf(const std::string& path);
const Config& GetConf();
// Writes the shared record to `path`, mode 0600, whole: a new file renamed
// over the old one.
Status SaveConf(const std::string& path);
// Writes `conf` to `path` the same way (the updater's own record).
Status WriteConfigFile(const std::string& path, const Config& conf);

// The file's text for `conf`: one-space indentation, keys in field order,
// `<`, `>` and `&` escaped, no newline at the end.
std::string EncodeConfig(const Config& conf);
// Lays the JSON text over `conf`: keys matched without regard to letter case,
// unknown keys ignored, null leaves the value (but empties wafNodes).
Status DecodeConfig(std::string_view text, Config& conf);

// `length` characters from the system's secure random source. Kind 0 digits,
// 1 small letters, 2 capitals, larger: a class chosen per character.
std::string RandomString(size_t length, int kind);

// Connection texts of the local and the container deployment.
std::string LocalDSN(const std::string& password);
std::string ContainerDSN(const std::string& password);

}  // namespace zelta

#pragma once
// The engine's own configuration file, conf/zelta.conf under the
// installation root: one `key = value` per line, every key optional.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::engine {

using Millis = std::chrono::milliseconds;

// A listen or connect address: "host:port", ":port" (every interface) or
// "[v6]:port". The host is an IP literal, kept without brackets.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

Result<HostPort> parseHostPort(std::string_view text);
// "500ms", "5s", "2m", "1h"; a bare number is seconds.
Result<Millis> parseDuration(std::string_view text);
// "512", "64k", "8m", "1g" (binary units, either letter case), in bytes.
Result<std::uint64_t> parseSize(std::string_view text);
// "on" or "off".
Result<bool> parseSwitch(std::string_view text);

struct EngineConfig {
  std::string listenHttp = ":80";    // empty: no HTTP listener
  std::string listenHttps = ":443";  // empty: no HTTPS listener
  std::string admin = "127.0.0.1:4447";
  std::string dsn;       // empty in the file: the dsn of web/conf/config.json
  unsigned threads = 0;  // 0: the processor count (see workerThreads())
  unsigned maxConnections = 10000;
  std::uint64_t clientHeaderBuffer = 64 << 10;               // larger header block: 431
  std::uint64_t clientMaxBodySize = std::uint64_t{1} << 30;  // 0: no limit; larger: 413
  Millis clientHeaderTimeout{20'000};
  Millis clientBodyTimeout{60'000};
  Millis keepaliveTimeout{75'000};
  Millis sendTimeout{60'000};
  Millis upstreamConnectTimeout{5'000};
  Millis upstreamReadTimeout{60'000};  // answered with 504
  Millis upstreamSendTimeout{60'000};
  unsigned upstreamKeepalive = 32;  // idle connections per upstream server and thread
  Millis upstreamKeepaliveTimeout{60'000};
  unsigned upstreamMaxFails = 1;  // 0: never take a server out
  Millis upstreamFailTimeout{10'000};
  Millis shutdownGrace{10'000};
  Millis pollInterval{2'000};
  Millis statsInterval{5'000};
  std::string nodeName;  // empty in the file: the host name
  std::string errorLog = "logs/zelta.log";
  std::string accessLog;  // empty: none
  std::string pidFile = "logs/zelta.pid";
  std::string acmeUrl;  // empty in the file: vantor's /api/acme on 127.0.0.1
  std::string acmeCaFile = "web/conf/rootCA.crt";
  std::string acmeWebroot = "/zelta/html/";
  Millis acmeFailureTtl{30'000};
  std::string tesselAddr = "127.0.0.1:777";

  // Inspection.
  std::uint64_t inspectBodyLimit = 1 << 20;  // bodies beyond: their first part is inspected
  Millis ruleBudget{50};                     // one rule's run, then it is cut off
  std::string geoipDb = "conf/geoip.mmdb";
  unsigned attackLogQueue = 10'000;  // rows waiting for the database, then dropped (counted)
  // Temporary bans: `banThreshold` blocked requests within `banWindow` ban
  // the address for `banTime`. 0: no bans.
  unsigned banThreshold = 20;
  Millis banWindow{60'000};
  Millis banTime{600'000};
  // The captcha challenge.
  std::string passSecret;  // empty: a random key per start (set one shared by every node)
  Millis passTtl{1'800'000};
  Millis challengeTtl{600'000};  // how long a challenged client is sent to the captcha
  unsigned rateLimit = 0;        // requests per client and site within `rateWindow`; 0: none
  Millis rateWindow{10'000};
  // The CDN cache (its sizes and folder are read at start).
  std::uint64_t cacheMemory = std::uint64_t{256} << 20;
  std::uint64_t cacheDisk = std::uint64_t{1} << 30;
  std::string cacheDir = "cache/";
  std::uint64_t cacheMaxObject = std::uint64_t{8} << 20;
  std::string turnstileVerifyUrl = "https://challenges.cloudflare.com/turnstile/v0/siteverify";

  // `rel` under the installation root `root` (which ends in "/"); an
  // absolute path stays as it is, an empty one stays empty.
  static std::string path(const std::string& root, const std::string& rel);
  // `threads`, or the processor count when it is 0.
  unsigned workerThreads() const;
};

// Reads the file's text. An unknown key, a key given twice or a bad value
// fails with "line N: <reason>".
Result<EngineConfig> parseEngineConfig(std::string_view text);

// Reads <root>conf/zelta.conf (all defaults when the file does not exist),
// then fills what the file left empty: `dsn` and `acmeUrl` from
// <root>web/conf/config.json, `nodeName` from the host name.
Result<EngineConfig> loadEngineConfig(const std::string& root);

}  // namespace zelta::engine

/*
 * Builds, reads and writes the server's JSON configuration. InitConf starts from defaults with
 * freshly drawn secrets, lets DecodeConfig lay the file over them, then applies two environment
 * variables and publishes the result in one process-wide record. GetConf hands out that record by
 * reference and without a lock, so InitConf has to finish before other threads read it. Saving
 * goes through EncodeConfig and a temporary file that is renamed into place.
 */
#include "core/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json.h"

namespace zelta {
namespace {

using ordered_json = nlohmann::ordered_json;

// The suffix of the generated database password: fixed, so the password keeps
// all character classes whatever the random part drew.
constexpr const char* kPasswordSuffix = "@Zt";
// Where the container deployment reaches its database.
constexpr const char* kContainerDbHost = "zelta-mysql";

// The shared record. InitConf is its single writer.
Config g_conf;

// Integers, unsigned values and floats share the default branch and are all called "number".
const char* typeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// For "logDb": 5 the text is "json: cannot unmarshal number 5 into Go struct field Config.logDb of
// type bool". The value itself is added for numbers only, so a misplaced string is not echoed into
// the message.
Error typeError(const ordered_json& v, const char* key, const char* want) {
  std::string found = typeName(v);
  if (v.is_number()) found += " " + v.dump();
  return fail("json: cannot unmarshal " + found + " into Go struct field Config." + key +
              " of type " + want);
}

// Null returns success without touching `out`, so the default laid down earlier stays.
Status setText(const ordered_json& v, const char* key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, key, "string");
  out = v.get<std::string>();
  return {};
}

}  // namespace

// `kind` must not be negative, since it indexes the class table. With a kind above 2 the class is
// drawn first, so a given digit comes up with chance 1/30 and a given small letter with 1/78.
std::string RandomString(size_t length, int kind) {
  static const char* const classes[3] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  static const size_t sizes[3] = {10, 26, 26};
  // Unbiased draw below n from the kernel's secure source.
  auto below = [](uint32_t n) {
    // Cuts the range to a multiple of n, so that r % n favours no value. For n = 10 the limit is
    // 4294967290, and the few draws at or above it are thrown away.
    uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
      uint32_t r;
      ssize_t got = getrandom(&r, sizeof r, 0);
      // An interrupted or short read is drawn again, so r is never used half filled.
      if (got == static_cast<ssize_t>(sizeof r) && r < limit) return r % n;
    }
  };
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    int cls = kind <= 2 ? kind : static_cast<int>(below(3));
    out += classes[cls][below(static_cast<uint32_t>(sizes[cls]))];
  }
  return out;
}

// The password goes in unescaped; ParseDsn copes by looking for the last "@tcp(". The text ends in
// a parameter list, which lets InitDb append another one with "&".
std::string LocalDSN(const std::string& password) {
  return "root:" + password + "@tcp(127.0.0.1:3306)/zelta?charset=utf8mb4&parseTime=true&loc=Local";
}

std::string ContainerDSN(const std::string& password) {
  return std::string("root:") + password + "@tcp(" + kContainerDbHost +
         ":3306)/zelta?charset=utf8mb4&parseTime=true&loc=Local";
}

std::string EncodeConfig(const Config& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.Id;
  j["addr"] = c.Addr;
  j["dsn"] = c.DSN;
  j["jwtKey"] = c.JwtKey;
  j["expireTime"] = c.ExpireTime;
  if (c.WafNodes)
    j["wafNodes"] = *c.WafNodes;
  else
    j["wafNodes"] = nullptr;
  j["mlServer"] = c.MLServer;
  j["apiKey"] = c.ApiKey;
  j["logDb"] = c.LogDb;
  j["version"] = c.Version;
  if (c.EngineTimeout != 0) j["engineTimeout"] = c.EngineTimeout;
  // Invalid UTF-8 in a value is replaced rather than making dump throw.
  return json::htmlSafe(j.dump(1, ' ', false, ordered_json::error_handler_t::replace));
}

// Fields are written into `c` as they are met, so after an error `c` is partly changed and the
// caller should drop it, as InitConf does. Two keys that differ only in letter case both apply,
// and the later one wins.
Status DecodeConfig(std::string_view text, Config& c) {
  ordered_json j;
  try {
    j = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    return fail(e.what());
  }
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, "", "main.Config");
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const ordered_json& v = item.value();
    auto is = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
    Status st;
    if (is("id")) {
      st = setText(v, "id", c.Id);
    } else if (is("addr")) {
      st = setText(v, "addr", c.Addr);
    } else if (is("dsn")) {
      st = setText(v, "dsn", c.DSN);
    } else if (is("jwtKey")) {
      st = setText(v, "jwtKey", c.JwtKey);
    } else if (is("expireTime")) {
      if (v.is_number_integer())
        c.ExpireTime = v.get<int64_t>();
      else if (!v.is_null())
        st = typeError(v, "expireTime", "int64");
    } else if (is("wafNodes")) {
      if (v.is_null()) {
        c.WafNodes.reset();
      } else if (!v.is_array()) {
        st = typeError(v, "wafNodes", "[]string");
      } else {
        // Collected aside and moved in only when every element passed, so a bad element leaves the
        // old list in place.
        std::vector<std::string> nodes;
        for (const auto& n : v) {
          if (n.is_null()) {
            nodes.emplace_back();
          } else if (!n.is_string()) {
            st = typeError(n, "wafNodes", "string");
            break;
          } else {
            nodes.push_back(n.get<std::string>());
          }
        }
        if (st) c.WafNodes = std::move(nodes);
      }
    } else if (is("mlServer")) {
      st = setText(v, "mlServer", c.MLServer);
    } else if (is("apiKey")) {
      st = setText(v, "apiKey", c.ApiKey);
    } else if (is("logDb")) {
      if (v.is_boolean())
        c.LogDb = v.get<bool>();
      else if (!v.is_null())
        st = typeError(v, "logDb", "bool");
    } else if (is("version")) {
      st = setText(v, "version", c.Version);
    } else if (is("engineTimeout")) {
      if (v.is_number_integer())
        c.EngineTimeout = v.get<int64_t>();
      else if (!v.is_null())
        st = typeError(v, "engineTimeout", "int64");
    }
    if (!st) return st;
  }
  return {};
}

const Config& GetConf() {
  return g_conf;
}

Status SaveConf(const std::string& path) {
  return WriteConfigFile(path, g_conf);
}

Status WriteConfigFile(const std::string& path, const Config& conf) {
  std::string text = EncodeConfig(conf);
  // The file holds the database password and the token key: it is written
  // 0600 every time, whatever mode an older file had, into a new file that
  // then replaces the old one, so a crash mid-write never leaves half a file.
  std::string tmp = path + ".XXXXXX";
  // The temporary name extends `path`, so both lie in one directory and the rename stays within
  // one file system.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  auto abandon = [&](const std::string& what) {
    // The message is built first because close and unlink may overwrite errno.
    std::string msg = what + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(msg);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return abandon("chmod");
  // The data must reach the disk before the rename makes it the current file.
  if (::fsync(fd) != 0) return abandon("sync");
  // Handled apart from `abandon`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string msg = "close " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(msg);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = "rename " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(msg);
  }
  return {};
}

Status InitConf(const std::string& path) {
  // 29 random characters plus the three of the suffix give 32. The secrets are drawn on each
  // start, and values found in the file then replace them.
  std::string dbPassword = RandomString(29, 3) + kPasswordSuffix;
  std::string jwtKey = RandomString(32, 3);
  std::string apiKey = RandomString(32, 3);

  Config c;
  c.DSN = LocalDSN(dbPassword);
  c.JwtKey = jwtKey;
  c.ApiKey = apiKey;

  bool save = true;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.bad()) {
      // A file that cannot be parsed stops the start and stays as it is; nothing is published or
      // saved.
      if (Status st = DecodeConfig(ss.str(), c); !st) return st;
      save = false;
      if (c.Version != kRelease) {
        c.Version = kRelease;
        save = true;
      }
    }
  }

  const char* mysqlPassword = std::getenv("ZELTA_MYSQL_PASSWORD");
  const char* apiKeyEnv = std::getenv("ZELTA_API_KEY");
  bool overridden = false;
  if (mysqlPassword && *mysqlPassword) {
    c.DSN = ContainerDSN(mysqlPassword);
    overridden = true;
  }
  if (apiKeyEnv && *apiKeyEnv) {
    c.ApiKey = apiKeyEnv;
    overridden = true;
  }
  // Published before saving, because SaveConf writes the shared record. Environment values
  // therefore end up in the file too.
  g_conf = std::move(c);
  if (overridden || save) return SaveConf(path);
  return {};
}

}  // namespace zelta

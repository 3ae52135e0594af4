/*
 * Reads the JSON body of a purge order into a PurgeRequest. A true `all` settles the matter at
 * once; otherwise a host is required and a path prefix is optional. The host goes through
 * cacheHost, so it is spelled as the cache rules spell theirs.
 */
#include "engine/cache/purge.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "engine/cache/cache_rules.h"

namespace zelta::engine {

Result<PurgeRequest> parsePurge(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(std::string("purge: bad JSON: ") + e.what());
  }
  if (!j.is_object()) return fail("purge: the body must be a JSON object");
  PurgeRequest req;
  // Keys in any letter case, as the console's other bodies are read.
  const nlohmann::json* host = nullptr;
  const nlohmann::json* uri = nullptr;
  const nlohmann::json* all = nullptr;
  // The pointers refer into `j`, which must stay unchanged while they are used. Keys come in byte
  // order and the last one wins, so "host" beats "Host" if both are sent.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = it.key();
    for (char& c : k)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "host") host = &it.value();
    if (k == "uri") uri = &it.value();
    if (k == "all") all = &it.value();
  }
  if (all && !all->is_boolean()) return fail("purge: all must be true or false");
  // Host and uri are not even checked here. With false the order still needs a host.
  if (all && all->get<bool>()) {
    req.all = true;
    return req;
  }
  if (!host || host->is_null()) return fail("purge: host missing");
  if (!host->is_string()) return fail("purge: host must be a text");
  req.host = cacheHost(trimSpace(host->get<std::string>()));
  if (req.host.empty()) return fail("purge: host missing");
  if (uri && !uri->is_null()) {
    if (!uri->is_string()) return fail("purge: uri must be a text");
    req.prefix = trimSpace(uri->get<std::string>());
    if (!req.prefix.empty() && req.prefix.back() == '*') req.prefix.pop_back();
    if (!req.prefix.empty() && req.prefix.front() != '/')
      return fail("purge: uri must start with /");
  }
  return req;
}

}  // namespace zelta::engine

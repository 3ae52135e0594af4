/*
 * Looks up and sets headers by linear scan, ignoring letter case.
 */
#include "net/http.h"

#include <strings.h>

namespace zelta::net {

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

// Replaces only the first match, whose stored spelling stays; otherwise appends.
void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace zelta::net

#pragma once
// One request as the rule scripts see it. Views into the proxy's own buffers:
// valid only while the request is being inspected.

#include <string_view>
#include <utility>
#include <vector>

namespace zelta::engine {

struct RequestView {
  std::string_view ip;    // client address as the site's address rule found it
  std::string_view host;  // the Host name, lower case, without port
  std::string_view method;
  std::string_view uri;  // the request target as received
  // Header fields in the order received, names as sent (any case).
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The body, or its first `inspect_body_limit` bytes when longer (then
  // `bodyTruncated`).
  std::string_view body;
  bool bodyTruncated = false;
};

}  // namespace zelta::engine

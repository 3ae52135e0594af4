#pragma once
// The body of /zelta/admin/purge, as the console sends it:
//   {"host":"www.example.com","uri":"/static/"}  that host's paths under /static/
//   {"host":"www.example.com"}                   every path of that host
//   {"all":true}                                 everything
// `uri` is a path prefix; a trailing "*" is allowed and means the same.

#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::engine {

struct PurgeRequest {
  bool all = false;
  std::string host;    // lower case, without a port
  std::string prefix;  // empty: every path
};

// The request, or an error text such as "purge: bad JSON: ..." or
// "purge: host missing".
Result<PurgeRequest> parsePurge(std::string_view body);

}  // namespace zelta::engine

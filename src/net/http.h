#pragma once
// A request and its answer as handlers see them, whichever protocol carried
// them (HTTP/1.1 or HTTP/2, over TLS or plain).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelta::net {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target before '?', still percent-encoded
  std::string query;   // target after '?', without it
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read whole
  std::string peer;  // client address without port
  // Filled by the router: the path percent-decoded, the form routes are
  // matched against and path-based checks must use.
  std::string decodedPath;
  // Filled by the router: path parameters (":id" -> "id").
  std::map<std::string, std::string> params;
  // Filled by middlewares: the caller context (UID, Usr, Role).
  std::map<std::string, std::string> context;

  // The first value of header `name` (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced piece by piece after the headers went out:
  // each call appends the next piece to its argument and returns false once
  // nothing more follows. Used for large downloads.
  std::function<bool(std::string&)> stream;

  void setHeader(std::string name, std::string value);
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace zelta::net

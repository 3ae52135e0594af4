#pragma once
// The process's one HTTP client (engine nodes, update server, ACME). Every
// exchange is bounded in time; connections are reused across calls and
// threads.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zelta::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange; zero means the default. Never unbounded.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // PEM roots trusted for this exchange besides the system's, for a test
  // server. Its connection is cached like any other, so later exchanges with
  // that same server may reuse it.
  std::string caFile;
};

struct ClientResponse {
  int status = 0;
  // Names in lower case, in arrival order (of the last answer after redirects).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
  // Longest exchange a caller may ask for.
  static constexpr std::chrono::milliseconds kMaxTimeout{10 * 60 * 1000};
  // An answer body beyond this fails instead of filling memory.
  static constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;

  static HttpClient& shared();

  // Sends the request. A transport failure (refused, unreachable, timed out,
  // TLS) is an error with `network` set, its text naming method and URL; any
  // HTTP status is a response.
  zelta::Result<ClientResponse> send(const ClientRequest& req);

  zelta::Result<ClientResponse> get(const std::string& url);
  zelta::Result<ClientResponse> post(const std::string& url, const std::string& contentType,
                                     std::string body);

 private:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Shared;
  Shared* shared_;
};

}  // namespace zelta::net

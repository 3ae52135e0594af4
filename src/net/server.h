#pragma once
// The HTTP server under vantor's API (TLS with HTTP/2 and HTTP/1.1 chosen by
// ALPN) and tessel's captcha service (plain HTTP/1.1).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "net/http.h"

namespace zelta::net {

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host means every interface (":4443", ":777")
  bool tls = false;  // TLS with ALPN h2/http1.1; false = plain HTTP/1.1 only
  std::string certFile, keyFile;
  // Handler threads kept ready; 0 = a default from the processor count. The pool
  // grows past this while every worker is busy, so a slow handler never makes
  // another request wait, and shrinks again when the load is gone.
  unsigned workers = 0;
  // Threads doing socket and TLS work; 0 = the processor count.
  unsigned ioThreads = 0;
  // A request body longer than this is refused (413) instead of buffered.
  std::size_t maxBodyBytes = std::size_t{512} << 20;
  // Called once the listener is open, with the port it got (useful with port 0).
  std::function<void(int port)> onListen;
  // Requests for which this says yes are answered on the connection's own I/O
  // thread instead of a worker: for handlers that never block (files of the
  // console, in-memory lookups), where the two thread hand-offs would cost
  // more than the work.
  std::function<bool(const Request&)> quick;
};

// Serves until the process ends; returns only when it cannot serve (address in
// use, unreadable certificate or key) with that reason.
zelta::Status serve(const ServerOptions& opts, Handler handler);

// Splits "host:port", "[v6]:port" or ":port" into host and port.
zelta::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace zelta::net

#pragma once
// The HTTP server under vantor's API (TLS with HTTP/2 and HTTP/1.1 chosen by
// ALPN) and tessel's captcha service (plain HTTP/1.1).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "net/http.h"

namespace zelta::net {

// How long a connection may keep the server waiting. Each phase has its own
// limit; a connection that overruns one is closed without an answer (counted
// in the log at most once a minute). A handler at work, or a streamed answer
// waiting for its producer, is never timed.
struct Timeouts {
  using Seconds = std::chrono::duration<double>;
  // From the accepted TCP connection to the end of the TLS handshake.
  Seconds handshake{10};
  // From the first byte of a request (on a new connection: from its start)
  // to the end of its header block; bytes trickling in do not extend it.
  Seconds header{20};
  // A request body must bring at least `bodyMinRate` bytes per second,
  // measured over each `bodyWindow`: a large upload over a slow link keeps
  // going, a stalled one does not.
  Seconds bodyWindow{30};
  double bodyMinRate = 1024;
  // Between requests on a kept-alive HTTP/1.1 connection, and on an HTTP/2
  // connection without open streams (GOAWAY, then close).
  Seconds idle{60};
  // Longest time an answer may wait on a client that takes no byte of it.
  Seconds send{60};
};

// Overrides from the environment, in seconds (fractions allowed) or bytes per
// second: ZELTA_HTTP_HANDSHAKE_TIMEOUT, ZELTA_HTTP_HEADER_TIMEOUT,
// ZELTA_HTTP_BODY_TIMEOUT (the window), ZELTA_HTTP_BODY_MIN_RATE,
// ZELTA_HTTP_IDLE_TIMEOUT, ZELTA_HTTP_SEND_TIMEOUT. A value that is not a
// positive number is reported and left out. `get` reads one variable (null
// when unset).
std::vector<std::string> applyTimeoutEnvironment(
    Timeouts& t, const std::function<const char*(const char*)>& get);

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
  // Tried on the I/O thread before a request goes to a worker: answers into
  // the response and says yes when it could without waiting (a warm answer
  // held in memory); says no, leaving the response alone, when the request
  // needs the usual way.
  std::function<bool(const Request&, Response&)> fast;
  // serve() applies the ZELTA_HTTP_* environment variables over these.
  Timeouts timeouts;
  // Where the server's own report lines go (connections closed after a
  // time-out); unset: the process log of core/log. A program with a log
  // format of its own passes its writer.
  std::function<void(std::string_view)> logLine;
};

// Serves until the process ends; returns only when it cannot serve (address in
// use, unreadable certificate or key) with that reason.
zelta::Status serve(const ServerOptions& opts, Handler handler);

// Splits "host:port", "[v6]:port" or ":port" into host and port.
zelta::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace zelta::net

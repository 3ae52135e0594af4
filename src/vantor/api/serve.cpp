#include "vantor/api/serve.h"

#include "core/config.h"
#include "net/server.h"
#include "vantor/acme/acme.h"
#include "vantor/api/routes.h"

namespace zelta::vantor::api {

Status Serve(const std::string& root, std::function<void()> listening) {
  const Config& conf = GetConf();
  // Lives as long as the process: request threads may still hold it when
  // serving ends.
  static net::Router* router = buildRouter(root, conf.JwtKey).release();
  net::ServerOptions opts;
  opts.addr = conf.Addr;
  opts.tls = true;
  opts.certFile = root + "web/conf/server.crt";
  opts.keyFile = root + "web/conf/server.key";
  // Console files never block: answer them without the trip through a worker.
  opts.quick = [](const net::Request& req) {
    // An escaped path could spell an API path: those take the usual way.
    return (req.method == "GET" || req.method == "HEAD") && req.path.rfind("/api/", 0) != 0 &&
           req.path.find('%') == std::string::npos;
  };
  // The engine asks for a certificate on its clients' handshakes: a warm name
  // is answered from memory at once, anything else (an escaped path
  // included) goes through the router on a worker.
  opts.fast = [](const net::Request& req, net::Response& res) {
    return req.method == "GET" && req.path == "/api/acme" && acme::GetACMEWarm(req, res);
  };
  if (listening) opts.onListen = [listening = std::move(listening)](int) { listening(); };
  return net::serve(opts, router->handler());
}

}  // namespace zelta::vantor::api

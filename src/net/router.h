#pragma once
// The router: exact paths with ":name" parameters and a trailing "*name"
// catch-all, route groups, a middleware chain, and the redirect of a path
// that differs from a registered one only by its trailing slash.
//
// One request reads as: trailing-slash redirect (before any middleware) →
// middlewares in the order added → route handler, or "404 page not found"
// when no route of the method matches.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zelta::net {

// A middleware gets the request and the answer, and runs the rest of the
// chain by calling `next`; one that does not call it ends the request.
using Next = std::function<void()>;
using Middleware = std::function<void(Request&, Response&, const Next& next)>;

// Thrown to end a request that cannot go on (a missing caller context, say);
// the recovery middleware turns it into an empty 500 like any other crash.
class AbortRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Router;

// Routes that share a path prefix.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  RouteGroup& handle(std::string_view method, std::string_view path, Handler h);
  RouteGroup& get(std::string_view path, Handler h) { return handle("GET", path, std::move(h)); }
  RouteGroup& post(std::string_view path, Handler h) { return handle("POST", path, std::move(h)); }
  RouteGroup& put(std::string_view path, Handler h) { return handle("PUT", path, std::move(h)); }
  RouteGroup& del(std::string_view path, Handler h) { return handle("DELETE", path, std::move(h)); }
  RouteGroup group(std::string_view prefix) const;

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void use(Middleware m);
  // Registers `path` for `method`. Path segments ":name" match one non-empty
  // segment; a last segment "*name" matches the rest of the path (with its
  // leading "/"). Both are available to the handler in Request::params.
  void handle(std::string_view method, std::string_view path, Handler h);
  RouteGroup group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

  // Answers one request. Safe to call from many threads once the routes are
  // registered.
  void serve(Request& req, Response& res) const;
  // serve() as a Handler for the HTTP server; the router must outlive it.
  Handler handler() const;

 private:
  struct Node;
  const Node* match(const std::string& method, std::string_view path, Request* req) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middlewares_;
};

// The recovery middleware: a crash (an exception of any kind) in a later
// middleware or the handler is logged to standard error and answered 500 with
// an empty body.
Middleware recovery();

// The percent-decoded form of a path ("%2F" gives "/"), or nullopt-like
// failure when an escape is malformed.
bool decodePath(std::string_view raw, std::string& out);

}  // namespace zelta::net

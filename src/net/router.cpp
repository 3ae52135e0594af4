/*
 * Matches requests to handlers through a tree with one level per path segment and runs the result
 * behind the middlewares. handle grows the tree, and RouteGroup prepends its prefix before calling
 * it. serve answers bad encodings and trailing-slash redirects itself, so middlewares see only
 * matched requests and 404s. The search takes no lock and returns pointers into the tree, so
 * routes and middlewares must be registered before serving starts.
 */
#include "net/router.h"

#include "core/strings.h"

#include <map>

#include "core/log.h"

namespace zelta::net {

// One position in the path. It has at most one parameter child, hence one parameter name per
// position, whatever follows it.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  // Keyed by method.
  std::map<std::string, Handler, std::less<>> handlers;
  std::map<std::string, std::pair<std::string, Handler>, std::less<>> catchAll;
};

namespace {

// The views point into path, which must outlive them. A trailing slash leaves an empty last
// segment: "/a/" gives "a" and "", "/a" just "a", which keeps the two routes apart.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Drops one of two meeting slashes but adds none: "/api/" and "/x" give "/api/x", "/api" and "x"
// give "/apix".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() == '/' && !b.empty() && b.front() == '/') out.pop_back();
  out += b;
  return out;
}

}  // namespace

bool decodePath(std::string_view raw, std::string& out) {
  auto decoded = percentDecode(raw, false);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

RouteGroup& RouteGroup::handle(std::string_view method, std::string_view path, Handler h) {
  router_.handle(method, joinPath(prefix_, path), std::move(h));
  return *this;
}

RouteGroup RouteGroup::group(std::string_view prefix) const {
  return RouteGroup(router_, joinPath(prefix_, prefix));
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::use(Middleware m) {
  middlewares_.push_back(std::move(m));
}

// Walks the tree, making missing nodes. Registering the same method and path again replaces the
// earlier handler.
void Router::handle(std::string_view method, std::string_view path, Handler h) {
  Node* n = root_.get();
  auto segs = segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s[0] == '*') {
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the path");
      n->catchAll[std::string(method)] = {std::string(s.substr(1)), std::move(h)};
      return;
    }
    if (!s.empty() && s[0] == ':') {
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = std::string(s.substr(1));
      } else if (n->paramName != s.substr(1)) {
        throw std::logic_error("conflicting parameter names at " + std::string(path));
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  n->handlers[std::string(method)] = std::move(h);
}

namespace {

// Depth-first: a literal segment is tried before a parameter, a parameter
// before a catch-all.
template <class NodeT>
const Handler* find(const NodeT* n, const std::vector<std::string_view>& segs, size_t i,
                    const std::string& method, std::map<std::string, std::string>& params) {
  if (i == segs.size()) {
    auto it = n->handlers.find(method);
    return it == n->handlers.end() ? nullptr : &it->second;
  }
  // A failed branch falls through to the next kind. Handlers are per method, so with GET /u/me and
  // POST /u/:id a POST to /u/me ends at the parameter.
  if (auto it = n->statics.find(segs[i]); it != n->statics.end())
    if (auto h = find(it->second.get(), segs, i + 1, method, params)) return h;
  if (n->param && !segs[i].empty()) {
    if (auto h = find(n->param.get(), segs, i + 1, method, params)) {
      // Set only while unwinding from a match, so abandoned branches leave nothing behind in
      // params.
      params[n->paramName] = std::string(segs[i]);
      return h;
    }
  }
  if (auto it = n->catchAll.find(method); it != n->catchAll.end()) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params[it->second.first] = std::move(rest);
    return &it->second.second;
  }
  return nullptr;
}

}  // namespace

void Router::serve(Request& req, Response& res) const {
  if (!decodePath(req.path, req.decodedPath)) {
    res.status = 400;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "400 Bad Request";
    return;
  }
  std::map<std::string, std::string> params;
  const Handler* h = find(root_.get(), segments(req.decodedPath), 0, req.method, params);

  if (!h && req.decodedPath != "/" && !req.decodedPath.empty()) {
    // A registered path that differs only by its trailing slash: send the
    // client there before any middleware runs.
    std::string other = req.decodedPath;
    if (other.back() == '/')
      other.pop_back();
    else
      other += '/';
    std::map<std::string, std::string> ignored;
    if (find(root_.get(), segments(other), 0, req.method, ignored)) {
      // Built from the raw path so that its escapes survive in the header.
      std::string loc = req.path;
      if (!loc.empty() && loc.back() == '/')
        loc.pop_back();
      else if (req.decodedPath.back() == '/')
        loc.resize(loc.size() - 3);  // the slash came as "%2F"
      else
        loc += '/';
      // Never hand out a scheme-relative location ("//host/...").
      if (loc.size() < 2 || loc[1] != '/') {
        if (!req.query.empty()) loc += "?" + req.query;
        // 307 makes the client repeat the method and body; 301 is kept for GET.
        bool get = req.method == "GET";
        res.status = get ? 301 : 307;
        res.setHeader("Location", loc);
        if (get || req.method == "HEAD") {
          res.setHeader("Content-Type", "text/html; charset=utf-8");
          res.body = "<a href=\"" + htmlEscape(loc) + "\">" +
                     (get ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
        }
        return;
      }
    }
  }

  if (h) req.params = std::move(params);
  Handler notFound = [](Request&, Response& r) {
    r.status = 404;
    r.setHeader("Content-Type", "text/plain");
    r.body = "404 page not found";
  };
  const Handler& last = h ? *h : notFound;
  // Each next() runs index i + 1, and a middleware that does not call it ends the chain. next
  // refers to locals of serve, so it must not be used after serve returns.
  std::function<void(size_t)> run = [&](size_t i) {
    if (i == middlewares_.size()) return last(req, res);
    middlewares_[i](req, res, [&run, i] { run(i + 1); });
  };
  run(0);
}

// Captures this, so the router must outlive the handler.
Handler Router::handler() const {
  return [this](Request& req, Response& res) { serve(req, res); };
}

// Catches only what the middlewares after it and the final handler throw, so its place in the
// use() order matters. The response is replaced whole, dropping headers set earlier.
Middleware recovery() {
  return [](Request& req, Response& res, const Next& next) {
    try {
      next();
    } catch (const std::exception& e) {
      log::info("[Recovery] panic recovered: {} {}: {}", req.method, log::quote(req.path),
                e.what());
      res = Response{};
      res.status = 500;
    } catch (...) {
      log::info("[Recovery] panic recovered: {} {}: unknown exception", req.method,
                log::quote(req.path));
      res = Response{};
      res.status = 500;
    }
  };
}

}  // namespace zelta::net

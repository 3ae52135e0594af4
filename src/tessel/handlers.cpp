/*
 * Answers the requests of a rotation captcha and serves its built-in page. handle calls route and
 * turns exceptions into a 500 answer. A challenge passes through three requests: info stores a new
 * id without an angle, img draws a turned picture and records its angle under that id, and verify
 * takes the id out of the store and compares the angle sent. The requests share the store and the
 * id generator in Captcha; the random generator for picking pictures is per thread.
 */
#include "tessel/handlers.h"

#include <execinfo.h>

#include <charconv>
#include <exception>
#include <random>

#include "core/json.h"
#include "core/strings.h"
#include "net/form.h"
#include "tessel/assets.h"
#include "tessel/captcha_img.h"
#include "tessel/tlog.h"

#include <fmt/core.h>

namespace zelta::tessel {

namespace {

constexpr char kApiPrefix[] = "/api/v1/captcha/";
constexpr char kNotFound[] = "404 page not found";

// The code in the body is separate from the HTTP status: info and verify report failures as status
// 200 with code 1, img as 403 with code 1.
void answer(net::Response& res, int status, int code, std::string_view msg) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = "{\"code\":" + std::to_string(code) + ",\"msg\":" + json::quote(msg) + "}\n";
}

// A base-10 integer: optional sign, digits only, within 64 bits.
std::optional<long long> parseInt(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  unsigned long long mag = 0;
  // An unsigned from_chars accepts no sign, so "+-5" fails here, and the test of p turns away
  // trailing characters as in "12x".
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  constexpr unsigned long long kMax = 9223372036854775807ull;
  if (neg) {
    // The negative range reaches one further than the positive. Its lowest value is returned as
    // min(), because its magnitude does not fit a long long and could not be negated.
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<long long>::min() : -(long long)mag;
  }
  if (mag > kMax) return std::nullopt;
  return (long long)mag;
}

std::string contentType(std::string_view path) {
  // The extension runs from the last dot and is matched with case, so "a.PNG" and a name without a
  // dot both end as application/octet-stream.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

const Asset* findAsset(std::string_view path) {
  for (const Asset& a : pageAssets())
    if (a.path == path) return &a;
  return nullptr;
}

void pageShell(net::Response& res) {
  const Asset* index = findAsset("index.html");
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=UTF-8");
  res.body = index ? std::string(index->data) : std::string();
}

void notFound(net::Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain");
  res.body = kNotFound;
}

// GET /static/*: a built-in file, or the listing of a built-in directory.
void assetHandler(const std::string& rawPath, net::Response& res) {
  auto decoded = percentDecode(rawPath, false);
  if (!decoded) return notFound(res);
  // route passes only paths that begin with "/static/", so there is a leading slash to drop; asset
  // paths have none.
  std::string path = decoded->substr(1);  // "static/..."
  if (const Asset* a = findAsset(path)) {
    res.status = 200;
    res.setHeader("Content-Type", contentType(path));
    res.body = std::string(a->data);
    return;
  }
  std::string dir = path;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::vector<std::string> entries;
  // Reduces the assets below dir to its direct children: under "static/", "static/js/app.js"
  // becomes "js/". The assets are sorted by path, so those of one subdirectory are neighbours and
  // comparing with the last entry is enough to drop repeats.
  for (const Asset& a : pageAssets()) {
    if (a.path.substr(0, dir.size()) != dir) continue;
    std::string_view rest = a.path.substr(dir.size());
    auto slash = rest.find('/');
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (entries.empty() || entries.back() != entry) entries.push_back(entry);
  }
  if (entries.empty()) return notFound(res);
  if (path.back() != '/') {
    // Relative links in the listing need the trailing slash.
    res.status = 301;
    // Uses the path as it was sent, so its percent escapes survive the redirect.
    res.setHeader("Location", rawPath + "/");
    return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = "<pre>\n";
  for (const std::string& e : entries)
    res.body += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
  res.body += "</pre>\n";
}

std::mt19937& pickGenerator() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::string getIp(const net::Request& req) {
  if (const std::string* ip = req.header("X-Waf-Ip"); ip && !ip->empty()) return *ip;
  return req.peer;
}

void info(Captcha& c, net::Request&, net::Response& res) {
  std::string id = c.ids.next();
  // Challenge{} has no angle, so a verify that comes before any img answers "failed" and uses up
  // the id.
  if (Status st = c.store.set(id, Challenge{}); !st) return answer(res, 200, 1, st.err());
  answer(res, 200, 0, id);
}

// May be called again for the same id: each success replaces the stored angle and restarts the
// id's life, so only the angle recorded last can verify.
void img(Captcha& c, net::Request& req, net::Response& res) {
  std::string id = net::queryValue(req.query, "id");
  if (id.empty()) return answer(res, 403, 1, "no id");
  // Tested before a picture is loaded, so an unknown id costs no drawing. The get also marks the
  // id as recently used, which keeps it from being the next one evicted.
  if (!c.store.get(id)) return answer(res, 403, 1, "Key not found.");
  // Must come before the pick: with an empty list, size() - 1 would wrap to a huge upper bound.
  if (c.images.empty()) return answer(res, 403, 1, "no images found");
  std::uniform_int_distribution<size_t> pick(0, c.images.size() - 1);
  const std::string& name = c.images[pick(pickGenerator())];
  auto picture = getCaptchaImg(c.root + "/images/" + name, kImgSize);
  if (!picture) return answer(res, 403, 1, picture.err());
  // Only a still-live id takes the angle: a verify that consumed the id while
  // the picture was being drawn must not see it come back to life.
  if (!c.store.update(id, Challenge{true, picture->angle}))
    return answer(res, 403, 1, "Key not found.");
  res.status = 200;
  res.setHeader("Content-Type", "image/png");
  res.body = std::move(picture->png);
}

void verify(Captcha& c, net::Request& req, net::Response& res) {
  std::string id = net::queryValue(req.query, "id");
  std::string angle = net::queryValue(req.query, "angle");
  if (id.empty() || angle.empty()) return answer(res, 200, 1, "no enough params");
  auto n = parseInt(angle);
  if (!n) return answer(res, 200, 1, "bad angle param");
  // Malformed requests have returned by now and leave the id usable. From here on the id is spent,
  // whatever the result, so each one allows a single guess.
  auto entry = c.store.take(id);
  if (!entry) return answer(res, 200, 1, "Key not found.");
  if (!entry->hasAngle) return answer(res, 200, 1, "failed");
  long long a = entry->angle;
  // Both bounds are exclusive: for a stored 90, 86 to 94 pass while 85 and 95 fail. Stored angles
  // run from 5 to 354, so the window stays within 1 to 358 and needs no wrap at 360.
  if (a - 5 < *n && *n < a + 5) {
    res.setHeader("X-Waf-Token", "xwt:" + getIp(req));
    return answer(res, 200, 0, "success");
  }
  answer(res, 200, 1, "failed");
}

namespace {

void route(Captcha& c, net::Request& req, net::Response& res) {
  const std::string& path = req.path;
  if (path.rfind(kApiPrefix, 0) == 0) {
    // The group's middleware: set before the handler runs, so every answer
    // of the group carries it.
    res.setHeader("Cache-Control", "private, no-cache, no-store, must-revalidate");
    // sizeof counts the terminating zero of the prefix, hence the - 1.
    std::string_view rest = std::string_view(path).substr(sizeof kApiPrefix - 1);
    if (req.method == "GET") {
      if (rest == "info") return info(c, req, res);
      if (rest == "img") return img(c, req, res);
      if (rest == "verify") return verify(c, req, res);
    }
    return notFound(res);
  }
  if (req.method == "GET" && path.rfind("/static/", 0) == 0) return assetHandler(path, res);
  // Other methods on /static/ paths end up here as well.
  pageShell(res);
}

}  // namespace

namespace {

// Up to 4 KiB of the current thread's call stack.
std::string stackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string stack;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && stack.size() < 4096; i++)
      stack += std::string(names[i]) + "\n";
    // backtrace_symbols returns one allocated block that holds the strings too, so a single free
    // releases everything.
    free(names);
  }
  // The loop stops only once the text has reached the limit, so the last name may have run past
  // it.
  if (stack.size() > 4096) stack.resize(4096);
  return stack;
}

void recovered(std::string_view what, net::Response& res) {
  std::string line = fmt::format("[PANIC RECOVER] {} {}\n", what, stackText());
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Starts from an empty response, which drops whatever the handler had set, Cache-Control
  // included.
  res = net::Response{};
  res.status = 500;
  res.setHeader("Content-Type", "text/plain");
  res.body = "500 Internal Server Error";
}

}  // namespace

// Only C++ exceptions become a 500; a signal such as a segmentation fault is not caught here.
void handle(Captcha& c, net::Request& req, net::Response& res) {
  try {
    route(c, req, res);
  } catch (const std::exception& e) {
    recovered(e.what(), res);
  } catch (...) {
    recovered("unknown exception", res);
  }
}

}  // namespace zelta::tessel

/*
 * Sends commands to the engine nodes over HTTP and turns their answers into a Status. The public
 * calls pick the node or nodes from the configuration, httpGet and httpPost go through send and
 * the shared client, and judge decides success from the body. Each call reads the configuration
 * anew and nothing is retried.
 */
#include "vantor/engine/engine_client.h"

#include "core/config.h"
#include "net/client.h"

namespace zelta::vantor::engine {
namespace {

// Gives an empty list when the configuration has none, so callers test only for emptiness.
const std::vector<std::string>& nodes() {
  static const std::vector<std::string> none;
  const auto& list = GetConf().WafNodes;
  return list ? *list : none;
}

Result<net::ClientResponse> send(const std::string& method, const std::string& node,
                                 const std::string& action, const std::string* body) {
  net::ClientRequest req;
  req.method = method;
  req.url = adminUrl(node, action);
  // A null body marks a request without content; an empty but present body still gets the JSON
  // content type.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.timeout = callTimeout();
  req.connectTimeout = req.timeout;
  // A time-out fails like any transport failure; curl's text says how long it waited.
  return net::HttpClient::shared().send(req);
}

}  // namespace

std::string adminUrl(std::string_view node, std::string_view action) {
  std::string url = "http://";
  url += node;
  url += "/zelta/admin/";
  url += action;
  return url;
}

Status judge(std::string body) {
  if (body.find("success") != std::string::npos) return {};
  return fail(std::move(body));
}

// The text x "y" becomes {"err":"x \"y\""}.
std::string jsonErrorText(std::string_view msg) {
  std::string out = "{\"err\":\"";
  for (char c : msg) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += "\"}";
  return out;
}

// A setting of 0 gives 5 seconds, 30 gives 30, and 900 is cut to 600.
std::chrono::milliseconds callTimeout() {
  int64_t secs = GetConf().EngineTimeout;
  if (secs <= 0) return kDefaultTimeout;
  // The shared client caps every exchange anyway; keep the product in range.
  if (secs > 600) secs = 600;
  return std::chrono::seconds(secs);
}

Status httpGet(const std::string& node, const std::string& action) {
  auto res = send("GET", node, action, nullptr);
  if (!res) return res.error();
  return judge(std::move(res->body));
}

Status httpPost(const std::string& node, const std::string& action, const std::string& body) {
  auto res = send("POST", node, action, &body);
  if (!res) return fail(jsonErrorText(res.err()));
  return judge(std::move(res->body));
}

Status NotifyChanges(const std::string& action) {
  const auto& list = nodes();
  if (list.empty()) return {};
  return httpGet(list.front(), action);
}

Status CheckRule(const std::string& content) {
  const auto& list = nodes();
  if (list.empty()) return fail(jsonErrorText("No WafNodes"));
  return httpPost(list.front(), "check", content);
}

Status PurgeCDN(const std::string& body) {
  // With no nodes the loop does nothing and the purge counts as done. After a failure the nodes
  // earlier in the list have already purged.
  for (const auto& node : nodes())
    if (Status st = httpPost(node, "purge", body); !st) return st;
  return {};
}

}  // namespace zelta::vantor::engine

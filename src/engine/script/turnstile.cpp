/*
 * Keeps the passes of clients that solved a Turnstile challenge and checks their tokens off the
 * calling threads. A rule's widget is stored by remember, the page posts the solved token, verify
 * queues a job, and a worker asks the verify endpoint and on success calls markVerified, after
 * which admit lets that address through. So remember must come before verify, or the token is
 * refused. One mutex guards passes and widgets, another the job queue; no code here holds both, or
 * keeps either during a network call.
 */
#include "engine/script/turnstile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "engine/text.h"
#include "engine/script/request_fields.h"
#include "net/client.h"

namespace zelta::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Verify requests waiting for a thread at most; past that the client simply
// solves the challenge again.
constexpr size_t kMaxQueued = 1000;

// A double quote must not survive, since page() puts the result inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

struct Turnstile::Impl {
  Options options;

  // A pass and its entry in byExpiry exist together: the stored iterator lets erase remove the
  // index entry directly, without searching among equal expiry times.
  struct Pass {
    Clock::time_point expiry;
    int64_t remaining;  // requests left; 0 or less: no request limit
    std::multimap<Clock::time_point, std::string>::iterator byExpiry;
  };
  struct Widget {
    std::string secret;
    int64_t ttl, maxRequests;
  };

  std::mutex mu;
  std::unordered_map<std::string, Pass> passes;
  std::multimap<Clock::time_point, std::string> byExpiry;
  std::unordered_map<std::string, Widget> widgets;

  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  // The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share
  // one key.
  static std::string key(std::string_view sitekey, std::string_view ip) {
    std::string k(sitekey);
    k += '\n';
    k += ip;
    return k;
  }

  // The index entry goes first, because the iterator to it lives in the pass that the second line
  // destroys. Callers hold mu.
  void erase(std::unordered_map<std::string, Pass>::iterator it) {
    byExpiry.erase(it->second.byExpiry);
    passes.erase(it);
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(queueMu);
        queueCv.wait(lock, [&] { return stopping || !queue.empty(); });
        // Waking with an empty queue means stopping. Jobs still queued at shutdown are run first,
        // so their callbacks are called.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
};

Turnstile::Turnstile(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  int n = std::max(1, impl_->options.threads);
  for (int i = 0; i < n; ++i)
    impl_->threads.emplace_back([this] { impl_->work(); });
}

Turnstile::~Turnstile() {
  {
    std::lock_guard lock(impl_->queueMu);
    impl_->stopping = true;
  }
  impl_->queueCv.notify_all();
  for (auto& t : impl_->threads)
    t.join();
}

bool Turnstile::admit(std::string_view sitekey, std::string_view ip) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->passes.find(Impl::key(sitekey, ip));
  if (it == impl_->passes.end()) return false;
  if (Clock::now() >= it->second.expiry) {
    impl_->erase(it);
    return false;
  }
  // A pass with 3 requests counts down 2, 1, 0 and is erased while its third request is still
  // admitted. The erase matters because a stored 0 would mean no limit.
  if (it->second.remaining > 0 && --it->second.remaining == 0) impl_->erase(it);
  return true;
}

void Turnstile::remember(std::string_view sitekey, std::string_view secret, int64_t ttlSeconds,
                         int64_t maxRequests) {
  std::lock_guard lock(impl_->mu);
  auto& widgets = impl_->widgets;
  auto it = widgets.find(std::string(sitekey));
  if (it != widgets.end()) {
    it->second = {std::string(secret), ttlSeconds, maxRequests};
    return;
  }
  // The map has no useful order, so the widget dropped is an arbitrary one; its tokens are refused
  // until a rule names it again.
  if (widgets.size() >= impl_->options.maxWidgets) widgets.erase(widgets.begin());
  widgets.emplace(std::string(sitekey), Impl::Widget{std::string(secret), ttlSeconds, maxRequests});
}

void Turnstile::markVerified(std::string_view sitekey, std::string_view ip, int64_t ttlSeconds,
                             int64_t maxRequests) {
  if (ttlSeconds <= 0) return;
  std::lock_guard lock(impl_->mu);
  std::string k = Impl::key(sitekey, ip);
  // The old pass goes first, since the emplace below would keep it and leave a second index entry.
  if (auto it = impl_->passes.find(k); it != impl_->passes.end()) impl_->erase(it);
  // Full: drop what has expired, then the passes that would end first.
  auto now = Clock::now();
  // byExpiry is sorted, so its first entry is the soonest to end. With a limit of 2 and two live
  // passes, one is dropped to make room for the new one; with a limit of 0 the loop empties the
  // store.
  while (!impl_->byExpiry.empty() && (impl_->passes.size() >= impl_->options.maxAddresses ||
                                      impl_->byExpiry.begin()->first <= now)) {
    impl_->erase(impl_->passes.find(impl_->byExpiry.begin()->second));
  }
  if (impl_->options.maxAddresses == 0) return;
  auto expiry = now + std::chrono::seconds(ttlSeconds);
  auto pos = impl_->byExpiry.emplace(expiry, k);
  impl_->passes.emplace(std::move(k), Impl::Pass{expiry, maxRequests, pos});
}

void Turnstile::verify(std::string sitekey, std::string token, std::string ip,
                       std::function<void(bool)> done) {
  std::optional<Impl::Widget> widget;
  {
    std::lock_guard lock(impl_->mu);
    // Copied under the lock, so the job can go on even if the widget is replaced or evicted
    // meanwhile.
    if (auto it = impl_->widgets.find(sitekey); it != impl_->widgets.end()) widget = it->second;
  }
  std::function<void()> job = [this, widget, sitekey = std::move(sitekey), token = std::move(token),
                               ip = std::move(ip), done] {
    bool ok = false;
    if (widget && !token.empty()) {
      net::ClientRequest req;
      req.method = "POST";
      req.url = impl_->options.verifyUrl;
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.body = "secret=" + percentEncode(widget->secret) + "&response=" + percentEncode(token) +
                 "&remoteip=" + percentEncode(ip);
      req.timeout = impl_->options.timeout;
      req.caFile = impl_->options.caFile;
      auto res = net::HttpClient::shared().send(req);
      if (!res) {
        zelta::log::info("turnstile verify: {}", res.err());
      } else if (res->status == 200) {
        // Malformed JSON gives a discarded value instead of an exception; is_object is false for
        // it, so value(), which throws on non-objects, is not reached.
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        ok = j.is_object() && j.value("success", false) == true;
      } else {
        zelta::log::info("turnstile verify: status {}", res->status);
      }
      // Marked before done runs, so a request that follows the callback already finds the pass.
      if (ok) markVerified(sitekey, ip, widget->ttl, widget->maxRequests);
    }
    if (done) done(ok);
  };
  {
    std::lock_guard lock(impl_->queueMu);
    if (impl_->queue.size() < kMaxQueued) {
      impl_->queue.push_back(std::move(job));
      // A moved-from function is in an unspecified state; setting it to null makes the test below
      // mean "not queued". In that case done runs on the calling thread, before verify returns.
      job = nullptr;
    }
  }
  if (job) {
    // Too many waiting: refuse at once rather than queue without bound.
    if (done) done(false);
    return;
  }
  impl_->queueCv.notify_one();
}

bool Turnstile::parseVerifyBody(std::string_view body, std::string* sitekey, std::string* token) {
  Params params = parseUrlEncoded(body);
  bool haveKey = false, haveToken = false;
  for (auto& [name, values] : params) {
    // An empty value counts as missing. One output may have been set even when the result is
    // false.
    if (name == "sitekey" && !values[0].empty()) {
      *sitekey = values[0];
      haveKey = true;
    } else if (name == "token" && !values[0].empty()) {
      *token = values[0];
      haveToken = true;
    }
  }
  return haveKey && haveToken;
}

std::string Turnstile::page(std::string_view sitekey) {
  // The key travels in a data attribute, escaped for HTML; the script reads
  // it from there, so no text of the rule ever lands inside script code.
  std::string html = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>安全验证</title>
<script src="https://challenges.cloudflare.com/turnstile/v0/api.js" async defer></script>
<style>body{font-family:sans-serif;display:flex;flex-direction:column;align-items:center;margin-top:15vh;color:#333}</style>
</head>
<body>
<p>请完成安全验证后继续访问</p>
<div class="cf-turnstile" data-sitekey=")";
  html += htmlEscape(sitekey);
  html += R"(" data-callback="zeltaTurnstileDone"></div>
<p id="zelta-status"></p>
<script>
function zeltaTurnstileDone(token) {
  var key = document.querySelector('.cf-turnstile').getAttribute('data-sitekey');
  var status = document.getElementById('zelta-status');
  fetch(')";
  // Goes unescaped into a single-quoted script string, which works for a fixed path without quotes
  // or backslashes.
  html += kVerifyPath;
  html += R"(', {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'Content-Type': 'application/x-www-form-urlencoded'},
    body: 'sitekey=' + encodeURIComponent(key) + '&token=' + encodeURIComponent(token)
  }).then(function (r) {
    if (r.ok) { location.reload(); } else { status.textContent = '验证失败，请刷新页面重试'; }
  }, function () { status.textContent = '网络错误，请刷新页面重试'; });
}
</script>
</body>
</html>
)";
  return html;
}

}  // namespace zelta::engine

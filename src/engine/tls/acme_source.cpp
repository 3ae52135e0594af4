/*
 * Turns server names into TLS contexts by asking an HTTP endpoint, and keeps the results in a
 * table that one mutex guards together with a job queue and a reply queue. A name that needs a
 * request becomes a job; a fetcher thread runs it through request, and complete stores the outcome
 * and answers the callers who waited. Outcomes known at once go through the reply queue to a
 * delivery thread instead. Shutdown joins the fetchers before the delivery thread, so callbacks on
 * both paths still run.
 */
#include "engine/tls/acme_source.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "engine/text.h"
#include "core/result.h"
#include "engine/tls/cert_store.h"
#include "net/client.h"

namespace zelta::engine {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Seconds = std::chrono::duration<double>;

constexpr auto kDay = std::chrono::hours(24);
// Longer answers are taken as this long, which keeps the clock arithmetic
// far from overflowing.
constexpr auto kLongestTtl = std::chrono::hours(24 * 3650);

std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A context not yet in the table; ttl is in fractional seconds because the answer may carry any
// JSON number.
struct Issued {
  std::shared_ptr<SSL_CTX> ctx;
  Seconds ttl{};
};

}  // namespace

struct AcmeSource::State {
  std::string url;
  std::string caFile;
  std::chrono::seconds failureTtl;
  bool http2 = false;
  Clock clock;
  AcmeTuning tuning;

  // One name's state. expires and refreshAt mean something only while ctx is set, and failedUntil
  // at its default holds nothing back. While inFlight is set, one job owns the name and later
  // callers join waiters.
  struct Entry {
    std::shared_ptr<SSL_CTX> ctx;
    TimePoint expires{};
    TimePoint refreshAt{};
    TimePoint failedUntil{};
    bool inFlight = false;
    std::vector<Done> waiters;
  };

  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::size_t sweepAt = 1024;
  std::deque<std::string> jobs;
  std::condition_variable jobsCv;
  bool stopping = false;
  std::deque<std::pair<Done, std::shared_ptr<SSL_CTX>>> replies;
  std::condition_variable repliesCv;
  bool repliesStopping = false;
  std::vector<std::thread> fetchers;
  std::thread deliverer;

  // Under mu.
  void reply(Done done, std::shared_ptr<SSL_CTX> ctx) {
    replies.emplace_back(std::move(done), std::move(ctx));
    repliesCv.notify_one();
  }

  // Under mu: starts one background refresh when the entry is due for it.
  void maybeRefresh(const std::string& key, Entry& e, TimePoint now) {
    // The failedUntil test matters while an old context still serves: without it, a failed renewal
    // would be queued again at the next lookup.
    if (now < e.refreshAt || e.inFlight || now < e.failedUntil) return;
    // A full queue only postpones the refresh, since refreshAt stays in the past and a later
    // lookup tries again.
    if (jobs.size() >= tuning.maxQueued) return;
    e.inFlight = true;
    jobs.push_back(key);
    jobsCv.notify_one();
  }

  // Under mu: forgets names that hold nothing worth keeping, so a stream of
  // made-up names cannot grow the table without end.
  void sweep(TimePoint now) {
    if (entries.size() < sweepAt) return;
    for (auto it = entries.begin(); it != entries.end();) {
      const Entry& e = it->second;
      // An entry in flight has to stay, because its waiters live in it and complete looks it up
      // again.
      bool useless = !e.inFlight && (!e.ctx || now >= e.expires) && now >= e.failedUntil;
      it = useless ? entries.erase(it) : std::next(it);
    }
    // Doubling keeps the full scan rare: with 3000 entries left, the next one comes at 6000.
    sweepAt = std::max<std::size_t>(1024, entries.size() * 2);
  }

  Result<Issued> request(const std::string& name) {
    net::ClientRequest req;
    req.url = url + (url.find('?') == std::string::npos ? "?" : "&") + queryFor(name);
    req.timeout = tuning.timeout;
    req.caFile = caFile;
    // Runs without mu, so lookups go on while this blocks; the settings it reads are fixed before
    // the threads start.
    auto res = net::HttpClient::shared().send(req);
    if (!res) return res.error();
    if (res->status != 200) return fail("HTTP status " + std::to_string(res->status));
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the answer is not a JSON object");
    // The presence of err makes the answer a failure, whatever its value; one that is not a string
    // is reported as its JSON text.
    if (auto it = doc.find("err"); it != doc.end())
      return fail(it->is_string() ? it->get<std::string>() : it->dump());
    auto cert = doc.find("cert");
    auto key = doc.find("key");
    auto ttl = doc.find("ttl");
    if (cert == doc.end() || !cert->is_string() || key == doc.end() || !key->is_string() ||
        ttl == doc.end() || !ttl->is_number())
      return fail("the answer lacks cert, key or ttl");
    double seconds = ttl->get<double>();
    if (!(seconds > 0)) return fail("the answer's ttl is not positive");
    std::string error;
    auto ctx = makeServerContext(cert->get_ref<const std::string&>(),
                                 key->get_ref<const std::string&>(), http2, &error);
    if (!ctx) return fail(error);
    Issued out;
    out.ctx = std::move(ctx);
    // The cap is applied while the value is still a double. Converting something like 1e300
    // seconds to clock ticks first would overflow.
    out.ttl = std::min(Seconds(seconds), Seconds(kLongestTtl));
    return out;
  }

  void complete(const std::string& key, Result<Issued> got, bool logFailure) {
    std::vector<Done> waiters;
    std::shared_ptr<SSL_CTX> answer;
    {
      std::lock_guard lk(mu);
      TimePoint now = clock();
      Entry& e = entries[key];
      e.inFlight = false;
      if (got) {
        auto ttl = std::chrono::duration_cast<TimePoint::duration>(got->ttl);
        // Refresh when a tenth of the time or a day is left, whichever comes
        // first, but not before half of it has passed: a short answer would
        // otherwise be asked for again at every handshake.
        auto window = std::max<TimePoint::duration>(ttl / 10, kDay);
        e.ctx = got->ctx;
        e.expires = now + ttl;
        // A ttl of 90 days gives a window of 9 days and a refresh on day 81. For one hour the
        // window is a whole day, so the second term wins and the refresh is due after 30 minutes.
        e.refreshAt = std::max(e.expires - window, now + ttl / 2);
        e.failedUntil = {};
      } else if (logFailure) {
        e.failedUntil = now + failureTtl;
      }
      // A failed refresh leaves a context that is still fresh in place, so the waiters get that
      // one; an expired one must not be handed out.
      if (e.ctx && now >= e.expires) e.ctx.reset();
      answer = e.ctx;
      // Taken under the same lock that clears inFlight, so no caller can join a list that has
      // already been answered.
      waiters.swap(e.waiters);
    }
    if (!got && logFailure)
      log::info("certificate for {}: {}; asking again in {}s", key, got.err(), failureTtl.count());
    // Called with mu released, because a callback may call cached or fetch, which lock it.
    for (auto& done : waiters)
      done(answer);
  }

  void fetchLoop() {
    for (;;) {
      std::string key;
      bool shuttingDown;
      {
        std::unique_lock lk(mu);
        jobsCv.wait(lk, [&] { return stopping || !jobs.empty(); });
        // Empty here means stopping. Jobs still queued at shutdown are worked off first, as their
        // waiters are owed a call.
        if (jobs.empty()) return;
        key = std::move(jobs.front());
        jobs.pop_front();
        shuttingDown = stopping;
      }
      if (shuttingDown) {
        // Answers the waiters without a request, and neither logs nor caches this as a failure of
        // the name.
        complete(key, fail("shutting down"), false);
      } else {
        complete(key, request(key), true);
      }
    }
  }

  void deliverLoop() {
    for (;;) {
      std::pair<Done, std::shared_ptr<SSL_CTX>> r;
      {
        std::unique_lock lk(mu);
        repliesCv.wait(lk, [&] { return repliesStopping || !replies.empty(); });
        // Leaves only once the queue is drained, so replies queued before the stop are still
        // delivered.
        if (replies.empty()) return;
        r = std::move(replies.front());
        replies.pop_front();
      }
      r.first(std::move(r.second));
    }
  }
};

AcmeSource::AcmeSource(std::string url, std::string caFile, std::chrono::seconds failureTtl,
                       bool http2, Clock clock, AcmeTuning tuning)
    : s_(std::make_unique<State>()) {
  s_->url = std::move(url);
  s_->caFile = std::move(caFile);
  s_->failureTtl = failureTtl;
  s_->http2 = http2;
  s_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  s_->tuning = tuning;
  // With no fetcher, queued names would never complete and their callbacks would never run.
  if (s_->tuning.threads == 0) s_->tuning.threads = 1;
  for (unsigned i = 0; i < s_->tuning.threads; ++i)
    s_->fetchers.emplace_back([st = s_.get()] { st->fetchLoop(); });
  s_->deliverer = std::thread([st = s_.get()] { st->deliverLoop(); });
}

AcmeSource::~AcmeSource() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->jobsCv.notify_all();
  }
  // Waits for requests in progress. Callbacks run by these threads may still queue replies, which
  // is why the deliverer is stopped afterwards.
  for (auto& t : s_->fetchers)
    t.join();
  {
    std::lock_guard lk(s_->mu);
    s_->repliesStopping = true;
    s_->repliesCv.notify_all();
  }
  s_->deliverer.join();
}

std::shared_ptr<SSL_CTX> AcmeSource::cached(std::string_view name) {
  std::string key = lowerName(name);
  std::lock_guard lk(s_->mu);
  auto it = s_->entries.find(key);
  if (it == s_->entries.end()) return nullptr;
  State::Entry& e = it->second;
  TimePoint now = s_->clock();
  if (!e.ctx || now >= e.expires) return nullptr;
  s_->maybeRefresh(key, e, now);
  return e.ctx;
}

void AcmeSource::fetch(const std::string& name, Done done) {
  std::string key = lowerName(name);
  std::lock_guard lk(s_->mu);
  if (key.empty() || s_->stopping) {
    s_->reply(std::move(done), nullptr);
    return;
  }
  TimePoint now = s_->clock();
  // Must come before the reference below is taken, since the sweep may erase this very name.
  s_->sweep(now);
  State::Entry& e = s_->entries[key];
  if (e.ctx && now < e.expires) {
    s_->maybeRefresh(key, e, now);
    s_->reply(std::move(done), e.ctx);
    return;
  }
  e.ctx.reset();
  if (now < e.failedUntil) {
    s_->reply(std::move(done), nullptr);
    return;
  }
  // Reached also when a background refresh outlasts the old context; the caller then shares that
  // request.
  if (e.inFlight) {
    e.waiters.push_back(std::move(done));
    return;
  }
  if (s_->jobs.size() >= s_->tuning.maxQueued) {
    s_->reply(std::move(done), nullptr);
    return;
  }
  e.inFlight = true;
  e.waiters.push_back(std::move(done));
  s_->jobs.push_back(key);
  s_->jobsCv.notify_one();
}

std::string AcmeSource::queryFor(std::string_view name) {
  return "sni=" + percentEncode(name);
}

}  // namespace zelta::engine

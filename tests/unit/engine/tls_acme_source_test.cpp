// Certificates on demand against an in-process stand-in of vantor's ACME
// endpoint that counts the requests it gets.

#include "engine/tls/acme_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/tls/cert_store.h"
#include "net/server.h"
#include "tls_test_certs.h"

namespace zelta::engine {
namespace {

using namespace std::chrono_literals;
using testing::KeyPair;
using testing::makeCert;

// What the stand-in answers for a name, and what it was asked.
struct Answer {
  std::string body;
  int status = 200;
  std::chrono::milliseconds delay{0};
};

// Shared by the server's handlers and all tests, so mu guards every member. The counts run on for
// the whole program; each test therefore uses names of its own.
struct StandIn {
  std::mutex mu;
  std::map<std::string, Answer> answers;  // by the decoded name
  std::map<std::string, int> asked;
  std::vector<std::string> queries;  // raw

  void set(const std::string& name, Answer a) {
    std::lock_guard lk(mu);
    answers[name] = std::move(a);
  }
  int count(const std::string& name) {
    std::lock_guard lk(mu);
    return asked[name];
  }
};

StandIn& standIn() {
  // Never deleted: the detached server thread may still use it while the program's static objects
  // are being destroyed.
  static StandIn* s = new StandIn;
  return *s;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only a complete escape; a cut-off one such as "%4" at the end is copied as it
    // stands. "x%26admin%3D1" becomes "x&admin=1".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void handle(net::Request& req, net::Response& res) {
  // Everything after "sni=" counts as the name, so an unencoded '&' would go unnoticed here; the
  // raw query is recorded to let a test see the difference.
  std::string name = req.query.rfind("sni=", 0) == 0 ? percentDecode(req.query.substr(4)) : "";
  Answer a;
  {
    std::lock_guard lk(standIn().mu);
    standIn().asked[name]++;
    standIn().queries.push_back(req.query);
    auto it = standIn().answers.find(name);
    if (it != standIn().answers.end()) {
      a = it->second;
    } else {
      a.body = R"({"err":"no such name"})";
    }
  }
  // The answer was copied under the lock and the wait happens outside it, so a slow name holds up
  // neither set() and count() nor requests handled on other threads.
  std::this_thread::sleep_for(a.delay);
  res.status = a.status;
  res.body = a.body;
}

// One stand-in for the whole test program: serve() does not return.
std::string endpoint() {
  // The static's initializer runs once, on first use. Port 0 lets the system choose, and get()
  // blocks until onListen reports the number. The promise is shared because the detached thread
  // outlives this function; the -1 keeps get() from hanging if serve() returns without ever
  // listening.
  static std::string url = [] {
    auto ready = std::make_shared<std::promise<int>>();
    std::thread([ready] {
      net::ServerOptions opts;
      opts.addr = "127.0.0.1:0";
      opts.onListen = [ready](int p) { ready->set_value(p); };
      (void)net::serve(opts, handle);
      ready->set_value(-1);
    }).detach();
    return "http://127.0.0.1:" + std::to_string(ready->get_future().get()) + "/api/acme";
  }();
  return url;
}

std::string issued(const KeyPair& kp, double ttl) {
  return nlohmann::json{{"cert", kp.certPem}, {"key", kp.keyPem}, {"ttl", ttl}}.dump();
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic so that the source may read the time on another thread while the test advances it.
  std::atomic<int64_t> seconds{1000};
  // The returned function points back to this object, so the clock must outlive the source; the
  // tests declare it first for that reason.
  AcmeSource::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
  }
  void advance(std::chrono::seconds s) { seconds += s.count(); }
};

// fetch() made synchronous for the tests.
std::shared_ptr<SSL_CTX> fetchNow(AcmeSource& src, const std::string& name) {
  std::promise<std::shared_ptr<SSL_CTX>> p;
  auto f = p.get_future();
  src.fetch(name, [&p](std::shared_ptr<SSL_CTX> ctx) { p.set_value(std::move(ctx)); });
  // Null stands for a failed fetch as well as for no answer within ten seconds; the caller cannot
  // tell them apart.
  if (f.wait_for(10s) != std::future_status::ready) return nullptr;
  return f.get();
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return cond();
}

TEST(AcmeSource, ConcurrentFetchesOfOneNameShareOneRequest) {
  KeyPair kp = makeCert({"one.example.com"}, 90);
  // The 300 ms delay keeps the first request open while the other callers arrive, so they have to
  // join it. The ttl of 5e6 seconds is about 58 days, far from its end here.
  standIn().set("one.example.com", {issued(kp, 5e6), 200, 300ms});
  FakeClock clock;
  AcmeSource src(endpoint(), "", 60s, true, clock.fn());

  constexpr int kCallers = 50;
  std::mutex mu;
  std::set<SSL_CTX*> contexts;
  std::set<std::thread::id> doneThreads, callerThreads;
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      {
        std::lock_guard lk(mu);
        callerThreads.insert(std::this_thread::get_id());
      }
      // Asked in mixed case but answered and counted in lower case: the source must normalize the
      // name before it asks.
      src.fetch("One.Example.com", [&](std::shared_ptr<SSL_CTX> ctx) {
        std::lock_guard lk(mu);
        contexts.insert(ctx.get());
        doneThreads.insert(std::this_thread::get_id());
        ++calls;
      });
    });
  }
  for (auto& t : callers)
    t.join();
  ASSERT_TRUE(eventually([&] { return calls == kCallers; }));
  // Time for a surplus callback to show itself before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, kCallers);  // each exactly once
  EXPECT_EQ(standIn().count("one.example.com"), 1);
  // Fifty failures would also leave a single element, a null pointer, so the next check is needed
  // as well.
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_NE(*contexts.begin(), nullptr);
  for (auto id : doneThreads)
    EXPECT_EQ(callerThreads.count(id), 0u);
  // Held now: served from the cache without asking again.
  EXPECT_EQ(src.cached("one.example.com").get(), *contexts.begin());
  EXPECT_EQ(fetchNow(src, "one.example.com").get(), *contexts.begin());
  EXPECT_EQ(standIn().count("one.example.com"), 1);
}

TEST(AcmeSource, FailuresAreCachedForTheFailureTime) {
  // Made out to x.example.com but used for other names too. The last fetch of this test succeeds
  // with it, so the mismatch is not what makes the status and zero-ttl cases fail.
  KeyPair kp = makeCert({"x.example.com"}, 90);
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"err.example.com", {R"({"err":"bad sni: err.example.com"})"}},
      {"status.example.com", {issued(kp, 5e6), 500}},
      {"notjson.example.com", {"<html>"}},
      {"nocert.example.com", {R"({"key":"k","ttl":100})"}},
      {"badcert.example.com", {R"({"cert":"garbage","key":"k","ttl":100})"}},
      {"zerottl.example.com", {issued(kp, 0)}},
  };
  // The clock stands still during the loop, so the 60 seconds cannot run out and the five repeats
  // must be answered from the remembered failure.
  FakeClock clock;
  AcmeSource src(endpoint(), "", 60s, true, clock.fn());
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    standIn().set(c.name, c.answer);
    EXPECT_FALSE(fetchNow(src, c.name)) << c.name;
    EXPECT_EQ(standIn().count(c.name), 1) << c.name;
    for (int i = 0; i < 5; ++i)
      EXPECT_FALSE(fetchNow(src, c.name)) << c.name;
    EXPECT_EQ(standIn().count(c.name), 1) << c.name;
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("certificate for err.example.com: bad sni: err.example.com; asking again "
                     "in 60s"),
            std::string::npos)
      << log;

  // Once the failure time is over the name is asked for again.
  clock.advance(61s);
  standIn().set("err.example.com", {issued(kp, 5e6)});
  EXPECT_TRUE(fetchNow(src, "err.example.com"));
  EXPECT_EQ(standIn().count("err.example.com"), 2);
}

TEST(AcmeSource, AnUnreachableEndpointIsAFailureToo) {
  FakeClock clock;
  // Port 1 on the loopback: nothing listens, the connection is refused.
  AcmeSource src("http://127.0.0.1:1/api/acme", "", 30s, true, clock.fn());
  EXPECT_FALSE(fetchNow(src, "down.example.com"));
  EXPECT_FALSE(fetchNow(src, "down.example.com"));
  EXPECT_FALSE(src.cached("down.example.com"));
}

TEST(AcmeSource, KeepsForTheTtlAndRefreshesBeforeTheEnd) {
  KeyPair first = makeCert({"ttl.example.com"}, 90);
  KeyPair second = makeCert({"ttl.example.com"}, 90);
  constexpr int64_t kTtl = 100 * 86400;  // refresh window: its tenth, 10 days
  standIn().set("ttl.example.com", {issued(first, kTtl)});
  FakeClock clock;
  AcmeSource src(endpoint(), "", 60s, true, clock.fn());
  EXPECT_FALSE(src.cached("ttl.example.com"));  // never asked for yet
  auto ctx1 = fetchNow(src, "ttl.example.com");
  ASSERT_TRUE(ctx1);

  // 89 of 100 days are gone and 11 are left, one more than the refresh window.
  clock.advance(std::chrono::seconds(89 * 86400));
  EXPECT_EQ(src.cached("ttl.example.com"), ctx1);
  // A refresh started by mistake would run in the background; the pause gives it time to be
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(standIn().count("ttl.example.com"), 1);  // not due yet

  // Nine days left: still served, and one refresh goes out however often
  // it is served meanwhile.
  standIn().set("ttl.example.com", {issued(second, kTtl), 200, 200ms});
  // The 200 ms delay set above keeps the refresh in flight during the twenty calls; an instant
  // answer could swap the context in mid-loop.
  clock.advance(std::chrono::seconds(2 * 86400));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(src.cached("ttl.example.com"), ctx1);
  ASSERT_TRUE(eventually([&] { return src.cached("ttl.example.com") != ctx1; }));
  auto ctx2 = src.cached("ttl.example.com");
  // The wait above would also end on a null context, so this makes sure that a real one took over.
  ASSERT_TRUE(ctx2);
  EXPECT_EQ(certificateEnd(ctx2.get()),
            certificateEnd(makeServerContext(second.certPem, second.keyPem, true, nullptr).get()));
  EXPECT_EQ(standIn().count("ttl.example.com"), 2);

  // Past the new ttl nothing is held; a fetch asks again.
  clock.advance(std::chrono::seconds(kTtl + 1));
  EXPECT_FALSE(src.cached("ttl.example.com"));
  // An expired entry is not renewed by cached(); the fetch below makes the third request.
  EXPECT_EQ(standIn().count("ttl.example.com"), 2);
  EXPECT_TRUE(fetchNow(src, "ttl.example.com"));
  EXPECT_EQ(standIn().count("ttl.example.com"), 3);
}

TEST(AcmeSource, AFailedRefreshKeepsServingUntilTheEnd) {
  KeyPair kp = makeCert({"keep.example.com"}, 90);
  constexpr int64_t kTtl = 20 * 86400;  // refresh window: its tenth, 2 days
  standIn().set("keep.example.com", {issued(kp, kTtl)});
  FakeClock clock;
  AcmeSource src(endpoint(), "", 3600s, true, clock.fn());
  auto ctx = fetchNow(src, "keep.example.com");
  ASSERT_TRUE(ctx);
  standIn().set("keep.example.com", {R"({"err":"rate limited"})"});
  // One day of 20 is left, inside the two-day window, so the next cached() call starts a refresh,
  // which now gets the error.
  clock.advance(std::chrono::seconds(19 * 86400));
  EXPECT_EQ(src.cached("keep.example.com"), ctx);
  ASSERT_TRUE(eventually([&] { return standIn().count("keep.example.com") == 2; }));
  std::this_thread::sleep_for(50ms);
  // The refresh failed: the held context still serves, and the next refresh
  // waits for the failure time.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(src.cached("keep.example.com"), ctx);
  EXPECT_EQ(fetchNow(src, "keep.example.com"), ctx);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(standIn().count("keep.example.com"), 2);
  // Just past the failure time of 3600 seconds. Of the last day's 86400 seconds 82799 remain, so
  // the old context still serves while the third request goes out.
  clock.advance(3601s);
  EXPECT_EQ(src.cached("keep.example.com"), ctx);
  ASSERT_TRUE(eventually([&] { return standIn().count("keep.example.com") == 3; }));
}

TEST(AcmeSource, NamesArePercentEncoded) {
  EXPECT_EQ(AcmeSource::queryFor("a.example.com"), "sni=a.example.com");
  // A space becomes %20, not '+', and é is encoded as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(AcmeSource::queryFor("a b&c=d/é"), "sni=a%20b%26c%3Dd%2F%C3%A9");
  FakeClock clock;
  AcmeSource src(endpoint(), "", 60s, true, clock.fn());
  EXPECT_FALSE(fetchNow(src, "x&admin=1"));
  // The members are read directly under this lock, since count() would lock the same mutex a
  // second time.
  std::lock_guard lk(standIn().mu);
  EXPECT_EQ(standIn().asked["x&admin=1"], 1);
  EXPECT_EQ(standIn().queries.back(), "sni=x%26admin%3D1");
}

}  // namespace
}  // namespace zelta::engine

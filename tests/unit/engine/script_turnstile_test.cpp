// Turnstile: the verified-address store, the page, the token check against a
// local stand-in for Cloudflare's verify endpoint, and the rule helper.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/script/request_fields.h"
#include "engine/script/rule_runner.h"
#include "engine/script/rule_set.h"
#include "engine/script/turnstile.h"

namespace {

using zelta::engine::Turnstile;

// Answers each POST with success exactly when the form carries the expected
// secret, response and remoteip; records what it was sent.
class VerifyServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back.
  // port_ is set before the thread starts, so url() works as soon as the object exists.
  VerifyServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes the accept that serve() is blocked in; it then
  // returns a negative value and the thread ends. The join comes last because that thread still
  // uses the members.
  ~VerifyServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/turnstile/v0/siteverify";
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos means the end of the headers has not been seen yet. Once it has, need is the full
      // request size, and the loop reads on until that many bytes are in, since one read may
      // return only part of a request.
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          // The first letter is left out so that one search finds both "Content-Length:" and
          // "content-Length:"; the second search covers the lower-case l. The text searched for is
          // 14 characters long, which is why the number is read from cl + 14.
          size_t cl = in.find("ontent-Length:");
          if (cl == std::string::npos) cl = in.find("ontent-length:");
          // With the blank line at offset 180 and a length of 60, need is 180 + 4 + 60 = 244.
          // Without a length header the request is taken to end at the blank line.
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 14)));
        }
      }
      // Counted before the form is judged, so refused tokens count as well.
      ++requests_;
      std::string body = in.substr(in.find("\r\n\r\n") + 4);
      auto form = zelta::engine::parseUrlEncoded(body);
      auto get = [&](const std::string& k) -> std::string {
        for (auto& [n, v] : form)
          if (n == k) return v[0];
        return "";
      };
      // The expected secret holds & and =, and the token a space, so they match only if the client
      // encoded the form values properly. rfind with position 0 tests for a prefix.
      bool ok = in.rfind("POST /turnstile/v0/siteverify ", 0) == 0 &&
                in.find("application/x-www-form-urlencoded") != std::string::npos &&
                get("secret") == "s3cr&t=" && get("response") == "good token" &&
                get("remoteip") == "198.51.100.7";
      // Both answers go out with status 200; the verdict is only in the JSON, so the client has to
      // read the body.
      std::string answer = ok ? R"({"success": true, "hostname": "x"})"
                              : R"({"success": false, "error-codes": ["invalid-input-response"]})";
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      (void)!write(c, res.data(), res.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets stop_ and reads requests_ while the server thread uses
  // both.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Turns the callback of verify() into a plain return value. It also checks that the callback runs
// on a thread other than the caller's, so a request thread is not held up by the endpoint.
bool verifyNow(Turnstile& t, const std::string& key, const std::string& token,
               const std::string& ip) {
  std::promise<bool> p;
  auto f = p.get_future();
  auto caller = std::this_thread::get_id();
  std::atomic<bool> sameThread{false};
  t.verify(key, token, ip, [&](bool ok) {
    // Stored before set_value, so the result is in place once the future is ready.
    sameThread = std::this_thread::get_id() == caller;
    p.set_value(ok);
  });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(sameThread.load());
  // get() blocks until the callback has delivered, so the locals it refers to are still there when
  // it runs, even if the 15 second expectation above has failed.
  return f.get();
}

// Goes through the life of one pass: refused before any check, refused after a bad token, granted
// by a good one, then used up. Only the good token may change what admit() says.
TEST(ScriptTurnstile, VerifiesTokensWithTheEndpoint) {
  VerifyServer server;
  Turnstile::Options options;
  options.verifyUrl = server.url();
  options.timeout = std::chrono::milliseconds(5000);
  Turnstile t(options);
  // The secret is kept under the widget's key, with a pass life of 600 seconds and 3 requests per
  // pass. verify() is later given only the key and looks the secret up here.
  t.remember("key1", "s3cr&t=", 600, 3);

  EXPECT_FALSE(t.admit("key1", "198.51.100.7"));
  EXPECT_FALSE(verifyNow(t, "key1", "bad token", "198.51.100.7"));
  EXPECT_FALSE(t.admit("key1", "198.51.100.7"));
  EXPECT_FALSE(verifyNow(t, "unknown key", "good token", "198.51.100.7"));
  EXPECT_EQ(server.requests(), 1);  // an unknown widget asks nobody

  EXPECT_TRUE(verifyNow(t, "key1", "good token", "198.51.100.7"));
  EXPECT_FALSE(t.admit("key1", "198.51.100.8"));  // another address
  EXPECT_FALSE(t.admit("key2", "198.51.100.7"));  // another widget
  // Three admissions match the 3 given to remember(). The refused calls for the other address and
  // the other widget took nothing from this allowance.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(t.admit("key1", "198.51.100.7")) << i;
  EXPECT_FALSE(t.admit("key1", "198.51.100.7"));  // request allowance used up

  // The endpoint away: no pass.
  Turnstile::Options down = options;
  // Port 1 on loopback normally has no listener, so the connection is refused at once and the
  // timeout is not waited for.
  down.verifyUrl = "http://127.0.0.1:1/siteverify";
  Turnstile t2(down);
  t2.remember("key1", "s3cr&t=", 600, 3);
  EXPECT_FALSE(verifyNow(t2, "key1", "good token", "198.51.100.7"));
}

TEST(ScriptTurnstile, PassesExpireAndTheStoreIsBounded) {
  Turnstile::Options options;
  options.maxAddresses = 3;
  Turnstile t(options);
  // One second of life; a request limit of 0 means no limit.
  t.markVerified("k", "a", 1, 0);
  EXPECT_TRUE(t.admit("k", "a"));
  EXPECT_TRUE(t.admit("k", "a"));  // no request limit
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(t.admit("k", "a"));

  // Five addresses go into a store that holds three. The oldest passes give way, so 1 and 2 are
  // gone while 3 and 5 are still admitted; a full store does not turn new visitors away.
  for (const char* ip : {"1", "2", "3", "4", "5"})
    t.markVerified("k", ip, 600, 0);
  EXPECT_FALSE(t.admit("k", "1"));
  EXPECT_FALSE(t.admit("k", "2"));
  EXPECT_TRUE(t.admit("k", "3"));
  EXPECT_TRUE(t.admit("k", "5"));
}

TEST(ScriptTurnstile, PageAndVerifyBody) {
  // The key carries a quote and a tag to show that it is escaped before it goes into the
  // attribute. Unescaped, the quote would end data-sitekey early.
  std::string page = Turnstile::page("0x4AAA\"<b>");
  EXPECT_NE(page.find("https://challenges.cloudflare.com/turnstile/v0/api.js"), std::string::npos);
  EXPECT_NE(page.find("data-sitekey=\"0x4AAA&quot;&lt;b&gt;\""), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(Turnstile::kVerifyPath), std::string::npos);
  EXPECT_NE(page.find("location.reload()"), std::string::npos);

  std::string key, token;
  // %2B must come out as a plus sign, which shows that the values are decoded and not just cut out
  // of the body.
  EXPECT_TRUE(Turnstile::parseVerifyBody("sitekey=0x4A%2B&token=abc.def", &key, &token));
  EXPECT_EQ(key, "0x4A+");
  EXPECT_EQ(token, "abc.def");
  EXPECT_FALSE(Turnstile::parseVerifyBody("sitekey=x", &key, &token));
  // An empty key is refused just like a missing field.
  EXPECT_FALSE(Turnstile::parseVerifyBody("sitekey=&token=t", &key, &token));
}

TEST(ScriptTurnstile, RuleHelperChallengesUntilVerified) {
  auto turnstile = std::make_shared<Turnstile>();
  zelta::engine::RunnerOptions options;
  // The runner and the test share one store, so the markVerified() call below stands in for a
  // visitor who has solved the challenge.
  options.turnstile = turnstile;
  zelta::engine::RuleRunner runner(options);
  auto set = zelta::engine::RuleSet::build(
      {{70, "Turnstile人机验证", "return waf.checkTurnstile(waf, 'key9', 'sec', 600, 2)"},
       {71, "empty", "return waf.checkTurnstile(waf, '', '', 600, 2)"}},
      nullptr);
  zelta::engine::RequestView req;
  req.ip = "203.0.113.9";
  auto v = runner.inspect(*set, {70}, req);
  EXPECT_TRUE(v.block);
  EXPECT_EQ(v.challenge, zelta::engine::Challenge::Turnstile);
  EXPECT_EQ(v.sitekey, "key9");
  EXPECT_EQ(v.ruleId, 70);
  // Rule 71 passes an empty key and secret; the helper then lets the request through, as no
  // challenge could be shown.
  EXPECT_FALSE(runner.inspect(*set, {71}, req).block);

  // Two requests are allowed, matching the last argument in rule 70. The next two inspections use
  // them up and the third is challenged again.
  turnstile->markVerified("key9", "203.0.113.9", 600, 2);
  EXPECT_FALSE(runner.inspect(*set, {70}, req).block);
  EXPECT_FALSE(runner.inspect(*set, {70}, req).block);
  v = runner.inspect(*set, {70}, req);
  EXPECT_EQ(v.challenge, zelta::engine::Challenge::Turnstile);

  // Without a Turnstile service the helper lets requests through.
  zelta::engine::RuleRunner plain;
  EXPECT_FALSE(plain.inspect(*set, {70}, req).block);
}

}  // namespace

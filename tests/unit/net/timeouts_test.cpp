// The server's time-outs, driven over raw sockets against a plain HTTP/1.1
// server with short limits; the time-out log and the environment settings as
// tables. TLS and HTTP/2 are covered against the real programs.

#include "net/server.h"
#include "net/timeouts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelta::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<long> piecesMade{0};

void handle(Request& req, Response& res) {
  if (req.path == "/big") {
    // 6 MiB in 64 KiB pieces: more than the socket buffers hold.
    auto n = std::make_shared<int>(0);
    res.stream = [n](std::string& out) {
      out.assign(64 * 1024, 'x');
      ++piecesMade;
      return ++*n < 96;
    };
  } else {
    res.body = "len=" + std::to_string(req.body.size());
  }
}

int serverPort() {
  static int port = [] {
    auto ready = std::make_shared<std::promise<int>>();
    std::thread([ready] {
      ServerOptions opts;
      opts.addr = "127.0.0.1:0";
      opts.timeouts.header = 0.6s;
      opts.timeouts.idle = 0.6s;
      opts.timeouts.bodyWindow = 0.5s;
      opts.timeouts.bodyMinRate = 1000;
      opts.timeouts.send = 0.6s;
      opts.onListen = [ready](int p) { ready->set_value(p); };
      (void)serve(opts, handle);
      ready->set_value(-1);
    }).detach();
    return ready->get_future().get();
  }();
  return port;
}

class Conn {
 public:
  explicit Conn(int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
  }
  ~Conn() { close(fd_); }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Reads what is there within `wait`; false once the peer closed.
  bool read(std::string& got, std::chrono::milliseconds wait, std::size_t max = 1 << 20) {
    auto end = Clock::now() + wait;
    do {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[64 * 1024];
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, max), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      if (max <= static_cast<std::size_t>(n)) return true;
      max -= static_cast<std::size_t>(n);
    } while (Clock::now() < end);
    return true;
  }

 private:
  int fd_;
};

// Sends `piece` every `every` until the server closes the connection (or
// 8 s pass); returns how long that took and what the server said.
std::pair<double, std::string> trickleUntilClosed(Conn& c, const std::string& piece,
                                                  std::chrono::milliseconds every) {
  auto start = Clock::now();
  std::string got;
  while (Clock::now() - start < 8s) {
    if (!piece.empty() && !c.send(piece)) break;
    if (!c.read(got, every)) break;
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), got};
}

TEST(Timeouts, SilentTricklingAndIdleConnectionsAreClosedQuietly) {
  {
    Conn silent;
    auto [took, said] = trickleUntilClosed(silent, "", 100ms);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 4);
    EXPECT_EQ(said, "");
  }
  {
    // The header time-out is not renewed by each byte.
    Conn slow;
    ASSERT_TRUE(slow.send("GET /x HTTP/1.1\r\n"));
    auto [took, said] = trickleUntilClosed(slow, "X", 100ms);
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 4);
    EXPECT_EQ(said, "");
  }
  {
    Conn idle;
    ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(idle.read(got, 100ms));
    // Busy for longer than one idle time-out, then silent.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(250ms);
      ASSERT_TRUE(idle.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    auto [took, said] = trickleUntilClosed(idle, "", 100ms);
    said = got + said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '='), 5) << said;
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 4);
  }
}

TEST(Timeouts, ABodyMustKeepItsMinimumRateNotAFixedTotal) {
  // 300 bytes each 100 ms is 3000 B/s, three times the minimum, and lasts
  // 2 s, four body windows.
  Conn steady;
  ASSERT_TRUE(steady.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(steady.send(std::string(300, 'b')));
    ASSERT_TRUE(steady.read(got, 100ms));
  }
  steady.read(got, 1000ms);
  EXPECT_NE(got.find("len=6000"), std::string::npos) << got;

  // 20 bytes each 100 ms is a fifth of the minimum.
  Conn crawling;
  ASSERT_TRUE(crawling.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 6000\r\n\r\n"));
  auto [took, said] = trickleUntilClosed(crawling, std::string(20, 'b'), 100ms);
  EXPECT_EQ(said, "");
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 4);
}

TEST(Timeouts, ASlowButLiveReaderGetsAWholeStreamAndAStalledOneIsDropped) {
  {
    // Pauses shorter than the send time-out, 3 s in all: five times it.
    Conn slow(16 * 1024);
    ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    bool open = true;
    for (int i = 0; i < 10 && open; ++i) {
      open = slow.read(got, 10ms, 64 * 1024);
      std::this_thread::sleep_for(300ms);
    }
    // The point is made; the rest at full speed.
    const std::string last = "\r\n0\r\n\r\n";
    auto end = Clock::now() + 10s;
    while (open && got.find(last) == std::string::npos && Clock::now() < end)
      open = slow.read(got, 200ms, 4 << 20);
    EXPECT_NE(got.find(last), std::string::npos) << got.size();
    EXPECT_GT(got.size(), std::size_t{96 * 64 * 1024});
  }
  {
    Conn stalled(16 * 1024);
    ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(2500ms);
    long made = piecesMade;
    // What the socket buffers held, then the end: the rest was never made.
    std::string got;
    auto start = Clock::now();
    while (stalled.read(got, 100ms) && Clock::now() - start < 5s) {
    }
    EXPECT_LT(Clock::now() - start, 5s) << "still open";
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(piecesMade, made);
  }
}

TEST(TimeoutLog, CountsAndReportsAtMostOnceAMinute) {
  std::vector<std::string> lines;
  TimeoutLog log([&](std::string_view l) { lines.emplace_back(l); });
  auto t0 = Clock::time_point{} + 1h;
  log.count(TimeoutKind::kHeader, t0);  // the first one is reported at once
  for (int i = 0; i < 1000; ++i)
    log.count(i % 2 ? TimeoutKind::kIdle : TimeoutKind::kBody, t0 + 1s);
  log.flush(t0 + 59s);
  ASSERT_EQ(lines.size(), 1u);
  log.count(TimeoutKind::kHandshake, t0 + 60s);
  log.flush(t0 + 200s);  // nothing new since
  log.count(TimeoutKind::kSend, t0 + 201s);
  log.flush(t0 + 261s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "http: 1 connection(s) closed after a time-out (handshake 0, header 1, body 0, "
            "idle 0, send 0)");
  EXPECT_EQ(lines[1],
            "http: 1001 connection(s) closed after a time-out (handshake 1, header 0, body 500, "
            "idle 500, send 0)");
  EXPECT_EQ(lines[2],
            "http: 1 connection(s) closed after a time-out (handshake 0, header 0, body 0, "
            "idle 0, send 1)");
}

TEST(Timeouts, EnvironmentOverridesAndBadValues) {
  struct Case {
    std::map<std::string, std::string> env;
    double header, idle, rate;
    std::size_t complaints;
  };
  const Case cases[] = {
      {{}, 20, 60, 1024, 0},
      {{{"ZELTA_HTTP_HEADER_TIMEOUT", "0.5"}, {"ZELTA_HTTP_IDLE_TIMEOUT", "2"}}, 0.5, 2, 1024, 0},
      {{{"ZELTA_HTTP_BODY_MIN_RATE", "64"}, {"ZELTA_HTTP_HEADER_TIMEOUT", ""}}, 20, 60, 64, 0},
      {{{"ZELTA_HTTP_HEADER_TIMEOUT", "0"}, {"ZELTA_HTTP_IDLE_TIMEOUT", "-3"}}, 20, 60, 1024, 2},
      {{{"ZELTA_HTTP_HEADER_TIMEOUT", "5s"}, {"ZELTA_HTTP_BODY_MIN_RATE", "inf"}}, 20, 60, 1024, 2},
  };
  for (const auto& c : cases) {
    Timeouts t;
    auto complaints = applyTimeoutEnvironment(t, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(complaints.size(), c.complaints);
    EXPECT_DOUBLE_EQ(t.header.count(), c.header);
    EXPECT_DOUBLE_EQ(t.idle.count(), c.idle);
    EXPECT_DOUBLE_EQ(t.bodyMinRate, c.rate);
  }
}

}  // namespace
}  // namespace zelta::net

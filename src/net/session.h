#pragma once
// What the listener and the two kinds of connection share: the server's
// state, the helpers that run a handler and stream its answer, and the one
// timer each connection keeps for its time-outs. Internal to the server's
// three translation units (listener, HTTP/1.1 session, HTTP/2 session).

#include <utility>  // before Boost: Asio needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <charconv>
#include <cstdint>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "net/http1.h"
#include "net/server.h"
#include "net/timeouts.h"
#include "net/worker_pool.h"

namespace zelta::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SslStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

struct ServerState {
  ServerOptions opts;  // timeouts with the environment applied
  Handler handler;
  std::unique_ptr<WorkerPool> pool;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  TimeoutLog timeoutLog{[this](std::string_view line) {
    if (opts.logLine)
      opts.logLine(line);
    else
      zelta::log::line(line);
  }};
};

// Starts serving a connection whose TLS handshake (if any) is done.
void startHttp1(ServerState& st, tcp::socket sock, std::string peer);
void startHttp1(ServerState& st, SslStream stream, std::string peer);
void startHttp2(ServerState& st, SslStream stream, std::string peer);

inline Clock::duration ticks(Timeouts::Seconds s) {
  return std::chrono::duration_cast<Clock::duration>(s);
}

inline tcp::socket& lowest(tcp::socket& s) {
  return s;
}
inline tcp::socket& lowest(SslStream& s) {
  return s.next_layer();
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A connection's single timer. The session moves its deadline as it passes
// from one phase to the next (handshake, header, body, sending, idle). A
// deadline moved later leaves the pending wait alone: when that wait ends it
// finds the deadline ahead and waits again, so a deadline pushed on by every
// piece written costs no timer operation per piece. Waits hold the session
// weakly, so a timer never keeps a finished connection alive.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}

  Clock::time_point due() const { return due_; }

  // Calls owner->onDeadline() on the connection's strand once `at` passes.
  template <class Session>
  void set(Clock::time_point at, const std::weak_ptr<Session>& owner) {
    due_ = at;
    if (waiting_ && armedAt_ <= at) return;
    arm(at, owner);
  }

  // Nothing is due; a pending wait ends without effect.
  void clear() { due_ = Clock::time_point::max(); }

 private:
  template <class Session>
  void arm(Clock::time_point at, const std::weak_ptr<Session>& owner) {
    waiting_ = true;
    armedAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([owner, this](error_code ec) {
      // Replaced by a newer wait, or the session (and this timer) is gone.
      if (ec) return;
      auto me = owner.lock();
      if (!me) return;
      // `this` lives inside the session, which `me` keeps alive.
      waiting_ = false;
      if (due_ == Clock::time_point::max()) return;
      if (due_ <= Clock::now())
        me->onDeadline();
      else if (!waiting_)
        arm(due_, owner);
    });
  }

  asio::steady_timer timer_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armedAt_;
  bool waiting_ = false;
};

// Bytes written to the socket that the client has not acknowledged yet. A
// client that reads, however slowly, makes this shrink; the kernel lets a
// writer in only after a good part of a large send buffer has drained, so
// whether our last write finished says little about a slow reader.
inline std::size_t unacknowledged(tcp::socket& s) {
  int n = 0;
  if (::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// When the client last took bytes of an answer being sent: a write went
// through, or the client acknowledged more bytes than before. A client that
// reads, however slowly, keeps its connection; one that takes nothing for the
// send time-out is let go.
//
// The socket is asked only when the time-out is checked, not after every
// TLS record: acknowledged bytes are counted as those written minus those
// still unacknowledged. Written bytes are the answer's, not TLS's, so the
// count runs short by the record overhead; that shortfall grows only with
// writes, which count as progress themselves, so no progress is ever made up.
class SendProgress {
 public:
  void start(tcp::socket& s) {
    written_ = 0;
    last_ = Clock::now();
    acked_ = -static_cast<std::int64_t>(unacknowledged(s));
  }
  // From the write's completion condition: `total` bytes written so far.
  void wrote(std::size_t total) {
    if (total == written_) return;
    written_ = total;
    last_ = Clock::now();
  }
  Clock::time_point last(tcp::socket& s) {
    auto acked = static_cast<std::int64_t>(written_) - static_cast<std::int64_t>(unacknowledged(s));
    if (acked > acked_) {
      last_ = Clock::now();
      acked_ = acked;
    }
    return last_;
  }

 private:
  std::size_t written_ = 0;
  std::int64_t acked_ = 0;  // the most acknowledged so far, as counted above
  Clock::time_point last_;
};

// Writes `buffers` whole (they, `stream` and `progress` must outlive the
// write), telling `progress` of every piece that went out.
template <class Stream, class Buffers, class Handler>
void writeWhole(Stream& stream, SendProgress& progress, const Buffers& buffers, Handler handler) {
  // Bytes a write may hand the stream at once; TLS cuts them into records.
  constexpr std::size_t kWriteStep = 256 * 1024;
  progress.start(lowest(stream));
  asio::async_write(
      stream, buffers,
      [&progress](error_code ec, std::size_t n) -> std::size_t {
        if (ec) return 0;
        progress.wrote(n);
        return kWriteStep;
      },
      std::move(handler));
}

// Whether a request body keeps its minimum rate: `bytes` arrived in a window
// of `window` seconds.
inline bool bodyRateKept(const Timeouts& t, std::size_t bytes) {
  return static_cast<double>(bytes) >= t.bodyMinRate * t.bodyWindow.count();
}

// A quick request runs on the I/O thread, which must not wait on its own
// sending side: a streamed body is collected whole instead.
inline void drainStream(Response& res) {
  if (!res.stream) return;
  std::string rest;
  while (res.stream(rest)) {
  }
  res.body += rest;
  res.stream = nullptr;
}

// Runs the handler; a handler that throws gets an empty 500 instead of taking
// the process down.
inline void runHandler(const Handler& handler, Request& req, Response& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    zelta::log::info("http: handler for {} {} failed: {}", req.method, req.path, e.what());
    res = Response{};
    res.status = 500;
  } catch (...) {
    zelta::log::info("http: handler for {} {} failed", req.method, req.path);
    res = Response{};
    res.status = 500;
  }
}

// Runs the fast path; one that throws, or says no, leaves the request to the
// usual way with a fresh response.
inline bool tryFast(const std::function<bool(const Request&, Response&)>& fast, const Request& req,
                    Response& res) {
  try {
    if (fast(req, res)) return true;
  } catch (const std::exception& e) {
    zelta::log::info("http: fast path for {} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    zelta::log::info("http: fast path for {} {} failed", req.method, req.path);
  }
  res = Response{};
  return false;
}

// Pulls a streamed body from `produce` into `pipe` until it ends, the
// receiver leaves, or the producer fails. Returns false on a failure.
inline bool produceInto(const std::function<bool(std::string&)>& produce, BodyPipe& pipe) {
  try {
    // One buffer for every piece: the pipe hands spent buffers back.
    std::string piece;
    for (;;) {
      bool more = produce(piece);
      if (!piece.empty() && !pipe.hand(piece)) return true;  // receiver gone
      if (!more) break;
    }
  } catch (const std::exception& e) {
    zelta::log::info("http: streaming an answer failed: {}", e.what());
    return false;
  } catch (...) {
    zelta::log::info("http: streaming an answer failed");
    return false;
  }
  pipe.finish();
  return true;
}

inline std::optional<std::size_t> declaredLength(const Response& res) {
  for (const auto& [k, v] : res.headers) {
    if (!iequals(k, "content-length")) continue;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return std::nullopt;
}

inline Response plainError(int status) {
  Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  return res;
}

}  // namespace zelta::net

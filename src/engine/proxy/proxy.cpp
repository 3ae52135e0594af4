// The data plane. Each I/O thread runs an event loop of its own with its own
// listening sockets (SO_REUSEPORT lets the kernel spread connections), its own
// upstream connection pool and its own list of connections, so a request never
// takes a lock. Every connection is one coroutine; bodies are relayed piece by
// piece through a fixed buffer, so an upload or download of any size passes
// without being held in memory.

#include <utility>  // before Boost: Asio needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nghttp2/nghttp2.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <span>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_rules.h"
#include "engine/guard/gatekeeper.h"
#include "engine/proxy/client_hello.h"
#include "engine/proxy/proxy.h"
#include "engine/script/turnstile.h"
#include "engine/stats/traffic.h"
#include "engine/text.h"
#include "engine/tls/acme_source.h"
#include "net/server.h"
#include "net/tls.h"

namespace zelta::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// A socket whose time-out is a deadline swept by its thread, not a timer
// armed and cancelled around every read and write (see Watch). Closing and
// cancelling never throw: a stream is often closed after its peer left.
struct TimedStream : tcp::socket {
  explicit TimedStream(asio::io_context& io) : tcp::socket(io) {}
  explicit TimedStream(tcp::socket&& s) : tcp::socket(std::move(s)) {}
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;

  tcp::socket& socket() { return *this; }
  void close() {
    error_code ignore;
    tcp::socket::close(ignore);
  }
  void cancel() {
    error_code ignore;
    tcp::socket::cancel(ignore);
  }
};
using TlsStream = beast::ssl_stream<TimedStream>;

// Header fields come and go with every message, each its own block of a
// size that depends on the field: a per-thread cache of recently freed
// blocks in 32-byte classes serves them without the allocator's locks and
// bin juggling. Blocks freed on another thread (coroutines torn down at
// exit) simply join that thread's cache.
class FieldBlocks {
 public:
  static constexpr std::size_t kStep = 32, kClasses = 16, kKeep = 256;
  static void* take(std::size_t bytes) {
    std::size_t c = (bytes + kStep - 1) / kStep;
    if (c == 0 || c > kClasses) return ::operator new(bytes);
    auto& list = mine().free_[c - 1];
    if (list.head) {
      Block* b = list.head;
      list.head = b->next;
      --list.count;
      return b;
    }
    return ::operator new(c* kStep);
  }
  static void give(void* p, std::size_t bytes) {
    std::size_t c = (bytes + kStep - 1) / kStep;
    if (c == 0 || c > kClasses) return ::operator delete(p);
    auto& list = mine().free_[c - 1];
    if (list.count >= kKeep) return ::operator delete(p);
    auto* b = static_cast<Block*>(p);
    b->next = list.head;
    list.head = b;
    ++list.count;
  }
  ~FieldBlocks() {
    for (auto& list : free_)
      while (list.head) {
        Block* b = list.head;
        list.head = b->next;
        ::operator delete(b);
      }
  }

 private:
  struct Block {
    Block* next;
  };
  struct List {
    Block* head = nullptr;
    std::size_t count = 0;
  };
  static FieldBlocks& mine() {
    thread_local FieldBlocks blocks;
    return blocks;
  }
  List free_[kClasses];
};

template <class T>
struct FieldAlloc {
  using value_type = T;
  FieldAlloc() = default;
  template <class U>
  FieldAlloc(const FieldAlloc<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(FieldBlocks::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { FieldBlocks::give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const FieldAlloc<U>&) const {
    return true;
  }
};
using Fields = http::basic_fields<FieldAlloc<char>>;

namespace {

auto withEc(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

TimedStream& lowest(TimedStream& s) {
  return s;
}
TimedStream& lowest(TlsStream& s) {
  return s.next_layer();
}

// The next read or write on `s` must end within `d`, or the stream is closed
// and the operation fails as timed out.
template <class Stream>
void arm(Stream& s, Clock::duration d) {
  TimedStream& t = lowest(s);
  t.deadline = Clock::now() + d;
  t.timedOut = false;
}
template <class Stream>
void disarm(Stream& s) {
  lowest(s).deadline = Clock::time_point::max();
}
// Whether an operation failed because its deadline passed.
template <class Stream>
bool timedOut(const error_code& ec, Stream& s) {
  return ec && lowest(s).timedOut;
}

// Beast of this Boost speaks boost::string_view.
std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}
beast::string_view bsv(std::string_view s) {
  return {s.data(), s.size()};
}

bool iequals(beast::string_view a, beast::string_view b) {
  return beast::iequals(a, b);
}

// Bytes relayed per step in each direction.
constexpr std::size_t kRelayChunk = 64 * 1024;

// A relay buffer lent for one message. Each I/O thread keeps the buffers its
// relays gave back: a fresh 64 KB block per answer made the allocator grow
// and trim its heap on every request.
class RelayChunk {
 public:
  RelayChunk() = default;
  RelayChunk(const RelayChunk&) = delete;
  RelayChunk& operator=(const RelayChunk&) = delete;
  ~RelayChunk() {
    if (p_ && spare().size() < 64) spare().push_back(std::move(p_));
  }
  char* get() {
    if (!p_) {
      auto& s = spare();
      if (s.empty()) {
        p_.reset(new char[kRelayChunk]);
      } else {
        p_ = std::move(s.back());
        s.pop_back();
      }
    }
    return p_.get();
  }

 private:
  static std::vector<std::unique_ptr<char[]>>& spare() {
    thread_local std::vector<std::unique_ptr<char[]>> s;
    return s;
  }
  std::unique_ptr<char[]> p_;
};

// ---- pages of our own ------------------------------------------------------

std::string statusPage(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  std::string title = std::to_string(status) + " " + reason;
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>zelta</center>\r\n</body>\r\n</html>\r\n";
}

// ---- upstream connections ----------------------------------------------------

// Keeps a stream on its thread's list of deadlines for as long as it lives;
// the thread closes the streams whose deadline passed (Proxy::start).
using Watched = std::list<TimedStream*>;
class Watch {
 public:
  Watch(Watched& list, TimedStream& s) : list_(list), it_(list.insert(list.end(), &s)) {}
  ~Watch() { list_.erase(it_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Watched& list_;
  Watched::iterator it_;
};

// Closes the streams whose deadline passed.
void sweep(Watched& list, Clock::time_point now) {
  for (TimedStream* t : list) {
    if (t->deadline > now) continue;
    t->deadline = Clock::time_point::max();
    t->timedOut = true;
    t->close();
  }
}

struct UpConn {
  std::unique_ptr<TimedStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buf;
  std::string key;
  Clock::time_point idleSince;
  std::optional<Watch> watch;  // last: off the list before the stream goes

  TimedStream& tcp() { return tls ? tls->next_layer() : *plain; }
};

// A kept-alive connection that the server closed (or wrote to unasked) while
// it sat in the pool is not worth a request. Asking the socket costs a system
// call, so a connection that rested only briefly is trusted unless the
// request cannot be sent again (a bodyless one is retried on a fresh
// connection when the old one turns out closed).
constexpr auto kTrustedRest = std::chrono::seconds(1);
bool stillQuiet(UpConn& c) {
  char byte;
  ssize_t n = ::recv(c.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class UpstreamPool {
 public:
  std::unique_ptr<UpConn> take(const std::string& key, Clock::duration maxIdle, bool retriable) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    while (!list.empty()) {
      std::unique_ptr<UpConn> c = std::move(list.back());
      list.pop_back();
      auto rested = now - c->idleSince;
      if (rested < maxIdle && ((retriable && rested < kTrustedRest) || stillQuiet(*c))) return c;
    }
    return nullptr;
  }
  void put(std::unique_ptr<UpConn> c, std::size_t maxPerServer) {
    if (maxPerServer == 0) return;
    c->idleSince = Clock::now();
    disarm(c->tcp());
    auto& list = idle_[c->key];
    if (list.size() >= maxPerServer) list.erase(list.begin());
    list.push_back(std::move(c));
  }

 private:
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpConn>>> idle_;
};

// ---- threads and connections -------------------------------------------------

// What the access log says of one request.
struct Tally {
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent to the client
  std::string upstream;
};

struct ConnHandle {
  TimedStream* stream = nullptr;
  bool busy = false;
};

struct PendingDecision {
  Decision (*judge)(void*);
  void* judgeArg;
  Decision result;
  std::exception_ptr error;
  bool done = false;
};

struct Worker {
  // First, so they outlive the loop: connections still open when the loop
  // is destroyed leave these lists as they go.
  Watched watched;
  std::list<ConnHandle> conns;
  // Each socket of a worker is used only by its thread, so the reactor
  // needs no lock per operation; posting from other threads stays safe.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::vector<std::unique_ptr<tcp::acceptor>> plainAcceptors;
  std::vector<std::unique_ptr<tcp::acceptor>> tlsAcceptors;
  UpstreamPool pool;
  std::thread thread;
  std::string accessBuf;  // access log lines not yet written
  // Requests waiting for the rules, judged together (see awaitDecision).
  std::vector<PendingDecision*> pendingDecisions;
  bool decisionsPosted = false;
  // The captcha server as an upstream of its own, for challenged clients.
  std::string captchaAddr;
  std::shared_ptr<Site> captcha;
};

const Site& captchaSite(Worker& w, const EngineConfig& cfg) {
  if (!w.captcha || w.captchaAddr != cfg.tesselAddr) {
    auto site = std::make_shared<Site>();
    site->host = "captcha";
    if (auto hp = parseHostPort(cfg.tesselAddr)) {
      UpstreamServer srv;
      srv.host = hp->host;
      srv.port = hp->port;
      srv.key = cfg.tesselAddr;
      site->upstream.servers.push_back(std::move(srv));
      site->health.push_back(std::make_shared<ServerHealth>());
    }
    site->balancer = std::make_shared<Balancer>(site->upstream);
    w.captcha = std::move(site);
    w.captchaAddr = cfg.tesselAddr;
  }
  return *w.captcha;
}

// The access log: lines gathered per thread and written in one append when
// a few kilobytes are ready or a second passed, so logging costs no system
// call per request.
class AccessLog {
 public:
  bool open() const { return fd_.load(std::memory_order_relaxed) >= 0; }

  // Opens (or, after a reload, opens again) the file; empty: no log.
  Status reopen(const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd < 0) return fail("access log " + path + ": " + std::strerror(errno));
    }
    int old = fd_.exchange(fd);
    // A thread may be writing to the old file right now: close it one
    // reopen later.
    if (retired_ >= 0) ::close(retired_);
    retired_ = old;
    return {};
  }

  static std::string requestPart(beast::string_view method, beast::string_view target,
                                 unsigned version) {
    std::string out = "\"";
    out.append(method.data(), method.size());
    out += ' ';
    appendClean(out, sv(target));
    out += version == 10 ? " HTTP/1.0\"" : " HTTP/1.1\"";
    return out;
  }

  void add(Worker& w, const std::string& client, const std::string& requestPart, const Tally& tally,
           const http::request<http::buffer_body, Fields>& req, Clock::time_point started) {
    char when[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::string& b = w.accessBuf;
    b += client;
    b += " - - ";
    b += when;
    b += ' ';
    b += requestPart;
    b += ' ' + std::to_string(tally.status) + ' ' + std::to_string(tally.bytes) + " \"";
    appendClean(b, sv(req[http::field::referer]));
    b += "\" \"";
    appendClean(b, sv(req[http::field::user_agent]));
    b += "\" \"";
    appendClean(b, sv(req[http::field::host]));
    b += "\" ";
    b += tally.upstream.empty() ? "-" : tally.upstream;
    b += ' ' + std::to_string(ms) + "ms\n";
    if (b.size() >= 16 * 1024) flush(w);
  }

  void flush(Worker& w) {
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0 && !w.accessBuf.empty()) (void)!::write(fd, w.accessBuf.data(), w.accessBuf.size());
    w.accessBuf.clear();
  }

 private:
  // Quotes and control bytes from the client would let it forge lines.
  static void appendClean(std::string& out, std::string_view text) {
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", u);
        out += esc;
      } else {
        out += c;
      }
    }
  }

  std::atomic<int> fd_{-1};
  int retired_ = -1;
};

// SO_REUSEPORT would let the listeners join those of another process on the
// same port (a second engine of another installation, say) and share its
// traffic: an ordinary bind first makes sure nobody listens there yet.
Status portIsFree(const std::string& addr) {
  auto hp = net::splitHostPort(addr);
  if (!hp) return fail("listen " + addr + ": " + hp.err());
  error_code ec;
  auto ip = asio::ip::make_address(hp->first.empty() ? "::" : hp->first, ec);
  if (ec) return fail("listen " + addr + ": not an IP address");
  asio::io_context io;
  tcp::acceptor probe(io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::strtoul(hp->second.c_str(), nullptr, 10)));
  probe.open(ep.protocol(), ec);
  if (!ec && hp->first.empty()) probe.set_option(asio::ip::v6_only(false), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(ep, ec);
  if (ec) return fail("listen " + addr + ": " + ec.message());
  return {};
}

Result<std::unique_ptr<tcp::acceptor>> openAcceptor(asio::io_context& io, const std::string& addr) {
  auto hp = net::splitHostPort(addr);
  if (!hp) return fail("listen " + addr + ": " + hp.err());
  error_code ec;
  std::string host = hp->first.empty() ? "::" : hp->first;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("listen " + addr + ": not an IP address");
  unsigned long port = std::strtoul(hp->second.c_str(), nullptr, 10);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto acc = std::make_unique<tcp::acceptor>(io);
  acc->open(ep.protocol(), ec);
  if (!ec && hp->first.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    int one = 1;
    if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = error_code(errno, boost::system::system_category());
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return fail("listen " + addr + ": " + ec.message());
  return acc;
}

}  // namespace

struct Proxy::Impl {
  EngineConfig cfg;  // as at start: listeners and threads
  ProxyDeps deps;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::ssl::context>
      serverTls;  // settings before the name's certificate is chosen
  asio::ssl::context upstreamTls{asio::ssl::context::tls_client};
  std::atomic<bool> draining{false};
  std::atomic<long> connections{0};
  AccessLog accessLog;

  awaitable<void> acceptLoop(Worker& w, tcp::acceptor& acc, bool tls);
  awaitable<void> servePlain(Worker& w, tcp::socket sock, std::string peer);
  awaitable<void> serveTls(Worker& w, tcp::socket sock, std::string peer);
  awaitable<void> serveHttp2(Worker& w, TlsStream& s, const std::string& peer,
                             const std::string& sni);
  awaitable<std::shared_ptr<SSL_CTX>> certificateFor(const Generation& gen,
                                                     const std::string& name);

  template <class Stream>
  awaitable<void> serveHttp1(Worker& w, Stream& s, const std::string& peer, bool tls,
                             const std::string& sni);
};

namespace {

// A fetch that leads for a cache key: the copy of the answer on its way to
// the client, kept when it may be.
struct CacheFill {
  CacheLead lead;
  CacheHeaders requestHeaders;
  std::chrono::seconds ttl{0};
  bool storing = false;
  int status = 0;
  CacheHeaders headers;
  std::string body;
};

// Where the answer's copy goes while it is relayed; dropped once it grows
// past `limit`.
struct BodyCopy {
  std::string* to = nullptr;
  std::size_t limit = 0;
  bool overflow = false;
};

// What one request exchange needs besides the streams.
struct Exchange {
  Tally& tally;
  Proxy::Impl& impl;
  Worker& w;
  const Generation& gen;
  const EngineConfig& cfg;
  const std::string& peer;
  bool tls;
  const std::string& sni;
  std::string client;
  // Set when the request goes to the captcha server for this site: its pass
  // token is turned into the client's pass cookie.
  const Site* challengedSite = nullptr;
  // For answers that a CDN entry covers: the X-Cache value, and the fill
  // when this request fetches for the cache.
  const char* cacheMark = nullptr;
  CacheFill* fill = nullptr;
};

using RequestParser = http::request_parser<http::buffer_body, FieldAlloc<char>>;
using ResponseParser = http::response_parser<http::buffer_body, FieldAlloc<char>>;

template <class Stream>
awaitable<bool> sendPage(Stream& s, const EngineConfig& cfg, int status, unsigned version,
                         bool keep, std::string body = {}, std::string type = {},
                         Tally* tally = nullptr) {
  http::response<http::string_body> res{static_cast<http::status>(status), version ? version : 11};
  res.set(http::field::server, "zelta");
  res.set(http::field::content_type, type.empty() ? "text/html; charset=utf-8" : type);
  res.body() = body.empty() ? statusPage(status) : std::move(body);
  res.keep_alive(keep);
  res.prepare_payload();
  if (tally) {
    tally->status = status;
    tally->bytes = res.body().size();
  }
  arm(s, cfg.sendTimeout);
  error_code ec;
  co_await http::async_write(s, res, withEc(ec));
  co_return !ec && keep;
}

// The header fields as they go on the wire, and the empty line after them.
void appendFields(std::string& out, const Fields& f) {
  for (const auto& field : f) {
    out.append(sv(field.name_string()));
    out.append(": ", 2);
    out.append(sv(field.value()));
    out.append("\r\n", 2);
  }
  out.append("\r\n", 2);
}

void appendHead(std::string& out, const http::request_header<Fields>& h) {
  out.append(sv(h.method_string()));
  out += ' ';
  out.append(sv(h.target()));
  out.append(h.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n", 11);
  appendFields(out, h);
}

void appendStatusLine(std::string& out, unsigned version, unsigned status,
                      std::string_view reason) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", 9);
  char digits[3] = {char('0' + status / 100 % 10), char('0' + status / 10 % 10),
                    char('0' + status % 10)};
  out.append(digits, 3);
  out += ' ';
  out.append(reason);
  out.append("\r\n", 2);
}

void appendHead(std::string& out, const http::response_header<Fields>& h) {
  appendStatusLine(out, h.version(), h.result_int(), sv(h.reason()));
  appendFields(out, h);
}

// An answer from the CDN cache.
template <class Stream>
awaitable<bool> sendCached(Stream& s, const EngineConfig& cfg, const CacheEntry& e, bool head,
                           unsigned version, bool keep, Tally& tally) {
  std::string out;
  out.reserve(512);
  appendStatusLine(out, version, static_cast<unsigned>(e.status),
                   sv(http::obsolete_reason(static_cast<http::status>(e.status))));
  for (const auto& [name, value] : e.headers) {
    if (asciiIEquals(name, "X-Cache") || asciiIEquals(name, "Age")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                              e.storedAt)
                 .count();
  out += "X-Cache: HIT\r\nAge: ";
  out += std::to_string(std::max<long long>(age, 0));
  out += "\r\nContent-Length: ";
  out += std::to_string(e.body.size());
  out += "\r\n";
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep) out += "Connection: close\r\n";
  out += "\r\n";
  std::array<asio::const_buffer, 2> pieces{asio::buffer(out),
                                           asio::buffer(e.body.data(), head ? 0 : e.body.size())};
  tally.status = e.status;
  tally.bytes = head ? 0 : e.body.size();
  tally.upstream = "cache";
  arm(s, cfg.sendTimeout);
  error_code ec;
  co_await asio::async_write(s, pieces, withEc(ec));
  co_return !ec && keep;
}

// Where a relay step failed: reading the source or writing the sink.
enum class RelayEnd { kDone, kReadFailed, kReadTimedOut, kTooLarge, kWriteFailed };

// Relays one message (its header, already read into `p`, then the body piece
// by piece) from `in` to `out`. The head is written by hand and goes out with
// the first piece of the body: Beast's serializer cost more than the rest of
// the relay together.
template <bool isRequest, class In, class Out>
awaitable<RelayEnd> relayMessage(In& in, beast::flat_buffer& inBuf,
                                 http::parser<isRequest, http::buffer_body, FieldAlloc<char>>& p,
                                 Out& out, Clock::duration readTimeout,
                                 Clock::duration writeTimeout, std::size_t* bodyBytes = nullptr,
                                 std::string_view pending = {}, BodyCopy* copy = nullptr) {
  auto& m = p.get();
  std::string head;
  head.reserve(1024);
  appendHead(head, m.base());
  // The parser took the chunks apart; they are framed anew on the way out.
  // A message done with its head (an answer to HEAD, a 204 or 304) has no
  // body to frame whatever its fields say.
  const bool chunked = m.chunked() && !(p.is_done() && pending.empty());
  static constexpr std::string_view kCrlf = "\r\n", kLastChunk = "0\r\n\r\n";
  RelayChunk chunk;
  error_code ec;
  for (bool first = true;; first = false) {
    const char* data = nullptr;
    std::size_t n = 0;
    if (!pending.empty()) {
      // The part of the body read ahead for the inspection goes first.
      data = pending.data();
      n = pending.size();
      pending = {};
    } else if (!p.is_done()) {
      m.body().data = chunk.get();
      m.body().size = kRelayChunk;
      // The bytes read with the head often hold the whole body (or its next
      // piece): parsed here, they save a trip through the event loop.
      // As a read would, it goes on while the bytes and the room last (a
      // chunked body is parsed one chunk per step), so a body found over the
      // limit within them is refused before any of it goes on.
      std::size_t used = 0;
      while (inBuf.size() && !p.is_done() && m.body().size) {
        std::size_t step = p.put(inBuf.data(), ec);
        inBuf.consume(step);
        used += step;
        if (ec == http::error::need_buffer || ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec == http::error::body_limit) co_return RelayEnd::kTooLarge;
        if (ec) co_return RelayEnd::kReadFailed;
        if (step == 0) break;
      }
      if (used == 0) {
        arm(in, readTimeout);
        co_await http::async_read(in, inBuf, p, withEc(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::body_limit) co_return RelayEnd::kTooLarge;
        if (ec) co_return timedOut(ec, in) ? RelayEnd::kReadTimedOut : RelayEnd::kReadFailed;
      }
      data = chunk.get();
      n = kRelayChunk - m.body().size;
      if (copy && copy->to) {
        if (copy->to->size() + n > copy->limit) {
          copy->overflow = true;
          std::string().swap(*copy->to);
          copy->to = nullptr;
        } else {
          copy->to->append(data, n);
        }
      }
    }
    if (bodyBytes) *bodyBytes += n;
    const bool last = p.is_done() && pending.empty();
    std::array<asio::const_buffer, 5> pieces;
    std::size_t k = 0;
    char sizeLine[24];
    if (first) pieces[k++] = asio::buffer(head);
    if (n) {
      if (chunked) {
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
        pieces[k++] = asio::buffer(sizeLine, static_cast<std::size_t>(len));
      }
      pieces[k++] = asio::buffer(data, n);
      if (chunked) pieces[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
    }
    if (last && chunked) pieces[k++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    if (k) {
      arm(out, writeTimeout);
      co_await asio::async_write(out, std::span<const asio::const_buffer>(pieces.data(), k),
                                 withEc(ec));
      if (ec) co_return RelayEnd::kWriteFailed;
    }
    if (last) break;
  }
  co_return RelayEnd::kDone;
}

// Reads the request body into `out` until it ends or `limit` bytes are in,
// so the rules can see it before anything goes upstream.
template <class In>
awaitable<RelayEnd> readBodyAhead(In& in, beast::flat_buffer& inBuf, RequestParser& p,
                                  std::size_t limit, Clock::duration readTimeout,
                                  std::string& out) {
  // Read through a relay buffer: growing `out` first would clear the room
  // on every request.
  RelayChunk chunk;
  error_code ec;
  while (!p.is_done() && out.size() < limit) {
    std::size_t room = std::min(kRelayChunk, limit - out.size());
    p.get().body().data = chunk.get();
    p.get().body().size = room;
    arm(in, readTimeout);
    co_await http::async_read(in, inBuf, p, withEc(ec));
    out.append(chunk.get(), room - p.get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) co_return RelayEnd::kTooLarge;
    if (ec) co_return timedOut(ec, in) ? RelayEnd::kReadTimedOut : RelayEnd::kReadFailed;
  }
  co_return RelayEnd::kDone;
}

// Copies raw bytes one way until either side ends (an upgraded connection).
template <class In, class Out>
awaitable<void> pipeBytes(In& in, Out& out, std::shared_ptr<bool> over) {
  RelayChunk buf;
  error_code ec;
  while (!*over) {
    disarm(in);
    std::size_t n = co_await in.async_read_some(asio::buffer(buf.get(), kRelayChunk), withEc(ec));
    if (ec) break;
    co_await asio::async_write(out, asio::buffer(buf.get(), n), withEc(ec));
    if (ec) break;
  }
  *over = true;
  error_code ignore;
  lowest(in).socket().shutdown(tcp::socket::shutdown_both, ignore);
  lowest(out).socket().shutdown(tcp::socket::shutdown_both, ignore);
}

// The hop-by-hop headers that belong to one connection, not to the message.
void dropHopHeaders(Fields& f, bool keepUpgrade) {
  // Most messages carry none of them, and the rest only Connection: the
  // fields are walked by their codes, and names are compared only for what
  // Connection lists beyond keep-alive and close.
  bool any = false;
  std::string listed;  // "name,name,"
  for (const auto& field : f) {
    switch (field.name()) {
      case http::field::connection:
        for (auto token : http::token_list(field.value()))
          if (!iequals(token, "keep-alive") && !iequals(token, "close") &&
              !(keepUpgrade && iequals(token, "upgrade"))) {
            listed.append(token.data(), token.size());
            listed += ',';
          }
        any = true;
        break;
      case http::field::keep_alive:
      case http::field::proxy_connection:
      case http::field::te:
      case http::field::trailer:
        any = true;
        break;
      case http::field::upgrade:
        any = any || !keepUpgrade;
        break;
      default:
        break;
    }
  }
  if (!any) return;
  auto isListed = [&](std::string_view name) {
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t comma = listed.find(',', at);
      if (asciiIEquals(std::string_view(listed).substr(at, comma - at), name)) return true;
      at = comma + 1;
    }
    return false;
  };
  for (auto it = f.begin(); it != f.end();) {
    bool drop = false;
    switch (it->name()) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::proxy_connection:
      case http::field::te:
      case http::field::trailer:
        drop = true;
        break;
      case http::field::upgrade:
        drop = !keepUpgrade;
        break;
      default:
        drop = !listed.empty() && isListed(sv(it->name_string()));
        break;
    }
    it = drop ? f.erase(it) : std::next(it);
  }
}

bool wantsWebSocket(const Fields& f) {
  if (!iequals(f[http::field::upgrade], "websocket")) return false;
  for (auto token : http::token_list(f[http::field::connection]))
    if (iequals(token, "upgrade")) return true;
  return false;
}

bool validToken(std::string_view t) {
  if (t.empty() || t.size() > 256) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// The key authorisation of an ACME HTTP-01 challenge, or nothing.
std::optional<std::string> challengeFile(const EngineConfig& cfg, std::string_view target) {
  constexpr std::string_view prefix = "/.well-known/acme-challenge/";
  if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view token = target.substr(prefix.size());
  if (!validToken(token)) return std::nullopt;
  std::string dir = cfg.acmeWebroot;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::ifstream f(dir + ".well-known/acme-challenge/" + std::string(token), std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

awaitable<std::unique_ptr<UpConn>> connectUpstream(Proxy::Impl& impl, Worker& w,
                                                   const UpstreamServer& srv, bool tls,
                                                   const std::string& host, const EngineConfig& cfg,
                                                   error_code& ec) {
  auto up = std::make_unique<UpConn>();
  up->plain = std::make_unique<TimedStream>(w.io);
  up->watch.emplace(w.watched, *up->plain);
  auto ip = asio::ip::make_address(srv.host, ec);
  if (ec) co_return nullptr;
  arm(*up->plain, cfg.upstreamConnectTimeout);
  co_await up->plain->async_connect(tcp::endpoint(ip, srv.port), withEc(ec));
  if (timedOut(ec, *up->plain)) ec = beast::error::timeout;
  if (ec) co_return nullptr;
  error_code ignore;
  up->plain->socket().set_option(tcp::no_delay(true), ignore);
  if (tls) {
    up->watch.reset();
    up->tls = std::make_unique<TlsStream>(std::move(*up->plain), impl.upstreamTls);
    up->plain.reset();
    up->watch.emplace(w.watched, up->tls->next_layer());
    if (!host.empty()) SSL_set_tlsext_host_name(up->tls->native_handle(), host.c_str());
    arm(*up->tls, cfg.upstreamConnectTimeout);
    co_await up->tls->async_handshake(asio::ssl::stream_base::client, withEc(ec));
    if (timedOut(ec, *up->tls)) ec = beast::error::timeout;
    if (ec) co_return nullptr;
  }
  disarm(up->tcp());
  co_return up;
}

// The request as the upstream gets it.
void prepareUpstreamRequest(http::request<http::buffer_body, Fields>& req, const std::string& peer,
                            const std::string& client, bool tls, bool upgrade) {
  dropHopHeaders(req, upgrade);
  // The forwarding fields are replaced; earlier proxies' X-Forwarded-For
  // lists (one or several fields) are kept in front of this hop.
  std::string xff;
  for (auto it = req.begin(); it != req.end();) {
    if (it->name() != http::field::unknown) {
      ++it;
      continue;
    }
    std::string_view name = sv(it->name_string());
    if (asciiIEquals(name, "X-Forwarded-For")) {
      if (!xff.empty()) xff += ", ";
      xff.append(sv(it->value()));
    } else if (!asciiIEquals(name, "X-Real-IP") && !asciiIEquals(name, "X-Forwarded-Proto")) {
      ++it;
      continue;
    }
    it = req.erase(it);
  }
  if (!xff.empty()) xff += ", ";
  xff += peer;
  req.insert("X-Forwarded-For", xff);
  req.insert("X-Real-IP", client);
  req.insert("X-Forwarded-Proto", tls ? "https" : "http");
  req.version(11);
  // With the client's Connection gone, HTTP/1.1 keeps the connection open.
  if (upgrade) req.set(http::field::connection, "Upgrade");
}

template <class Client, class Up>
awaitable<bool> exchangeWith(Exchange& x, Client& cs, beast::flat_buffer& cbuf, RequestParser& p,
                             UpConn& up, Up& us, bool reused, bool upgrade, unsigned clientVersion,
                             bool clientKeep, int& outcome, bool& reusable,
                             std::string_view pending);

}  // namespace

// ---- proxying one request ------------------------------------------------------

namespace {

// Outcome codes of one attempt at an upstream exchange.
enum Outcome : int {
  kOk = 0,
  kRetry = 1,             // a reused connection went stale before the answer: try a fresh one
  kUpstreamFailed = 2,    // 502
  kUpstreamTimedOut = 3,  // 504
  kClientGone = 4,        // nothing more to send
  kBodyTooLarge = 5,      // 413
};

template <class Client>
awaitable<bool> proxyRequest(Exchange& x, Client& cs, beast::flat_buffer& cbuf, RequestParser& p,
                             const Site& site, const std::string& client, unsigned clientVersion,
                             bool clientKeep, std::string_view pending = {}) {
  auto& req = p.get();
  bool hasBody = !p.is_done();
  bool upgrade = site.websocket && wantsWebSocket(req);

  // The client's "100-continue" is answered here, once an upstream is found;
  // the upstream gets the body without being asked.
  bool expectContinue = iequals(req[http::field::expect], "100-continue");
  req.erase(http::field::expect);
  prepareUpstreamRequest(req, x.peer, client, x.tls, upgrade);
  if (x.challengedSite) req.set("X-Waf-Ip", client);

  std::vector<int> tried;
  auto now = Clock::now();
  auto usable = [&](std::size_t i) { return site.health[i]->usable(now); };
  int lastFailure = kUpstreamFailed;
  bool forceFresh = false;
  for (std::size_t attempt = 0; attempt <= site.upstream.servers.size(); ++attempt) {
    int idx = tried.empty() ? site.balancer->pick(client, usable)
                            : site.balancer->pickExcept(client, usable, tried);
    if (idx < 0) break;
    const UpstreamServer& srv = site.upstream.servers[idx];
    auto& health = *site.health[idx];
    std::string key = srv.key + (site.upstream.tls ? "/tls" : "");
    std::unique_ptr<UpConn> up;
    bool reused = false;
    if (!forceFresh && !upgrade) {
      up = x.w.pool.take(key, x.cfg.upstreamKeepaliveTimeout, !hasBody);
      reused = up != nullptr;
    }
    forceFresh = false;
    if (!up) {
      error_code ec;
      // The client's host names the server of a TLS upstream.
      std::string host = site.upstream.tls ? normalHost(sv(req[http::field::host])) : std::string();
      up = co_await connectUpstream(x.impl, x.w, srv, site.upstream.tls, host, x.cfg, ec);
      if (!up) {
        health.failed(Clock::now(), x.cfg.upstreamMaxFails, x.cfg.upstreamFailTimeout);
        lastFailure = ec == beast::error::timeout ? kUpstreamTimedOut : kUpstreamFailed;
        zelta::log::info("upstream {} of {}: connect: {}", srv.key, site.host, ec.message());
        tried.push_back(idx);
        continue;
      }
      up->key = key;
    }
    if (expectContinue && hasBody) {
      expectContinue = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      arm(cs, x.cfg.sendTimeout);
      co_await asio::async_write(cs, asio::buffer(kContinue), withEc(ec));
      if (ec) co_return false;
    }
    int outcome = kOk;
    bool reusable = false;
    bool keep;
    if (up->tls)
      keep = co_await exchangeWith(x, cs, cbuf, p, *up, *up->tls, reused, upgrade, clientVersion,
                                   clientKeep, outcome, reusable, pending);
    else
      keep = co_await exchangeWith(x, cs, cbuf, p, *up, *up->plain, reused, upgrade, clientVersion,
                                   clientKeep, outcome, reusable, pending);
    switch (outcome) {
      case kOk:
        health.succeeded();
        if (reusable && !upgrade) x.w.pool.put(std::move(up), x.cfg.upstreamKeepalive);
        co_return keep;
      case kRetry:
        forceFresh = true;
        continue;
      case kClientGone:
        co_return false;
      case kBodyTooLarge:
        co_return co_await sendPage(cs, x.cfg, 413, clientVersion, false, {}, {}, &x.tally);
      case kUpstreamTimedOut:
      case kUpstreamFailed:
        health.failed(Clock::now(), x.cfg.upstreamMaxFails, x.cfg.upstreamFailTimeout);
        // Once the request went out it is not sent again: the server may have acted on it.
        co_return co_await sendPage(cs, x.cfg, outcome == kUpstreamTimedOut ? 504 : 502,
                                    clientVersion, false, {}, {}, &x.tally);
      default:
        co_return false;
    }
  }
  co_return co_await sendPage(cs, x.cfg, lastFailure == kUpstreamTimedOut ? 504 : 502,
                              clientVersion, clientKeep && !hasBody, {}, {}, &x.tally);
}

template <class Client, class Up>
awaitable<bool> exchangeWith(Exchange& x, Client& cs, beast::flat_buffer& cbuf, RequestParser& p,
                             UpConn& up, Up& us, bool reused, bool upgrade, unsigned clientVersion,
                             bool clientKeep, int& outcome, bool& reusable,
                             std::string_view pending) {
  const EngineConfig& cfg = x.cfg;
  bool hasBody = !p.is_done();
  std::size_t sent = 0;
  RelayEnd end = co_await relayMessage<true>(cs, cbuf, p, us, cfg.clientBodyTimeout,
                                             cfg.upstreamSendTimeout, &sent, pending);
  if (end == RelayEnd::kTooLarge) {
    // A chunked body found too long on the way: the upstream has part of
    // it and is let go; the client learns why.
    outcome = kBodyTooLarge;
    co_return false;
  }
  if (end == RelayEnd::kReadFailed || end == RelayEnd::kReadTimedOut) {
    outcome = kClientGone;  // the client stopped sending its body
    co_return false;
  }
  if (end == RelayEnd::kWriteFailed) {
    outcome = reused && !hasBody ? kRetry : kUpstreamFailed;
    co_return false;
  }

  // The answer; informational ones before it (other than a switch of
  // protocols) are not passed on.
  std::optional<ResponseParser> rp;
  bool head = p.get().method() == http::verb::head;
  for (;;) {
    rp.emplace();
    rp->body_limit(std::numeric_limits<std::uint64_t>::max());
    rp->header_limit(
        static_cast<std::uint32_t>(std::max<std::size_t>(cfg.clientHeaderBuffer, 8192)));
    if (head) rp->skip(true);
    error_code ec;
    arm(us, cfg.upstreamReadTimeout);
    co_await http::async_read_header(us, up.buf, *rp, withEc(ec));
    if (ec) {
      if (timedOut(ec, us)) {
        outcome = kUpstreamTimedOut;
      } else if (reused && !hasBody &&
                 (ec == http::error::end_of_stream || ec == asio::error::eof ||
                  ec == asio::error::connection_reset)) {
        outcome = kRetry;
      } else {
        outcome = kUpstreamFailed;
      }
      co_return false;
    }
    int status = rp->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  auto& res = rp->get();
  x.tally.status = res.result_int();
  x.tally.upstream = up.key;
  bool switching = res.result_int() == 101;
  if (switching && !upgrade) {
    outcome = kUpstreamFailed;
    co_return false;
  }
  bool upstreamKeep = res.keep_alive();
  dropHopHeaders(res, switching);
  if (x.challengedSite) {
    // The captcha server's pass token is for the engine, never the client.
    std::string token(sv(res["X-Waf-Token"]));
    res.erase("X-Waf-Token");
    if (!token.empty() && x.impl.deps.gate) {
      if (auto cookie =
              x.impl.deps.gate->passGranted(*x.challengedSite, x.client, token, cfg, x.tls))
        res.insert(http::field::set_cookie, *cookie);
    }
  }
  BodyCopy copy;
  if (x.fill) {
    CacheFill& f = *x.fill;
    f.storing = false;
    f.body.clear();
    f.headers.clear();
    if (!switching && !head) {
      f.status = res.result_int();
      for (const auto& h : res)
        f.headers.emplace_back(std::string(sv(h.name_string())), std::string(sv(h.value())));
      std::size_t limit = x.impl.deps.cache->maxObject();
      auto length = rp->content_length();
      f.storing = judgeAnswer(f.status, f.headers).store && (!length || *length <= limit);
      if (f.storing) {
        if (length) f.body.reserve(*length);
        copy = BodyCopy{&f.body, limit};
      }
    }
  }
  if (x.cacheMark) res.set("X-Cache", x.cacheMark);
  bool keep = clientKeep;
  res.version(clientVersion == 10 ? 10 : 11);
  if (switching) {
    res.set(http::field::connection, "Upgrade");
  } else {
    bool bodyless = head || rp->is_done();
    if (!bodyless && !res.chunked() && !res.has_content_length()) {
      // Sent until the upstream closes: chunked to an HTTP/1.1 client, else
      // the end of the connection marks the end of the body.
      if (clientVersion == 11 && !head)
        res.chunked(true);
      else
        keep = false;
    }
    if (clientVersion == 10 && res.chunked()) {
      res.chunked(false);
      keep = false;
    }
    res.keep_alive(keep);
  }

  end = co_await relayMessage<false>(us, up.buf, *rp, cs, cfg.upstreamReadTimeout, cfg.sendTimeout,
                                     &x.tally.bytes, {}, copy.to ? &copy : nullptr);
  if (end != RelayEnd::kDone) {
    // Part of the answer went out already: all that is left is to close.
    outcome = kClientGone;
    if (end != RelayEnd::kWriteFailed) zelta::log::info("upstream {}: answer cut short", up.key);
    co_return false;
  }
  if (switching) {
    // Both ways now carry the upgraded protocol's bytes, including any the
    // two sides sent ahead.
    error_code ec;
    if (cbuf.size()) {
      co_await asio::async_write(us, cbuf.data(), withEc(ec));
      cbuf.consume(cbuf.size());
    }
    if (!ec && up.buf.size()) {
      co_await asio::async_write(cs, up.buf.data(), withEc(ec));
      up.buf.consume(up.buf.size());
    }
    if (!ec) {
      auto over = std::make_shared<bool>(false);
      auto ex = co_await asio::this_coro::executor;
      // Each direction runs on its own; this coroutine waits for the upstream
      // side and keeps both streams alive until both directions are over.
      asio::steady_timer done(ex);
      done.expires_at(Clock::time_point::max());
      auto finished = std::make_shared<int>(0);
      auto run = [&](auto&& coro) {
        asio::co_spawn(ex, std::move(coro), [finished, &done](std::exception_ptr) {
          if (++*finished == 2) done.cancel();
        });
      };
      run(pipeBytes(cs, us, over));
      run(pipeBytes(us, cs, over));
      co_await done.async_wait(withEc(ec));
    }
    outcome = kOk;
    co_return false;
  }
  outcome = kOk;
  reusable = upstreamKeep && rp->is_done();
  if (x.fill && x.fill->storing && !copy.overflow && rp->is_done()) {
    CacheFill& f = *x.fill;
    f.lead.complete(f.status, std::move(f.headers), std::move(f.body), f.ttl, f.requestHeaders);
  }
  co_return keep;
}

}  // namespace

// ---- sessions ------------------------------------------------------------------

// The rules' verdicts on the requests a worker has read, judged one after
// another. Run that way, the rules find their code, patterns and remembered
// verdicts still in the processor's caches; run between the socket work of
// each request, they fetch them afresh every time and cost far more. While
// requests keep arriving, the batch waits up to kDecisionTurns turns of the
// worker's loop for more (each turn reads every socket that is ready); when
// a turn brings none, or kDecisionBatch are waiting, it runs at once. Under
// light load a request thus waits one turn, a few microseconds.
constexpr int kDecisionTurns = 2;
constexpr size_t kDecisionBatch = 64;

struct JudgePending {
  Worker* w;
  int turnsLeft;
  size_t seen;  // requests waiting at the last turn
  void operator()() const {
    size_t waiting = w->pendingDecisions.size();
    if (turnsLeft > 0 && waiting > seen && waiting < kDecisionBatch) {
      asio::post(w->io, JudgePending{w, turnsLeft - 1, waiting});
      return;
    }
    w->decisionsPosted = false;
    std::vector<PendingDecision*> jobs;
    jobs.swap(w->pendingDecisions);
    for (PendingDecision* j : jobs) {
      try {
        j->result = j->judge(j->judgeArg);
      } catch (...) {
        j->error = std::current_exception();
      }
      j->done = true;
    }
  }
};

template <class Judge>
awaitable<Decision> awaitDecision(Worker& w, Judge& judge) {
  // The job lives in this frame, which waits until it is done: the loop runs
  // nothing else of this request meanwhile.
  PendingDecision job{[](void* j) { return (*static_cast<Judge*>(j))(); }, &judge, {}, {}, false};
  w.pendingDecisions.push_back(&job);
  if (!w.decisionsPosted) {
    w.decisionsPosted = true;
    asio::post(w.io, JudgePending{&w, kDecisionTurns, 0});
  }
  auto ex = co_await asio::this_coro::executor;
  while (!job.done)
    co_await asio::post(ex, asio::use_awaitable);
  if (job.error) std::rethrow_exception(job.error);
  co_return std::move(job.result);
}

template <class Stream>
awaitable<void> Proxy::Impl::serveHttp1(Worker& w, Stream& s, const std::string& peer, bool tls,
                                        const std::string& sni) {
  auto handle = w.conns.insert(w.conns.end(), ConnHandle{&lowest(s), false});
  struct Unregister {
    Worker& w;
    std::list<ConnHandle>::iterator it;
    ~Unregister() { w.conns.erase(it); }
  } unregister{w, handle};

  beast::flat_buffer buf;
  for (;;) {
    std::shared_ptr<const Generation> gen = deps.generations->current();
    const EngineConfig& cur = gen->cfg ? *gen->cfg : cfg;
    error_code ec;
    if (buf.size() == 0) {
      // Between requests: only the keep-alive time-out applies.
      handle->busy = false;
      if (draining) break;
      arm(s, cur.keepaliveTimeout);
      std::size_t n = co_await s.async_read_some(buf.prepare(16 * 1024), withEc(ec));
      if (ec) break;
      buf.commit(n);
    }
    handle->busy = true;
    RequestParser p;
    p.header_limit(static_cast<std::uint32_t>(cur.clientHeaderBuffer));
    p.body_limit(cur.clientMaxBodySize ? cur.clientMaxBodySize
                                       : std::numeric_limits<std::uint64_t>::max());
    arm(s, cur.clientHeaderTimeout);
    co_await http::async_read_header(s, buf, p, withEc(ec));
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || timedOut(ec, s) ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        break;
      int status = ec == http::error::header_limit ? 431
                   : ec == http::error::body_limit ? 413
                                                   : 400;
      co_await sendPage(s, cur, status, 11, false);
      break;
    }
    auto& req = p.get();
    unsigned version = req.version() == 10 ? 10 : 11;
    // A keep-alive time-out of 0 closes after each answer, and says so.
    bool keep = req.keep_alive() && !draining && cur.keepaliveTimeout.count() > 0;
    Tally tally;
    std::string client = peer;
    auto started = Clock::now();
    // The access log takes the request line before the relay changes headers.
    std::string line;
    if (accessLog.open()) line = accessLog.requestPart(req.method_string(), req.target(), version);
    auto note = [&] {
      if (!line.empty()) accessLog.add(w, client, line, tally, req, started);
    };
    if (req.version() == 11 && req.count(http::field::host) != 1 && sni.empty()) {
      co_await sendPage(s, cur, 400, version, false);
      break;
    }
    std::string host = normalHost(sv(req[http::field::host]));
    if (host.empty()) host = sni;

    if (!tls) {
      if (auto file = challengeFile(cur, sv(req.target()))) {
        keep = co_await sendPage(s, cur, 200, version, keep && p.is_done(), std::move(*file),
                                 "text/plain", &tally);
        note();
        if (!keep) break;
        continue;
      }
    }
    const Site* site = gen->sites ? gen->sites->find(host) : nullptr;
    if (!site || site->upstream.servers.empty()) {
      keep = co_await sendPage(s, cur, 404, version, keep && p.is_done(), {}, {}, &tally);
      note();
      if (!keep) break;
      continue;
    }
    std::string tmp;
    client = clientAddress(site->addrRule, peer, [&](std::string_view name) -> const std::string* {
      // A header sent more than once is one list.
      auto range = req.equal_range(bsv(name));
      if (range.first == range.second) return nullptr;
      tmp.clear();
      for (auto it = range.first; it != range.second; ++it) {
        if (!tmp.empty()) tmp += ", ";
        tmp.append(it->value().data(), it->value().size());
      }
      return &tmp;
    });
    if (deps.traffic) deps.traffic->hit(client);

    if (deps.turnstile && req.method() == http::verb::post &&
        sv(req.target()) == Turnstile::kVerifyPath) {
      // The Turnstile page hands in its token; the answer says whether the
      // client passed (the page then reloads the address it was on).
      std::string body;
      RelayEnd end = co_await readBodyAhead(s, buf, p, 8192, cur.clientBodyTimeout, body);
      if (end == RelayEnd::kReadFailed || end == RelayEnd::kReadTimedOut) break;
      bool ok = false;
      std::string key, token;
      if (end == RelayEnd::kDone && p.is_done() && Turnstile::parseVerifyBody(body, &key, &token)) {
        auto ex = co_await asio::this_coro::executor;
        auto result = std::make_shared<bool>(false);
        asio::steady_timer wake(ex);
        wake.expires_at(Clock::time_point::max());
        auto alive = std::make_shared<std::atomic<bool>>(true);
        deps.turnstile->verify(key, token, client, [ex, result, &wake, alive](bool passed) {
          asio::post(ex, [result, passed, &wake, alive] {
            if (!*alive) return;
            *result = passed;
            wake.cancel();
          });
        });
        co_await wake.async_wait(withEc(ec));
        *alive = false;
        ok = *result;
      }
      keep = co_await sendPage(s, cur, ok ? 200 : 403, version, keep && p.is_done(),
                               ok ? "{\"success\":true}\n" : "{\"success\":false}\n",
                               "application/json", &tally);
      note();
      if (!keep) break;
      continue;
    }

    Exchange x{tally, *this, w, *gen, cur, peer, tls, sni, client};
    std::string ahead;  // the body's first part, read for the rules
    const Site* target = site;
    if (deps.gate && deps.gate->guards(*site, client, sv(req.target()))) {
      // Only the captcha server speaks for a solved challenge.
      req.erase("X-Waf-Token");
      if (!p.is_done() && cur.inspectBodyLimit &&
          deps.gate->inspects(*site, client, sv(req.target()))) {
        if (iequals(req[http::field::expect], "100-continue")) {
          req.erase(http::field::expect);
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          arm(s, cur.sendTimeout);
          co_await asio::async_write(s, asio::buffer(kContinue), withEc(ec));
          if (ec) break;
        }
        RelayEnd end =
            co_await readBodyAhead(s, buf, p, cur.inspectBodyLimit, cur.clientBodyTimeout, ahead);
        if (end == RelayEnd::kTooLarge) {
          co_await sendPage(s, cur, 413, version, false, {}, {}, &tally);
          note();
          break;
        }
        if (end != RelayEnd::kDone) break;
      }
      RequestView view;
      view.ip = client;
      view.host = host;
      view.method = sv(req.method_string());
      view.uri = sv(req.target());
      // The fields are listed only for rules to read; the pass cookie is
      // looked for whatever the site's rules.
      const bool listFields = gen->rules && !site->ruleIds.empty();
      if (listFields) view.headers.reserve(16);
      std::string cookies;
      for (const auto& f : req) {
        if (listFields) view.headers.emplace_back(sv(f.name_string()), sv(f.value()));
        if (f.name() == http::field::cookie) {
          if (!cookies.empty()) cookies += "; ";
          cookies.append(f.value().data(), f.value().size());
        }
      }
      view.body = ahead;
      view.bodyTruncated = !p.is_done();
      auto judge = [&] { return deps.gate->decide(*site, gen->rules.get(), cur, view, cookies); };
      Decision d;
      if (listFields)
        d = co_await awaitDecision(w, judge);
      else
        d = judge();
      if (d.kind == Decision::Kind::Deny) {
        keep = co_await sendPage(s, cur, d.status, version, keep && p.is_done(), std::move(d.body),
                                 std::move(d.contentType), &tally);
        note();
        if (!keep) break;
        continue;
      }
      if (d.kind == Decision::Kind::Captcha) {
        x.challengedSite = site;
        target = &captchaSite(w, cur);
      }
    }
    CacheFill fill;
    if (deps.cache && target == site && !site->skipCache && gen->cdn && p.is_done() &&
        ahead.empty()) {
      std::string_view tgt = sv(req.target());
      if (const CacheRule* rule = gen->cdn->match(host, tgt.substr(0, tgt.find('?')))) {
        CacheHeaders rh;
        rh.reserve(12);
        for (const auto& f : req)
          rh.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
        CacheUse use = judgeRequest(sv(req.method_string()), rh);
        x.cacheMark = "BYPASS";
        if (use != CacheUse::Bypass) {
          x.cacheMark = "MISS";
          bool head = req.method() == http::verb::head;
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer wake(ex);
          auto got = std::make_shared<std::shared_ptr<const CacheEntry>>();
          auto alive = std::make_shared<std::atomic<bool>>(true);
          Cache::Lookup look = deps.cache->lookupOrJoin(
              deps.cache->keyFor(host, tgt, rh),
              [ex, got, alive, &wake](std::shared_ptr<const CacheEntry> e) {
                asio::post(ex, [got, alive, e = std::move(e), &wake]() mutable {
                  if (!*alive) return;
                  *got = std::move(e);
                  wake.cancel();
                });
              },
              use);
          if (look.outcome == Cache::Outcome::Wait) {
            // Another request fetches this answer (or the disk reads it);
            // past the time an upstream may take, this one fetches itself.
            wake.expires_after(cur.upstreamConnectTimeout + cur.upstreamReadTimeout);
            co_await wake.async_wait(withEc(ec));
            *alive = false;
            look.entry = std::move(*got);
          }
          if (look.entry) {
            keep = co_await sendCached(s, cur, *look.entry, head, version, keep, tally);
            note();
            if (!keep) break;
            continue;
          }
          if (look.outcome == Cache::Outcome::Leader && !head) {
            fill.lead = std::move(look.lead);
            fill.requestHeaders = std::move(rh);
            fill.ttl = rule->ttl;
            x.fill = &fill;
          }
          // A HEAD answer has no body to keep: its lead ends here.
        }
      }
    }
    keep = co_await proxyRequest(x, s, buf, p, *target, client, version, keep, ahead);
    note();
    if (!keep) break;
  }
  error_code ignore;
  lowest(s).socket().shutdown(tcp::socket::shutdown_send, ignore);
  lowest(s).close();
}

// ---- HTTP/2 towards clients -------------------------------------------------------
//
// Each HTTP/2 stream is handed to the HTTP/1.1 path through a socket pair: the
// stream's request is written to one end as an HTTP/1.1 request, the usual
// session serves the other end (routing, proxying, pages: one request path
// for both protocols), and its answer is read back and framed for the client.
// The pair's socket buffers and the stream windows pace both directions, so a
// body is never held whole here either.

namespace {

struct H2Stream {
  explicit H2Stream(asio::io_context& io) : outer(io), wake(io) {
    wake.expires_at(Clock::time_point::max());
  }
  int32_t id = 0;
  std::string method, path, authority, scheme;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cookies;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool started = false;
  // Request body arrived from the client, not yet written to the pair.
  std::string reqBody;
  bool reqEnded = false;
  // Answer body read from the pair, not yet taken by nghttp2.
  std::string resBody;
  std::size_t resTaken = 0;
  bool resEnded = false;
  bool resDeferred = false;
  bool closed = false;
  tcp::socket outer;
  asio::steady_timer wake;  // cancelled to wake the stream's pump

  void signal() { wake.cancel(); }
};

constexpr std::size_t kH2ResBuffer = 256 * 1024;

}  // namespace

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(Proxy::Impl& proxy, Worker& worker, TlsStream& stream, std::string client,
         std::string serverName)
      : impl(proxy),
        w(worker),
        s(stream),
        peer(std::move(client)),
        sni(std::move(serverName)),
        writeWake(worker.io) {
    writeWake.expires_at(Clock::time_point::max());
  }
  ~H2Conn() {
    if (ng) nghttp2_session_del(ng);
  }
  Proxy::Impl& impl;
  Worker& w;
  TlsStream& s;
  std::string peer, sni;
  nghttp2_session* ng = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams;
  asio::steady_timer writeWake;
  bool writerDone = false;
  bool over = false;
  std::uint64_t headerLimit = 64 << 10;

  void flush() { writeWake.cancel(); }

  // `self` keeps the connection alive while this runs.
  awaitable<void> writer(std::shared_ptr<H2Conn> self) {
    (void)self;
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng, &data);
        if (n < 0) {
          over = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        error_code ec;
        arm(s, std::chrono::seconds(60));
        co_await asio::async_write(s, asio::buffer(out), withEc(ec));
        if (ec) {
          over = true;
        }
        continue;
      }
      if (over || (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng))) break;
      error_code ec;
      writeWake.expires_at(Clock::time_point::max());
      co_await writeWake.async_wait(withEc(ec));
    }
    over = true;
    error_code ignore;
    lowest(s).socket().cancel(ignore);
    writerDone = true;
  }

  // The HTTP/1.1 request head for one stream.
  static std::string requestHead(const H2Stream& st, bool hasBody, bool lengthKnown) {
    std::string head = st.method + " " + (st.path.empty() ? "/" : st.path) + " HTTP/1.1\r\n";
    head += "Host: " + st.authority + "\r\n";
    for (const auto& [k, v] : st.headers) {
      if (k == "host" || k == "connection" || k == "transfer-encoding" || k == "keep-alive" ||
          k == "upgrade" || k == "proxy-connection" || k == "te")
        continue;
      head += k + ": " + v + "\r\n";
    }
    if (!st.cookies.empty()) head += "cookie: " + st.cookies + "\r\n";
    if (hasBody && !lengthKnown) head += "transfer-encoding: chunked\r\n";
    head += "connection: close\r\n\r\n";
    return head;
  }

  awaitable<void> pump(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
    (void)self;
    error_code ec;
    bool lengthKnown = false;
    for (const auto& [k, v] : st->headers)
      if (k == "content-length") lengthKnown = true;
    bool hasBody = !st->reqEnded || !st->reqBody.empty();
    std::string head = requestHead(*st, hasBody, lengthKnown);
    co_await asio::async_write(st->outer, asio::buffer(head), withEc(ec));
    // The body, as it arrives; chunked when its length was not given.
    while (!ec && hasBody) {
      if (!st->reqBody.empty()) {
        std::string piece;
        piece.swap(st->reqBody);
        std::size_t n = piece.size();
        if (!lengthKnown) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          piece = size + piece + "\r\n";
        }
        co_await asio::async_write(st->outer, asio::buffer(piece), withEc(ec));
        if (ec || st->closed) break;
        // Only what went on may be sent again by the client.
        nghttp2_session_consume(ng, st->id, n);
        flush();
        continue;
      }
      if (st->reqEnded) {
        if (!lengthKnown) {
          static const std::string kLast = "0\r\n\r\n";
          co_await asio::async_write(st->outer, asio::buffer(kLast), withEc(ec));
        }
        break;
      }
      if (st->closed) break;
      st->wake.expires_at(Clock::time_point::max());
      co_await st->wake.async_wait(withEc(ec));
      ec = {};
    }
    if (ec || st->closed) co_return;

    // The answer.
    beast::flat_buffer buf;
    ResponseParser rp;
    rp.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (st->method == "HEAD") rp.skip(true);
    co_await http::async_read_header(st->outer, buf, rp, withEc(ec));
    if (ec || st->closed) co_return;
    auto& res = rp.get();
    std::vector<std::string> keep;  // owns the texts the nv entries point to
    std::string status = std::to_string(res.result_int());
    std::vector<nghttp2_nv> nv;
    auto add = [&](const std::string& k, const std::string& v) {
      keep.push_back(k);
      keep.push_back(v);
    };
    add(":status", status);
    for (const auto& f : res) {
      std::string k(f.name_string().data(), f.name_string().size());
      for (char& c : k)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "connection" || k == "transfer-encoding" || k == "keep-alive" || k == "upgrade" ||
          k == "proxy-connection")
        continue;
      add(k, std::string(f.value().data(), f.value().size()));
    }
    for (std::size_t i = 0; i + 1 < keep.size(); i += 2)
      nv.push_back({reinterpret_cast<uint8_t*>(keep[i].data()),
                    reinterpret_cast<uint8_t*>(keep[i + 1].data()), keep[i].size(),
                    keep[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    bool bodyless = rp.is_done();
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &H2Conn::readBody;
    if (nghttp2_submit_response(ng, st->id, nv.data(), nv.size(), bodyless ? nullptr : &provider) !=
        0)
      co_return;
    flush();
    if (bodyless) co_return;

    RelayChunk chunk;
    while (!rp.is_done() && !st->closed) {
      if (st->resBody.size() - st->resTaken >= kH2ResBuffer) {
        st->wake.expires_at(Clock::time_point::max());
        co_await st->wake.async_wait(withEc(ec));
        ec = {};
        continue;
      }
      rp.get().body().data = chunk.get();
      rp.get().body().size = kRelayChunk;
      co_await http::async_read(st->outer, buf, rp, withEc(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      std::size_t n = kRelayChunk - rp.get().body().size;
      if (st->resTaken > 0 && st->resTaken == st->resBody.size()) {
        st->resBody.clear();
        st->resTaken = 0;
      }
      st->resBody.append(chunk.get(), n);
      if (st->resDeferred && !st->closed) {
        st->resDeferred = false;
        nghttp2_session_resume_data(ng, st->id);
      }
      flush();
    }
    if (st->closed) co_return;
    if (ec) {
      // The answer broke off: the client must not take it for whole.
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      flush();
      co_return;
    }
    st->resEnded = true;
    if (st->resDeferred) {
      st->resDeferred = false;
      nghttp2_session_resume_data(ng, st->id);
    }
    flush();
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = st->resBody.size() - st->resTaken;
    std::size_t n = std::min(avail, length);
    std::memcpy(buf, st->resBody.data() + st->resTaken, n);
    st->resTaken += n;
    if (n > 0) st->signal();  // room for more
    if (st->resTaken == st->resBody.size() && st->resEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->resDeferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void startStream(const std::shared_ptr<H2Stream>& st) {
    st->started = true;
    if (st->tooLarge || st->method.empty() || (st->authority.empty() && sni.empty())) {
      static const char* kStatus[2] = {"431", "400"};
      const char* code = st->tooLarge ? kStatus[0] : kStatus[1];
      nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)code, 7, 3, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_submit_response(ng, st->id, nv, 1, nullptr);
      return;
    }
    if (st->authority.empty()) st->authority = sni;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    error_code ec;
    st->outer.assign(tcp::v4(), fds[0], ec);
    tcp::socket inner(w.io);
    inner.assign(tcp::v4(), fds[1], ec);
    impl.connections.fetch_add(1, std::memory_order_relaxed);
    Proxy::Impl* ip = &impl;
    Worker* wp = &w;
    std::string p = peer, n = sni;
    asio::co_spawn(
        w.io,
        [ip, wp, inner = std::move(inner), p, n]() mutable -> awaitable<void> {
          TimedStream pairEnd(std::move(inner));
          Watch watch(wp->watched, pairEnd);
          try {
            co_await ip->serveHttp1(*wp, pairEnd, p, true, n);
          } catch (const std::exception& e) {
            zelta::log::info("http/2 stream from {}: {}", p, e.what());
          }
          ip->connections.fetch_sub(1, std::memory_order_relaxed);
        },
        asio::detached);
    asio::co_spawn(w.io, pump(shared_from_this(), st), asio::detached);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(c->w.io);
    st->id = frame->hd.stream_id;
    c->streams[st->id] = st;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end() || it->second->started) return 0;
    H2Stream& st = *it->second;
    st.headerBytes += namelen + valuelen + 32;
    if (st.headerBytes > c->headerLimit) {
      st.tooLarge = true;
      return 0;
    }
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // nghttp2 has refused CR, LF and NUL in names and values already.
    if (k == ":method")
      st.method = v;
    else if (k == ":path")
      st.path = v;
    else if (k == ":authority")
      st.authority = v;
    else if (k == ":scheme")
      st.scheme = v;
    else if (k == "cookie")
      st.cookies += (st.cookies.empty() ? "" : "; ") + v;
    else if (!k.empty() && k[0] != ':') {
      if (k == "host" && st.authority.empty()) st.authority = v;
      st.headers.emplace_back(std::move(k), std::move(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    auto st = it->second;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
        !st->started) {
      if (end) st->reqEnded = true;
      c->startStream(st);
    } else if (end) {
      st->reqEnded = true;
      st->signal();
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    it->second->reqBody.append(reinterpret_cast<const char*>(data), len);
    it->second->signal();
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto st = it->second;
    st->closed = true;
    error_code ignore;
    st->outer.close(ignore);
    st->signal();
    c->streams.erase(it);
    return 0;
  }

  awaitable<void> run(const EngineConfig& cfg, ConnHandle& handle) {
    headerLimit = cfg.clientHeaderBuffer;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows open as bodies move on, not as they arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&ng, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) co_return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 256 * 1024},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(cfg.clientHeaderBuffer)},
    };
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    asio::co_spawn(w.io, writer(shared_from_this()), asio::detached);
    flush();
    std::unique_ptr<char[]> buf(new char[16 * 1024]);
    while (!over) {
      error_code ec;
      handle.busy = !streams.empty();
      if (streams.empty()) {
        if (impl.draining) break;
        arm(s, cfg.keepaliveTimeout);
      } else {
        disarm(s);
      }
      std::size_t n = co_await s.async_read_some(asio::buffer(buf.get(), 16 * 1024), withEc(ec));
      if (ec) break;
      ssize_t used = nghttp2_session_mem_recv(ng, reinterpret_cast<uint8_t*>(buf.get()), n);
      if (used < 0) break;
      flush();
    }
    over = true;
    for (auto& [id, st] : streams) {
      st->closed = true;
      error_code ignore;
      st->outer.close(ignore);
      st->signal();
    }
    // The writer uses the stream, which ends with the caller: wait for it.
    asio::steady_timer settle(w.io);
    while (!writerDone) {
      flush();
      settle.expires_after(std::chrono::milliseconds(1));
      error_code ignore;
      co_await settle.async_wait(withEc(ignore));
    }
  }
};

awaitable<void> Proxy::Impl::serveHttp2(Worker& w, TlsStream& s, const std::string& peer,
                                        const std::string& sni) {
  auto handle = w.conns.insert(w.conns.end(), ConnHandle{&lowest(s), true});
  std::shared_ptr<const Generation> gen = deps.generations->current();
  const EngineConfig& cur = gen->cfg ? *gen->cfg : cfg;
  auto conn = std::make_shared<H2Conn>(*this, w, s, peer, sni);
  co_await conn->run(cur, *handle);
  w.conns.erase(handle);
  error_code ignore;
  lowest(s).close();
}

awaitable<void> Proxy::Impl::servePlain(Worker& w, tcp::socket sock, std::string peer) {
  TimedStream s(std::move(sock));
  Watch watch(w.watched, s);
  try {
    co_await serveHttp1(w, s, peer, false, std::string());
  } catch (const std::exception& e) {
    zelta::log::info("connection from {}: {}", peer, e.what());
  }
  connections.fetch_sub(1, std::memory_order_relaxed);
}

awaitable<std::shared_ptr<SSL_CTX>> Proxy::Impl::certificateFor(const Generation& gen,
                                                                const std::string& name) {
  std::shared_ptr<SSL_CTX> ctx;
  // A server name may not be an address; clients that send one anyway (for
  // a URL with an address in it) name no server, as far as a site goes.
  error_code notAddress;
  bool unnamed = name.empty() || (asio::ip::make_address(name, notAddress), !notAddress);
  if (gen.certs) ctx = unnamed ? gen.certs->fallback() : gen.certs->find(name);
  if (unnamed) co_return ctx;
  if (ctx || !deps.acme || name.empty()) co_return ctx;
  ctx = deps.acme->cached(name);
  if (ctx) co_return ctx;
  // Certificates on demand only for names a site serves: any other name
  // would have vantor try an issuance for whatever a client claims.
  if (!gen.sites || !gen.sites->find(name)) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  auto result = std::make_shared<std::shared_ptr<SSL_CTX>>();
  asio::steady_timer wake(ex);
  wake.expires_at(Clock::time_point::max());
  auto alive = std::make_shared<std::atomic<bool>>(true);
  deps.acme->fetch(name, [ex, result, &wake, alive](std::shared_ptr<SSL_CTX> c) {
    asio::post(ex, [result, c, &wake, alive] {
      if (!*alive) return;
      *result = c;
      wake.cancel();
    });
  });
  error_code ec;
  co_await wake.async_wait(withEc(ec));
  *alive = false;
  co_return *result;
}

awaitable<void> Proxy::Impl::serveTls(Worker& w, tcp::socket sock, std::string peer) {
  try {
    std::shared_ptr<const Generation> gen = deps.generations->current();
    TimedStream tcpStream(std::move(sock));
    // A client that never finishes its hello is let go.
    std::optional<Watch> helloWatch(std::in_place, w.watched, tcpStream);
    arm(tcpStream, std::chrono::seconds(10));

    // Peek at the ClientHello for the name, so a certificate that must be
    // fetched first does not hold the loop.
    std::string hello(5 + 16384 + 2048, '\0');
    HelloScan scan;
    asio::steady_timer pause(w.io);
    std::size_t seen = 0;
    for (;;) {
      error_code ec;
      co_await tcpStream.socket().async_wait(tcp::socket::wait_read, withEc(ec));
      if (ec) break;
      ssize_t n = ::recv(tcpStream.socket().native_handle(), hello.data(), hello.size(), MSG_PEEK);
      if (n <= 0) break;
      scan = scanClientHello(std::string_view(hello.data(), static_cast<std::size_t>(n)));
      if (scan.state != HelloScan::State::kNeedMore) break;
      if (static_cast<std::size_t>(n) == seen) {
        // Peeking does not consume: without a pause a half-sent hello would spin.
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(withEc(ec));
      }
      seen = static_cast<std::size_t>(n);
    }
    helloWatch.reset();
    disarm(tcpStream);
    if (scan.state != HelloScan::State::kDone) {
      connections.fetch_sub(1, std::memory_order_relaxed);
      co_return;
    }
    std::shared_ptr<SSL_CTX> ctx = co_await certificateFor(*gen, scan.serverName);
    if (!ctx) {
      connections.fetch_sub(1, std::memory_order_relaxed);
      co_return;
    }
    TlsStream s(std::move(tcpStream), *serverTls);
    Watch watch(w.watched, s.next_layer());
    SSL_set_SSL_CTX(s.native_handle(), ctx.get());
    arm(s, std::chrono::seconds(10));
    error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server, withEc(ec));
    if (!ec) {
      if (net::negotiatedProtocol(s.native_handle()) == "h2")
        co_await serveHttp2(w, s, peer, scan.serverName);
      else
        co_await serveHttp1(w, s, peer, true, scan.serverName);
    }
  } catch (const std::exception& e) {
    zelta::log::info("connection from {}: {}", peer, e.what());
  }
  connections.fetch_sub(1, std::memory_order_relaxed);
}

awaitable<void> Proxy::Impl::acceptLoop(Worker& w, tcp::acceptor& acc, bool tls) {
  asio::steady_timer pause(w.io);
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc.async_accept(withEc(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open() || draining) co_return;
      // Out of descriptors and the like: let connections end, then go on.
      zelta::log::info("accept: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(withEc(ec));
      continue;
    }
    if (connections.load(std::memory_order_relaxed) >= static_cast<long>(cfg.maxConnections)) {
      sock.close(ec);
      continue;
    }
    connections.fetch_add(1, std::memory_order_relaxed);
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      peer = addr.to_string();
    }
    if (tls)
      asio::co_spawn(w.io, serveTls(w, std::move(sock), std::move(peer)), asio::detached);
    else
      asio::co_spawn(w.io, servePlain(w, std::move(sock), std::move(peer)), asio::detached);
  }
}

// ---- the face ------------------------------------------------------------------

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Proxy::~Proxy() {
  for (auto& w : impl_->workers) {
    w->io.stop();
    if (w->thread.joinable()) w->thread.join();
  }
}

Result<std::unique_ptr<Proxy>> Proxy::bind(const EngineConfig& cfg, ProxyDeps deps) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->deps = deps;
  unsigned threads = cfg.threads ? cfg.threads : std::max(1u, std::thread::hardware_concurrency());
  for (const std::string* addr : {&cfg.listenHttp, &cfg.listenHttps})
    if (!addr->empty())
      if (Status st = portIsFree(*addr); !st) return st.error();
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    if (!cfg.listenHttp.empty()) {
      auto acc = openAcceptor(w->io, cfg.listenHttp);
      if (!acc) return acc.error();
      w->plainAcceptors.push_back(std::move(*acc));
    }
    if (!cfg.listenHttps.empty()) {
      auto acc = openAcceptor(w->io, cfg.listenHttps);
      if (!acc) return acc.error();
      w->tlsAcceptors.push_back(std::move(*acc));
    }
    impl->workers.push_back(std::move(w));
  }
  impl->serverTls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* base = impl->serverTls->native_handle();
  SSL_CTX_set_min_proto_version(base, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(base, net::kTls12Suites);
  SSL_CTX_set_ciphersuites(base, net::kTls13Suites);
  SSL_CTX_set_options(base, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Upstream servers are addressed by IP and commonly carry certificates for
  // the site's public name or none at all: their certificates are not checked.
  impl->upstreamTls.set_verify_mode(asio::ssl::verify_none);
  return std::unique_ptr<Proxy>(new Proxy(std::move(impl)));
}

void Proxy::start() {
  for (auto& wp : impl_->workers) {
    Worker& w = *wp;
    for (auto& acc : w.plainAcceptors)
      asio::co_spawn(w.io, impl_->acceptLoop(w, *acc, false), asio::detached);
    for (auto& acc : w.tlsAcceptors)
      asio::co_spawn(w.io, impl_->acceptLoop(w, *acc, true), asio::detached);
    asio::co_spawn(
        w.io,
        [impl = impl_.get(), &w]() -> awaitable<void> {
          // Deadlines are swept ten times a second, so a time-out ends at
          // most 100 ms late; the access log is written once a second.
          asio::steady_timer tick(w.io);
          for (unsigned n = 1;; ++n) {
            tick.expires_after(std::chrono::milliseconds(100));
            error_code ec;
            co_await tick.async_wait(withEc(ec));
            if (ec) co_return;
            sweep(w.watched, Clock::now());
            if (n % 10 == 0) impl->accessLog.flush(w);
          }
        },
        asio::detached);
    w.thread = std::thread([&w] {
      auto guard = asio::make_work_guard(w.io);
      for (;;) {
        try {
          w.io.run();
          break;
        } catch (const std::exception& e) {
          zelta::log::info("event loop: {}", e.what());
        }
      }
    });
  }
}

Status Proxy::reopenAccessLog(const std::string& path) {
  return impl_->accessLog.reopen(path);
}

void Proxy::drain(std::chrono::milliseconds grace) {
  impl_->draining = true;
  for (auto& wp : impl_->workers) {
    Worker& w = *wp;
    asio::post(w.io, [&w] {
      error_code ignore;
      for (auto& a : w.plainAcceptors)
        a->close(ignore);
      for (auto& a : w.tlsAcceptors)
        a->close(ignore);
      for (auto& c : w.conns)
        if (!c.busy) c.stream->cancel();
    });
  }
  auto until = Clock::now() + grace;
  while (impl_->connections.load() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Connections that finished a request since are idle now.
    for (auto& wp : impl_->workers) {
      Worker& w = *wp;
      asio::post(w.io, [&w] {
        for (auto& c : w.conns)
          if (!c.busy) c.stream->cancel();
      });
    }
  }
  for (auto& w : impl_->workers)
    w->io.stop();
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : impl_->workers)
    impl_->accessLog.flush(*w);
}

}  // namespace zelta::engine

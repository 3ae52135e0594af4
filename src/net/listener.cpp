// The listener: opens the address, accepts connections (riding out a shortage
// of descriptors), runs the TLS handshake under its time-out and hands each
// connection to the session of the protocol ALPN chose.

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <thread>

#include "net/session.h"
#include "net/tls.h"

namespace zelta::net {

namespace {

std::string peerOf(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

void onAccept(ServerState& st, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string peer = peerOf(sock);
  if (!st.tls) return startHttp1(st, std::move(sock), std::move(peer));
  auto tls = std::make_shared<SslStream>(std::move(sock), *st.tls);
  // A client that connects and says nothing, or trickles its hello, is let go.
  auto timer = std::make_shared<asio::steady_timer>(tls->get_executor());
  timer->expires_after(ticks(st.opts.timeouts.handshake));
  timer->async_wait([&st, weak = std::weak_ptr<SslStream>(tls)](error_code tec) {
    if (tec) return;
    auto conn = weak.lock();
    if (!conn || !conn->next_layer().is_open()) return;
    st.timeoutLog.count(TimeoutKind::kHandshake);
    error_code cec;
    conn->next_layer().close(cec);
  });
  tls->async_handshake(asio::ssl::stream_base::server,
                       [&st, tls, timer, peer = std::move(peer)](error_code hec) mutable {
                         timer->cancel();
                         if (hec) {
                           error_code cec;
                           tls->next_layer().close(cec);
                           return;
                         }
                         if (negotiatedProtocol(tls->native_handle()) == "h2")
                           startHttp2(st, std::move(*tls), std::move(peer));
                         else
                           startHttp1(st, std::move(*tls), std::move(peer));
                       });
}

void acceptLoop(ServerState& st, tcp::acceptor& acceptor) {
  acceptor.async_accept(
      asio::make_strand(st.io), [&st, &acceptor](error_code ec, tcp::socket sock) {
        if (!ec) {
          // The next accept first: in a burst of connections another I/O
          // thread takes it while this one sets up TLS.
          acceptLoop(st, acceptor);
          return onAccept(st, std::move(sock));
        }
        // Out of descriptors and the like: breathe, then accept again. The
        // waiting connections stay in the backlog meanwhile.
        auto timer = std::make_shared<asio::steady_timer>(st.io, std::chrono::milliseconds(50));
        timer->async_wait([&st, &acceptor, timer](error_code) { acceptLoop(st, acceptor); });
      });
}

// Reports the time-outs counted in a quiet spell, once a minute at most.
void flushTimeoutLog(ServerState& st, std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(std::chrono::seconds(10));
  timer->async_wait([&st, timer](error_code ec) {
    if (ec) return;
    st.timeoutLog.flush();
    flushTimeoutLog(st, timer);
  });
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

zelta::Result<tcp::endpoint> listenEndpoint(asio::io_context& io, const std::string& addr,
                                            bool& anyHost) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  anyHost = host.empty();
  error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(anyHost ? std::string("::") : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return zelta::fail("listen tcp " + addr + ": lookup " + (host.empty() ? port : host) + ": " +
                       lowerFirst(ec ? ec.message() : "no such host"));
  // Prefer IPv4 for a name that resolves to both, as "localhost" does.
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

zelta::Status openAcceptor(tcp::acceptor& acceptor, tcp::endpoint ep, bool anyHost,
                           const std::string& addr) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return zelta::fail("listen tcp " + addr + ": socket: " + lowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6() && anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return zelta::fail("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return zelta::fail("listen tcp " + addr + ": listen: " + lowerFirst(ec.message()));
  return {};
}

// A failure escaping one connection's handler must not stop the others.
void runIo(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      zelta::log::info("http: connection failed: {}", e.what());
    }
  }
}

}  // namespace

zelta::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  std::string a(addr);
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos)
      return zelta::fail("address " + a + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return zelta::fail("address " + a + ": missing port in address");
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return zelta::fail("address " + a + ": missing port in address");
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos)
      return zelta::fail("address " + a + ": too many colons in address");
    port = std::string(addr.substr(colon + 1));
  }
  if (port.empty()) port = "0";
  return std::make_pair(std::move(host), std::move(port));
}

zelta::Status serve(const ServerOptions& opts, Handler handler) {
  auto st = std::make_unique<ServerState>();
  st->opts = opts;
  for (const auto& complaint : applyTimeoutEnvironment(
           st->opts.timeouts, [](const char* name) { return std::getenv(name); }))
    zelta::log::line(complaint);
  st->handler = std::move(handler);
  if (opts.tls) {
    st->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (auto s = configureServerTls(st->tls->native_handle(), opts.certFile, opts.keyFile, true);
        !s)
      return s;
  }
  bool anyHost = false;
  auto ep = listenEndpoint(st->io, opts.addr, anyHost);
  if (!ep) return ep.error();
  auto acceptor = std::make_unique<tcp::acceptor>(st->io);
  if (auto s = openAcceptor(*acceptor, *ep, anyHost, opts.addr); !s) return s;

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned base = opts.workers ? opts.workers : std::max(8u, 4 * cores);
  st->pool = std::make_unique<WorkerPool>(base, std::max(base, 1024u));
  unsigned ioThreads = opts.ioThreads ? opts.ioThreads : cores;

  error_code ec;
  int port = acceptor->local_endpoint(ec).port();
  if (opts.onListen) opts.onListen(port);

  // From here on the server lives as long as the process: there is no
  // graceful stop, and I/O threads hold references into the state.
  ServerState& state = *st.release();
  tcp::acceptor& acc = *acceptor.release();
  acceptLoop(state, acc);
  flushTimeoutLog(state, std::make_shared<asio::steady_timer>(state.io));
  auto guard = asio::make_work_guard(state.io);
  for (unsigned i = 1; i < ioThreads; ++i)
    std::thread([&state] { runIo(state.io); }).detach();
  runIo(state.io);
  return zelta::fail("http: server stopped");
}

}  // namespace zelta::net

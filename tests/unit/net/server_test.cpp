// The plain HTTP/1.1 server in process, driven over raw sockets where the
// wire matters, and the shared HTTP client against it.

#include "net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "net/client.h"

namespace zelta::net {
namespace {

using namespace std::chrono_literals;

// Pieces produced by "/endless" so far. It is atomic because the server runs in another thread
// than the test that reads it.
std::atomic<long> endlessPieces{0};

// The handler behind every server test. It chooses its behaviour by path, so a test picks what it
// needs through the URL: a delay, an echo, a finite or an endless stream, an exception or a 404.
void handle(Request& req, Response& res) {
  if (req.path == "/slow") {
    // The query is the delay in milliseconds, so "/slow?300" sleeps for 0.3 seconds. It must start
    // with a number, or stoi throws.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.query)));
    res.body = "slow";
  } else if (req.path == "/echo") {
    res.setHeader("X-Method", req.method);
    res.body = req.method + " " + req.target + " " + req.peer + " " + req.body;
  } else if (req.path == "/stream") {
    // The stream runs after this function has returned, so the counter lives on the heap, and
    // copies of the callback share it.
    auto n = std::make_shared<int>(0);
    res.stream = [n](std::string& out) {
      out = "part" + std::to_string(*n);
      // True asks for another call. The counter becomes 1, 2 and 3, so the third call returns
      // false, and its "part2" still belongs to the body.
      return ++*n < 3;
    };
  } else if (req.path == "/endless") {
    res.stream = [](std::string& out) {
      out.assign(64 * 1024, 'x');
      ++endlessPieces;
      return true;
    };
  } else if (req.path == "/throw") {
    throw std::runtime_error("boom");
  } else {
    res.status = 404;
    res.body = "404 page not found";
  }
}

// One server for the whole test program: serve() does not return.
int serverPort() {
  // A static local is initialised once, so the first caller starts the server and later callers
  // get the same port.
  static int port = [] {
    // Shared ownership keeps the promise alive for the detached thread, which outlives this
    // lambda.
    auto ready = std::make_shared<std::promise<int>>();
    std::thread([ready] {
      ServerOptions opts;
      // Port 0 lets the system choose a free port; onListen reports the real one.
      opts.addr = "127.0.0.1:0";
      // Kept small so that a declared length of 1001 is already too much.
      opts.maxBodyBytes = 1000;
      opts.onListen = [ready](int p) { ready->set_value(p); };
      auto st = serve(opts, handle);
      // Without a value here, a failed start would leave get() waiting forever.
      ready->set_value(-1);  // only reached on failure
      (void)st;
    }).detach();
    // Blocks until the server listens, so no test can connect too early.
    return ready->get_future().get();
  }();
  return port;
}

// A bare TCP client that sends exact bytes and shows exactly what came back. It owns its
// descriptor, and leaving the scope closes the connection, which some tests use to play a client
// that goes away.
class Conn {
 public:
  Conn() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
  }
  ~Conn() { close(fd_); }
  // The result is void because a failed ASSERT returns from the function without a value.
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  // Reads until `done` holds for what arrived, the peer closes, or 10 s pass.
  std::string readUntil(const std::function<bool(const std::string&)>& done) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 100 ms so that the predicate and the deadline are looked at again even
      // when nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero means that the peer closed, and an error is treated the same way.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The predicate never holds, so this ends when the peer closes or after the 10 seconds. Callers
  // check closed() to tell the two apart.
  std::string readAll() {
    return readUntil([](const std::string&) { return false; });
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
    ++n;
  return n;
}

// The payload of a chunked body; "!" marks a framing fault.
std::string dechunk(std::string wire) {
  std::string out;
  for (;;) {
    auto eol = wire.find("\r\n");
    if (eol == std::string::npos) return out + "!";
    std::size_t n = std::stoul(wire.substr(0, eol), nullptr, 16);
    // The zero chunk must be followed by the blank line and nothing else; trailers or extra bytes
    // count as a fault.
    if (n == 0) return wire.substr(eol) == "\r\n\r\n" ? out : out + "!";
    if (wire.size() < eol + 2 + n + 2 || wire.compare(eol + 2 + n, 2, "\r\n") != 0)
      return out + "!";
    out += wire.substr(eol + 2, n);
    wire.erase(0, eol + 2 + n + 2);
  }
}

// Builds a stop condition for readUntil: at least n status lines have arrived and the text ends
// with the last body expected. Both are needed, since the last status line arrives ahead of its
// body. The values are captured by copy because the predicate outlives the arguments.
auto hasAnswers(std::size_t n, const std::string& lastBody) {
  return [n, lastBody](const std::string& s) {
    return count(s, "HTTP/1.1 ") >= n && s.ends_with(lastBody);
  };
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Conn c;
  // All three requests go out in one write and the first is the slowest, so answers sent in order
  // of completion would put the echo before it.
  c.send(
      "GET /slow?300 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?q HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readUntil(hasAnswers(3, "404 page not found"));
  auto slow = got.find("slow"), echo = got.find("POST /echo?q 127.0.0.1 hi"),
       missing = got.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(slow, std::string::npos) << got;
  ASSERT_NE(echo, std::string::npos) << got;
  ASSERT_NE(missing, std::string::npos) << got;
  EXPECT_LT(slow, echo);
  EXPECT_LT(echo, missing);
  // None of the requests asked for a close, so the connection must stay open, even after a 404.
  EXPECT_FALSE(c.closed());
}

TEST(Server, HeadStreamAndFailingHandler) {
  Conn c;
  // The length announced for HEAD is that of the body the handler produced: 4 + 1 + 5 + 1 + 9 + 1
  // = 21 characters, with the final space before the empty request body.
  c.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readUntil([](const std::string& s) { return s.ends_with("\r\n\r\n"); });
  EXPECT_NE(head.find("Content-Length: 21\r\n"), std::string::npos)
      << head;  // "HEAD /echo 127.0.0.1 "
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string chunked = c.readUntil([](const std::string& s) { return s.ends_with("0\r\n\r\n"); });
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(dechunk(chunked.substr(chunked.find("\r\n\r\n") + 4)), "part0part1part2") << chunked;
  // HEAD carried no body: the stream answer follows the HEAD answer at once.
  EXPECT_EQ(head.find("HEAD /echo"), std::string::npos);
  // Sending both requests together shows that an exception costs only its own request: the 500
  // comes first and the echo follows on the same connection.
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string after = c.readUntil(hasAnswers(2, "GET /echo 127.0.0.1 "));
  EXPECT_TRUE(after.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << after;
}

TEST(Server, HttpTenGetsTheBodyUntilCloseForAStream) {
  Conn c;
  // HTTP/1.0 has no chunked coding, so the closing of the connection is what marks the end of the
  // stream.
  c.send("GET /stream HTTP/1.0\r\n\r\n");
  std::string got = c.readAll();
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\npart0part1part2")) << got;
}

TEST(Server, ExpectContinueAndOversizedBodies) {
  Conn c;
  // The body is held back until the interim answer arrives, as a client that sends this header
  // would do.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim = c.readUntil([](const std::string& s) { return s.ends_with("\r\n\r\n"); });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_NE(c.readUntil(hasAnswers(1, "abc")).find("POST /echo 127.0.0.1 abc"), std::string::npos);

  Conn big;
  // One byte over the limit, and no body is ever sent, so the refusal must come from the declared
  // length. The connection closes afterwards.
  big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
  std::string refused = big.readAll();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(big.closed());

  Conn bad;
  bad.send("GET / HTTP/1.1\r\nno colon here\r\n\r\n");
  EXPECT_TRUE(bad.readAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(bad.closed());
}

TEST(Server, ASlowHandlerDoesNotHoldUpAnotherConnection) {
  Conn slow;
  slow.send("GET /slow?3000 HTTP/1.1\r\nHost: x\r\n\r\n");
  Conn fast;
  fast.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = fast.readUntil(hasAnswers(1, "127.0.0.1 "));
  ASSERT_NE(got.find("GET /echo"), std::string::npos);
  // The slow answer is still pending when the fast one is complete.
  EXPECT_EQ(slow.readUntil([](const std::string&) { return true; }), "");
  // The handler's 3 seconds fit within the 10 that readUntil allows.
  EXPECT_NE(slow.readUntil(hasAnswers(1, "slow")).find("slow"), std::string::npos);
}

TEST(Server, AStreamStopsWhenItsClientLeavesAndWaitsForASlowOne) {
  {
    // The inner braces matter: at their end the destructor closes the socket, and that is the
    // departure the second half tests.
    Conn c;
    c.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    // 100000 bytes are more than one piece of 65536, so the stream is known to be running when the
    // client stops reading.
    c.readUntil([](const std::string& s) { return s.size() > 100000; });
    // The client reads no further: the producer must stall, not buffer.
    std::this_thread::sleep_for(500ms);
    // By now the socket buffers have had half a second to fill. The count is copied and must be
    // the same 300 ms later.
    long stalled = endlessPieces;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(endlessPieces, stalled);
    EXPECT_LT(stalled, 200);  // well under 200 x 64 KiB in flight
  }
  // Gone: the producer is released and ends.
  std::this_thread::sleep_for(500ms);
  // The same comparison after the client has left: a producer that was still being called would
  // raise the count.
  long after = endlessPieces;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(endlessPieces, after);
  // A new connection shows that the abandoned stream did not take the server down with it.
  Conn again;
  again.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(again.readUntil(hasAnswers(1, "127.0.0.1 ")).find("GET /echo"), std::string::npos);
}

TEST(Server, ListenFailuresAreReturned) {
  ServerOptions opts;
  // The shared server already holds this port, so serve must return the bind error instead of
  // running.
  opts.addr = "127.0.0.1:" + std::to_string(serverPort());
  auto st = serve(opts, handle);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err(), "listen tcp " + opts.addr + ": bind: address already in use");
  opts.addr = "nocolon";
  EXPECT_EQ(serve(opts, handle).err(), "address nocolon: missing port in address");
  // The address is made valid again, so the missing certificate is the only thing left to fail.
  opts.addr = "127.0.0.1:0";
  opts.tls = true;
  opts.certFile = "/nonexistent/server.crt";
  opts.keyFile = "/nonexistent/server.key";
  EXPECT_EQ(serve(opts, handle).err(), "open /nonexistent/server.crt: no such file or directory");
}

// The first call also starts the server, through serverPort.
std::string base() {
  return "http://127.0.0.1:" + std::to_string(serverPort());
}

TEST(HttpClient, GetAndPost) {
  auto& client = HttpClient::shared();
  auto r = client.get(base() + "/echo?a=b");
  ASSERT_TRUE(r.ok()) << r.err();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /echo?a=b 127.0.0.1 ");
  // The two spellings differ from each other and from the "X-Method" that the handler set, so the
  // lookup must ignore letter case.
  ASSERT_NE(r->header("X-METHOD"), nullptr);
  EXPECT_EQ(*r->header("x-method"), "GET");
  auto p = client.post(base() + "/echo", "application/json", "{\"k\":1}");
  ASSERT_TRUE(p.ok()) << p.err();
  EXPECT_EQ(p->body, "POST /echo 127.0.0.1 {\"k\":1}");
  ClientRequest del;
  del.method = "DELETE";
  del.url = base() + "/echo";
  EXPECT_EQ(client.send(del)->body, "DELETE /echo 127.0.0.1 ");
  auto missing = client.get(base() + "/nowhere");
  // An HTTP error status is still a completed exchange, so ok() holds and the 404 is found in
  // status.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, TimeOutsAndRefusalsAreNetworkErrors) {
  auto& client = HttpClient::shared();
  ClientRequest slow;
  slow.url = base() + "/slow?3000";
  slow.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(slow);
  // The handler needs 3 seconds and the limit is 300 ms. Returning within 2.5 seconds proves that
  // the client gave up by itself, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().network);
  EXPECT_TRUE(r.err().starts_with("Get \"" + slow.url + "\": ")) << r.err();

  // A port nobody listens on: take one and let it go.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
  // which. The socket never listens and is closed before use, so connecting to that port is
  // refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  auto refused = client.get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().network);

  auto other = client.get("file:///etc/passwd");
  EXPECT_FALSE(other.ok());  // only http and https are spoken
}

}  // namespace
}  // namespace zelta::net

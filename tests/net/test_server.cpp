// A small server on the net library for the integration tests and the load
// script: fast, slow, echo, streamed and failing routes, and one file served
// from memory.
//
//   test_server --addr 127.0.0.1:0 [--cert FILE --key FILE] [--file PATH]
//
// Prints "listening <port>" once the listener is open.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/server.h"

namespace {

// Returns the value of the first match as it stands, without percent-decoding. A missing key,
// "key" and "key=" all give an empty string, so callers cannot tell them apart.
std::string queryValue(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  // `pos` may equal the size: after "a=1&" it is 4, and the last part is simply empty.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// A value that does not start with a number makes std::stol throw, and the exception leaves the
// handler just as on /throw.
long queryNumber(const std::string& query, const std::string& key, long def) {
  auto v = queryValue(query, key);
  return v.empty() ? def : std::stol(v);
}

}  // namespace

int main(int argc, char** argv) {
  zelta::net::ServerOptions opts;
  std::string file;
  // Options come in pairs. A last option without a value is ignored, and an unknown one is skipped
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr")
      opts.addr = v;
    else if (k == "--cert")
      opts.certFile = v;
    else if (k == "--key")
      opts.keyFile = v;
    else if (k == "--file")
      file = v;
    else if (k == "--workers")
      opts.workers = static_cast<unsigned>(std::stoul(v));
    else if (k == "--io-threads")
      opts.ioThreads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--max-body")
      opts.maxBodyBytes = std::stoul(v);
  }
  opts.tls = !opts.certFile.empty();
  std::string page;
  if (!file.empty()) {
    // Read once at start, so later changes to the file are not served. If it cannot be opened, the
    // page stays empty.
    std::ifstream in(file, std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), {});
  }
  opts.onListen = [](int port) {
    // Into a pipe stdout is block-buffered; without the flush a script waiting for the port would
    // not see this line.
    std::printf("listening %d\n", port);
    std::fflush(stdout);
  };

  // `page` is captured by reference, which holds because main keeps it alive while serve runs.
  auto handler = [&page](zelta::net::Request& req, zelta::net::Response& res) {
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    if (req.path == "/fast") {
      res.body = "fast";
    } else if (req.path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(queryNumber(req.query, "ms", 1000)));
      res.body = "slow";
    } else if (req.path == "/echo") {
      res.body = "method=" + req.method + "\npath=" + req.path + "\nquery=" + req.query +
                 "\npeer=" + req.peer + "\n";
      for (const auto& [k, v] : req.headers)
        res.body += "header " + k + "=" + v + "\n";
      // The body goes last, after its length, so a reader can tell where it starts and ends even
      // if it holds line breaks.
      res.body += "body-length=" + std::to_string(req.body.size()) + "\nbody=" + req.body;
    } else if (req.path == "/stream") {
      long n = queryNumber(req.query, "n", 3);
      long size = queryNumber(req.query, "size", 0);
      // The counter is shared so that copies of the callback go on from the same piece.
      auto i = std::make_shared<long>(0);
      res.stream = [n, size, i](std::string& out) {
        out = size > 0 ? std::string(static_cast<std::size_t>(size), 'x')
                       : "piece " + std::to_string(*i) + "\n";
        // True while pieces remain: for n=3 the calls write pieces 0, 1 and 2 and return true,
        // true, false. With n of 0 or less one piece is still written.
        return ++*i < n;
      };
    } else if (req.path == "/status") {
      res.status = static_cast<int>(queryNumber(req.query, "code", 200));
      res.body = "status";
    } else if (req.path == "/header") {
      res.setHeader("X-Test", queryValue(req.query, "v"));
      res.body = "header";
    } else if (req.path == "/throw") {
      throw std::runtime_error("handler failure");
    } else if (req.path == "/" || req.path == "/index.html") {
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.body = page;
    } else {
      res.status = 404;
      res.body = "404 page not found";
    }
  };

  // Whatever makes serve return, its error text is printed and the process exits with 1.
  auto st = zelta::net::serve(opts, handler);
  std::fprintf(stderr, "serve: %s\n", st.err().c_str());
  return 1;
}

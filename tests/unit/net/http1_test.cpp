/*
 * Checks the HTTP/1 building blocks without a socket: the incremental request reader, the
 * splitting of targets and addresses, and the writing of response heads. The reader is driven by a
 * loop that feeds bytes, drops what was consumed, and takes each request once its state is
 * complete. Taking a request readies the same reader for the next one, which is how several
 * requests on one connection are read. The remaining tests call the helper functions with tables
 * of inputs and expected results.
 */
#include "net/http1.h"

#include <gtest/gtest.h>

#include <string>

#include "net/server.h"

namespace zelta::net {
namespace {

// Feeds `wire` in pieces of `step` bytes, as a socket would deliver it, and
// collects every complete request.
struct Fed {
  std::vector<Request> requests;
  std::vector<bool> keepAlive;
  // State after the latest feed, so a refusal stays visible when no request was completed.
  Http1Reader::State last = Http1Reader::State::kNeedMore;
};

Fed feedAll(const std::string& wire, std::size_t step, std::size_t maxBody = 1 << 20) {
  Http1Reader reader(maxBody);
  Fed fed;
  std::string pending;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    pending += wire.substr(at, step);
    // One piece can complete several requests, so the rest is fed again after each take until the
    // reader wants more or refuses. With the whole wire as one piece, all three requests come out
    // of a single outer pass.
    for (;;) {
      // The reader reports how many bytes it used; the others must stay in pending or the next
      // request would lose its start.
      pending.erase(0, reader.feed(pending));
      fed.last = reader.state();
      if (fed.last != Http1Reader::State::kComplete) break;
      bool ka = false, h10 = false;
      fed.requests.push_back(reader.take(ka, h10));
      fed.keepAlive.push_back(ka);
    }
    // Any state other than kNeedMore here is a refusal, and nothing after it is fed.
    if (fed.last != Http1Reader::State::kNeedMore) break;
  }
  return fed;
}

TEST(Http1Reader, ReadsRequestsWhateverTheSlicing) {
  const std::string wire =
      "POST /api/v1/x%2Fy?a=1&b=2 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: V a\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Steps of 1 and 7 bytes cut through line ends, chunk sizes and bodies; the last step delivers
  // everything at once. The result must be the same.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    Fed fed = feedAll(wire, step);
    ASSERT_EQ(fed.requests.size(), 3u) << step;
    const Request& a = fed.requests[0];
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.target, "/api/v1/x%2Fy?a=1&b=2");
    EXPECT_EQ(a.path, "/api/v1/x%2Fy");
    EXPECT_EQ(a.query, "a=1&b=2");
    EXPECT_EQ(a.body, "hello");
    ASSERT_NE(a.header("x-mixed-case"), nullptr);
    EXPECT_EQ(a.headers[1].first, "x-mixed-case");  // names lower case, in order
    EXPECT_EQ(a.headers[1].second, "V a");
    EXPECT_EQ(fed.requests[1].body, "abcde");
    EXPECT_EQ(fed.requests[2].path, "/last");
    EXPECT_EQ(fed.keepAlive, (std::vector<bool>{true, true, false}));
  }
}

TEST(Http1Reader, RefusesWhatItCannotTake) {
  struct Case {
    std::string wire;
    Http1Reader::State want;
  };
  // The body limit in this test is 100 bytes. A declared length of 101 is refused from the head
  // alone, and the chunk size 65 is hexadecimal for the same 101. Two Content-Length headers that
  // disagree are a bad request, since the end of the body would be ambiguous.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", Http1Reader::State::kBadRequest},
      {"GET / HTTX/1.1\r\n\r\n", Http1Reader::State::kBadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       Http1Reader::State::kBadRequest},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Http1Reader::State::kBadRequest},
      {"GET / HTTP/1.1\r\nX: " + std::string(Http1Reader::kMaxHeaderBytes, 'a') + "\r\n\r\n",
       Http1Reader::State::kHeaderTooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", Http1Reader::State::kBodyTooLarge},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b'),
       Http1Reader::State::kBodyTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedAll(c.wire, 16, 100).last, c.want) << c.wire.substr(0, 60);
  }
}

TEST(Http1Reader, KeepAliveAndContinue) {
  Http1Reader reader(100);
  std::string wire = "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  // The head is consumed whole while the body is outstanding, and this is the moment when a server
  // has to send its interim answer.
  EXPECT_EQ(reader.feed(wire), wire.size());
  EXPECT_TRUE(reader.expectsContinue());
  EXPECT_EQ(reader.feed("abc"), 3u);
  ASSERT_EQ(reader.state(), Http1Reader::State::kComplete);
  bool ka = false, h10 = false;
  EXPECT_EQ(reader.take(ka, h10).body, "abc");
  EXPECT_FALSE(reader.expectsContinue());  // the next request starts clean

  // HTTP/1.0 closes by default, so keep-alive must be false here and true below only because the
  // header asks for it.
  std::string old = "GET / HTTP/1.0\r\n\r\n";
  reader.feed(old);
  reader.take(ka, h10);
  EXPECT_TRUE(h10);
  EXPECT_FALSE(ka);
  reader.feed("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  reader.take(ka, h10);
  EXPECT_TRUE(ka);
}

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // The first "?" splits the target and later ones belong to the query. Escapes stay as they are.
  // An absolute URL loses its scheme and host, and an empty path becomes "/".
  const Case cases[] = {
      {"/a/b?x=1?y", "/a/b", "x=1?y"},
      {"/a%20b", "/a%20b", ""},
      {"/?", "/", ""},
      {"http://host:1/p/q?z", "/p/q", "z"},
      {"https://host", "/", ""},
      {"http://host?z=1", "/", "z=1"},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    splitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Http1Head, FramingAndHeaderSafety) {
  Response res;
  res.status = 302;
  // CR and LF each turn into a space, so the injected text stays inside Location. The given
  // Content-Length yields to the real 12, the name with a space is dropped, and a Date that is
  // already set is not added again.
  res.headers = {{"Location", "/x\r\nSet-Cookie: evil=1"},
                 {"Content-Length", "999"},
                 {"Bad Name", "v"},
                 {"Date", "fixed"}};
  std::string head = http1Head(res, false, BodyFraming::kLength, 12);
  EXPECT_EQ(head,
            "HTTP/1.1 302 Found\r\nLocation: /x  Set-Cookie: evil=1\r\nDate: fixed\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\n");
  res = Response{};
  res.status = 799;
  head = http1Head(res, true, BodyFraming::kChunked, 0);
  // A status without a known phrase gets a substitute text. The date is generated, so only the
  // text around it is compared.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 799 status code 799\r\nDate: ")) << head;
  EXPECT_TRUE(head.ends_with("GMT\r\nTransfer-Encoding: chunked\r\n\r\n")) << head;
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  };
  // The port remains text, so a service name passes through, and an empty port becomes "0".
  const Case good[] = {{":4443", "", "4443"},
                       {"127.0.0.1:777", "127.0.0.1", "777"},
                       {"[::1]:80", "::1", "80"},
                       {"localhost:http", "localhost", "http"},
                       {"host:", "host", "0"}};
  for (const auto& c : good) {
    auto r = splitHostPort(c.addr);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.err();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (const char* bad : {"4443", "::1:80", "[::1]80", "[::1"}) {
    EXPECT_FALSE(splitHostPort(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zelta::net

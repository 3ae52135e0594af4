/*
 * Reads HTTP/1 requests with Beast's parser and writes the head of the answers. Bytes go through
 * Http1Reader::feed until its state leaves kNeedMore; take then turns the complete message into a
 * Request, with splitTarget separating path and query, and readies the reader for the next one.
 * For the answer, http1Head builds the status line and headers and settles the framing itself,
 * whatever the handler set.
 */
#include "net/http1.h"

#include <utility>  // before Boost: Asio needs std::exchange

// Beast's parser trips g++ 12's flow analysis on a boost::optional it always
// sets before use; the finding is inside Boost, not here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <strings.h>

#include <cctype>
#include <ctime>
#include <optional>

namespace zelta::net {

namespace http = boost::beast::http;

struct Http1Reader::Impl {
  std::optional<http::request_parser<http::string_body>> parser;

  void reset(std::size_t maxBody) {
    // A Beast parser handles a single message, so each request gets a new one and the limits must
    // be set again.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser->body_limit(maxBody);
    // Lets one put() go on from the header into the body; without it parsing pauses once the
    // header is complete.
    parser->eager(true);
  }
};

Http1Reader::Http1Reader(std::size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>()), maxBody_(maxBodyBytes) {
  impl_->reset(maxBody_);
}

Http1Reader::~Http1Reader() = default;

// Returns how many bytes were used, which may be fewer than given. The rest may begin the next
// request, so the caller must keep it and offer it again after take(). Once the state has left
// kNeedMore nothing is consumed.
std::size_t Http1Reader::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore || bytes.empty()) return 0;
  auto& p = *impl_->parser;
  std::size_t used = 0;
  while (used < bytes.size() && !p.is_done()) {
    boost::system::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // What is left is an incomplete piece, and it has to come back together with the bytes that
    // follow it.
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) {
      state_ = State::kHeaderTooLarge;
      return used;
    }
    if (ec == http::error::body_limit) {
      state_ = State::kBodyTooLarge;
      return used;
    }
    if (ec) {
      state_ = State::kBadRequest;
      return used;
    }
    // No error and no progress: leaving here prevents an endless loop.
    if (n == 0) break;
  }
  if (p.is_done()) state_ = State::kComplete;
  return used;
}

bool Http1Reader::headerDone() const {
  return impl_->parser->is_header_done();
}

bool Http1Reader::expectsContinue() const {
  const auto& p = *impl_->parser;
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1; older clients don't
  // know the interim answer.
  if (!p.is_header_done() || p.get().version() < 11) return false;
  auto it = p.get().find(http::field::expect);
  if (it == p.get().end()) return false;
  auto v = it->value();
  return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
}

// release() moves out whatever has been parsed, so this belongs after feed() has reached
// kComplete. Names are lowered here as Request promises, and repeated headers stay separate
// entries.
Request Http1Reader::take(bool& keepAlive, bool& http10) {
  auto msg = impl_->parser->release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  splitTarget(req.target, req.path, req.query);
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = std::move(msg.body());
  keepAlive = msg.keep_alive();
  http10 = msg.version() < 11;
  // The released parser can't be used again; a new one and kNeedMore let feed() accept the next
  // request on the connection.
  impl_->reset(maxBody_);
  state_ = State::kNeedMore;
  return req;
}

void splitTarget(std::string_view target, std::string& path, std::string& query) {
  // Absolute form, as proxies send it: drop scheme and authority.
  auto schemeEnd = target.find("://");
  if (!target.empty() && target[0] != '/' && schemeEnd != std::string_view::npos &&
      target.find_first_of("/?") > schemeEnd) {
    auto rest = target.substr(schemeEnd + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target[0] == '?') {
      path = "/";
      query = std::string(target.substr(1));
      return;
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path = std::string(target);
    query.clear();
  } else {
    path = std::string(target.substr(0, q));
    query = std::string(target.substr(q + 1));
  }
}

std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's placeholder for codes it doesn't know becomes an empty view, which http1Head replaces
  // with its own text.
  if (r == "<unknown-status>") return {};
  return {r.data(), r.size()};
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string httpDate() {
  // The text changes once a second, so each thread keeps its last one and needs no lock.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A space, control character or colon in a name would change how the line is read, so http1Head
// drops such headers.
bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

}  // namespace

std::string http1Head(const Response& res, bool keepAlive, BodyFraming framing,
                      std::size_t contentLength) {
  std::string out;
  out.reserve(256);
  // A status line needs three digits; a value such as 42 goes out as 500.
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = reasonPhrase(status);
  if (reason.empty())
    out += "status code " + std::to_string(status);
  else
    out += reason;
  out += "\r\n";
  bool haveDate = false;
  for (const auto& [name, value] : res.headers) {
    if (!validHeaderName(name)) continue;
    // These three follow from the arguments alone; a second, differing copy from the handler could
    // make the client misjudge where the body ends.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection"))
      continue;
    if (iequals(name, "date")) haveDate = true;
    out += name;
    out += ": ";
    // A line break inside a value would start a header (or a body) of the
    // caller's choosing: it becomes a space.
    for (char c : value)
      out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  if (!haveDate) out += "Date: " + httpDate() + "\r\n";
  switch (framing) {
    case BodyFraming::kLength:
      out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
      break;
    case BodyFraming::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case BodyFraming::kUntilClose:
    // Neither case announces a length: the body ends with the connection, or there is none.
    case BodyFraming::kNone:
      break;
  }
  // HTTP/1.1 connections persist by default, so only closing needs a header.
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace zelta::net

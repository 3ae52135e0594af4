#pragma once
// HTTP/1.1 wire format: the request reader the server feeds with socket bytes,
// and the answer head it writes. Pure (no I/O), so the fuzz target and unit
// tests drive exactly the code the server runs.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zelta::net {

// Reads one request at a time from bytes handed in as they arrive.
class Http1Reader {
 public:
  enum class State {
    kNeedMore,  // give more bytes
    kComplete,  // a whole request is ready: take()
    kBadRequest,
    kHeaderTooLarge,
    kBodyTooLarge,
  };

  // Header block limit: long enough for any token or cookie a browser sends.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  explicit Http1Reader(std::size_t maxBodyBytes);
  ~Http1Reader();
  Http1Reader(const Http1Reader&) = delete;
  Http1Reader& operator=(const Http1Reader&) = delete;

  // Consumes a prefix of `bytes` and returns its length. Bytes not consumed
  // must be handed in again, followed by more.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // True once a complete header asked for "100-continue" before its body.
  bool expectsContinue() const;
  bool headerDone() const;

  // Moves the complete request out (peer is left empty) and gets ready for the
  // next one on the same connection. keepAlive tells whether the connection
  // stays open after the answer; http10 whether the client speaks HTTP/1.0.
  Request take(bool& keepAlive, bool& http10);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t maxBody_;
  State state_ = State::kNeedMore;
};

// Splits a request target into path and query; an absolute-form target
// ("http://host/p?q") yields its path.
void splitTarget(std::string_view target, std::string& path, std::string& query);

// The status line and header block of an answer. bodyMode picks how the body
// is framed.
enum class BodyFraming { kLength, kChunked, kUntilClose, kNone };
std::string http1Head(const Response& res, bool keepAlive, BodyFraming framing,
                      std::size_t contentLength);

// The reason phrase of a status code ("OK", "Not Found"); empty if unknown.
std::string_view reasonPhrase(int status);

// An IMF-fixdate of the current second, as sent in "Date".
std::string httpDate();

// Whether a status carries no body at all (1xx, 204, 304).
bool statusHasNoBody(int status);

}  // namespace zelta::net

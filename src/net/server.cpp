// The listener and the two kinds of connection: HTTP/1.1 (plain or TLS) and
// HTTP/2 (TLS with ALPN "h2"). Sockets and TLS run on a few I/O threads, one
// strand per connection; every handler runs on the worker pool, and its answer
// is handed back to the connection's strand.

#include "net/server.h"

#include <utility>  // before Boost: Asio needs std::exchange

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "net/http1.h"
#include "net/tls.h"
#include "net/worker_pool.h"

namespace zelta::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SslStream = asio::ssl::stream<tcp::socket>;

namespace {

// A quick request runs on the I/O thread, which must not wait on its own
// sending side: a streamed body is collected whole instead.
void drainStream(Response& res) {
  // A non-streamed answer passes through unchanged. Otherwise the same string goes into every
  // call, so a producer has to append to it rather than assign. Clearing the stream afterwards
  // makes the callers send the collected body as an ordinary one of known size.
  if (!res.stream) return;
  std::string rest;
  while (res.stream(rest)) {
  }
  res.body += rest;
  res.stream = nullptr;
}

// Sessions, timers and I/O threads hold plain references to this, so it has to outlive them all;
// serve() ensures that by releasing it from its owner once listening has succeeded.
struct ServerState {
  ServerOptions opts;
  Handler handler;
  std::unique_ptr<WorkerPool> pool;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
};

// These two overloads give Http1Session the TCP socket beneath either kind of stream, so its
// closing code can be written once.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(SslStream& s) {
  return s.next_layer();
}

// The sizes are compared first because a string_view need not end in a NUL, and strncasecmp alone
// would only compare the given number of characters.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string peerOf(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  // The client may already have gone by now; the peer is then an empty string and the connection
  // carries on to fail at its first read or write.
  if (ec) return {};
  auto a = ep.address();
  // A dual-stack listener sees IPv4 clients as v4-mapped IPv6 addresses. Unwrapping them gives
  // handlers the same dotted form as on an IPv4 listener.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Runs the handler; a handler that throws gets an empty 500 instead of taking
// the process down.
void runHandler(const Handler& handler, Request& req, Response& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    zelta::log::info("http: handler for {} {} failed: {}", req.method, req.path, e.what());
    // Whatever the handler had filled in is dropped, headers and stream included, so no half-built
    // answer is mixed into the 500.
    res = Response{};
    res.status = 500;
  } catch (...) {
    zelta::log::info("http: handler for {} {} failed", req.method, req.path);
    res = Response{};
    res.status = 500;
  }
}

// Pulls a streamed body from `produce` into `pipe` until it ends, the
// receiver leaves, or the producer fails. Returns false on a failure.
bool produceInto(const std::function<bool(std::string&)>& produce, BodyPipe& pipe) {
  try {
    for (;;) {
      // Each round starts with an empty string. The piece is pushed before the end flag is looked
      // at, so a producer may deliver its last data in the same call that returns false.
      std::string piece;
      bool more = produce(piece);
      if (!piece.empty() && !pipe.push(std::move(piece))) return true;  // receiver gone
      if (!more) break;
    }
  } catch (const std::exception& e) {
    zelta::log::info("http: streaming an answer failed: {}", e.what());
    // The pipe is left unfinished here, so the receiver does not take the cut-off body for a
    // complete one. The caller then closes the connection or resets the stream.
    return false;
  } catch (...) {
    zelta::log::info("http: streaming an answer failed");
    return false;
  }
  pipe.finish();
  return true;
}

std::optional<std::size_t> declaredLength(const Response& res) {
  for (const auto& [k, v] : res.headers) {
    // The whole value must be a decimal number that fits: "120" gives 120, while "120 ", " 120",
    // an empty or an overflowing value is passed over and the search goes on with the next header.
    if (!iequals(k, "content-length")) continue;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return std::nullopt;
}

Response plainError(int status) {
  Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  return res;
}

// ---------------------------------------------------------------------------
// HTTP/1.1

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  // Handles one request at a time: process() parses, dispatch() and work() run the handler,
  // writeAnswer() or startStream() and pump() send, and afterAnswer() returns to process(). No
  // read is pending while an answer is being made or sent. The object must already be owned by a
  // shared_ptr when start() is called, since each pending operation holds one to keep the session
  // alive.
  Http1Session(ServerState& st, Stream stream, std::string peer)
      : st_(st),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        reader_(st.opts.maxBodyBytes) {}

  ~Http1Session() {
    // A producer may still be running on a worker; cancelling tells it that nobody will take more
    // of the body.
    if (pipe_) pipe_->cancel();
  }

  void start() { process(); }

 private:
  static constexpr std::size_t kReadChunk = 16 * 1024;

  void process() {
    // feed() returns how many bytes it used. If 300 bytes are buffered and the request ends after
    // 200, the other 100 are moved to the front of in_ and wait there until the current answer has
    // been sent.
    if (inPos_ < in_.size()) inPos_ += reader_.feed(std::string_view(in_).substr(inPos_));
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    } else if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    switch (reader_.state()) {
      case Http1Reader::State::kComplete:
        dispatch();
        return;
      case Http1Reader::State::kBadRequest:
        refuse(400);
        return;
      case Http1Reader::State::kHeaderTooLarge:
        refuse(431);
        return;
      case Http1Reader::State::kBodyTooLarge:
        refuse(413);
        return;
      case Http1Reader::State::kNeedMore:
        break;
    }
    // The flag is set before the write so that later rounds for the same body don't repeat the
    // interim answer; dispatch() resets it for the next request. Reading resumes only after the
    // write, because out_ must stay untouched until then.
    if (!continueSent_ && reader_.expectsContinue()) {
      continueSent_ = true;
      auto self = this->shared_from_this();
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(out_), [self](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readMore();
      });
      return;
    }
    readMore();
  }

  void readMore() {
    // Allocated at the first read and then reused for the life of the connection.
    if (!rbuf_) rbuf_ = std::make_unique<std::array<char, kReadChunk>>();
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(*rbuf_), [self](error_code ec, std::size_t n) {
      // The client closing its side also arrives here as an error, so this is the usual end of an
      // idle keep-alive connection.
      if (ec) return self->close();
      self->in_.append(self->rbuf_->data(), n);
      self->process();
    });
  }

  void refuse(int status) {
    // After a parse failure or an oversized request there is no known point where the next request
    // starts, so the connection can't be reused; afterAnswer() sees the flag and shuts it down.
    keepAlive_ = false;
    Response res = plainError(status);
    writeAnswer(http1Head(res, false, BodyFraming::kLength, res.body.size()) + res.body);
  }

  void dispatch() {
    bool keepAlive = true, http10 = false;
    Request req = reader_.take(keepAlive, http10);
    continueSent_ = false;
    req.peer = peer_;
    keepAlive_ = keepAlive;
    auto self = this->shared_from_this();
    // A quick request is answered right here on the strand, without a trip through the pool.
    // Everything else moves into the job, whose copy of self keeps the session alive while the
    // handler runs.
    if (st_.opts.quick && st_.opts.quick(req)) return work(req, keepAlive, http10, true);
    st_.pool->submit([self, req = std::move(req), keepAlive, http10]() mutable {
      self->work(req, keepAlive, http10);
    });
  }

  // On a worker thread (or, for a quick request, the strand): runs the handler
  // and hands the answer to the strand.
  void work(Request& req, bool keepAlive, bool http10, bool quick = false) {
    Response res;
    runHandler(st_.handler, req, res);
    if (quick) drainStream(res);
    bool head = req.method == "HEAD";
    bool noBody = statusHasNoBody(res.status);
    auto self = this->shared_from_this();
    auto keepHeader = [&](std::string& h) {
      // HTTP/1.0 clients keep the connection only when told so.
      if (http10 && keepAlive) h.insert(h.size() - 2, "Connection: keep-alive\r\n");
    };
    if (!res.stream || head || noBody) {
      std::string out;
      if (noBody) {
        out = http1Head(res, keepAlive, BodyFraming::kNone, 0);
      } else if (head) {
        // HEAD reports the length the body would have: the handler's own Content-Length if valid,
        // otherwise the size of the body it built. A 120-byte body gives 120 with no bytes
        // following. For a stream of undeclared length, no length is given and the stream is not
        // run.
        auto declared = declaredLength(res);
        if (declared || !res.body.empty() || !res.stream)
          out = http1Head(res, keepAlive, BodyFraming::kLength,
                          declared ? *declared : res.body.size());
        else
          out = http1Head(res, keepAlive, BodyFraming::kNone, 0);
      } else {
        out = http1Head(res, keepAlive, BodyFraming::kLength, res.body.size());
        out += res.body;
      }
      keepHeader(out);
      // A worker must not touch stream_ or out_ itself, as the strand is what keeps the session's
      // members from being used by two threads at once.
      asio::post(stream_.get_executor(),
                 [self, out = std::move(out)]() mutable { self->writeAnswer(std::move(out)); });
      return;
    }
    // Streamed: a declared length is kept, otherwise chunks (or, for HTTP/1.0,
    // the end of the connection) delimit the body.
    auto declared = declaredLength(res);
    BodyFraming framing = declared ? BodyFraming::kLength
                          : http10 ? BodyFraming::kUntilClose
                                   : BodyFraming::kChunked;
    // This has to come before the head is built, since both http1Head() and keepHeader() read the
    // flag; a body ended by closing can't share its connection with another answer.
    if (framing == BodyFraming::kUntilClose) keepAlive = false;
    std::string headBytes = http1Head(res, keepAlive, framing, declared ? *declared : 0);
    keepHeader(headBytes);
    // The session keeps the pipe; the pipe must not keep the session.
    std::weak_ptr<Http1Session> weak = self;
    // Asked to wake the session, the pipe only posts pump() to the strand, whichever thread it is
    // on. Once the session is gone the lock fails and nothing is posted.
    auto pipe = std::make_shared<BodyPipe>([weak] {
      if (auto me = weak.lock()) asio::post(me->stream_.get_executor(), [me] { me->pump(); });
    });
    // Posted before the first piece is produced, so the strand runs startStream() ahead of any
    // pump() that the pipe's callback posts.
    asio::post(stream_.get_executor(), [self, headBytes = std::move(headBytes), pipe, framing,
                                        keepAlive]() mutable {
      self->startStream(std::move(headBytes), pipe, framing == BodyFraming::kChunked, keepAlive);
    });
    // The head has been handed over by now, so the status can't be changed to 500. Closing leaves
    // out the final chunk, or falls short of the declared length, which is how the client can tell
    // that the body is incomplete.
    if (!produceInto(res.stream, *pipe))
      asio::post(stream_.get_executor(), [self] { self->close(); });
  }

  void writeAnswer(std::string out) {
    // async_write does not copy its buffer, so the bytes live in a member until the completion
    // handler has run.
    out_ = std::move(out);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->afterAnswer();
    });
  }

  void afterAnswer() {
    // A large answer's buffer is not kept for the connection's idle time.
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);
    out_.clear();
    if (!keepAlive_) return shutdown();
    // This goes to process() and not straight to readMore(), because a pipelined request may
    // already be waiting in in_ and no further bytes might ever come to trigger it.
    process();
  }

  void startStream(std::string headBytes, std::shared_ptr<BodyPipe> pipe, bool chunked,
                   bool keepAlive) {
    // close() could not cancel this pipe because pipe_ did not hold it yet, so it is cancelled
    // here; otherwise the worker would go on producing for nobody.
    if (closed_) {
      pipe->cancel();
      return;
    }
    keepAlive_ = keepAlive;
    pipe_ = std::move(pipe);
    chunked_ = chunked;
    out_ = std::move(headBytes);
    // While the head is being written, a wake-up from the pipe must not overwrite out_. Pieces
    // that arrive meanwhile are picked up by the pump() in the completion handler.
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->pump();
    });
  }

  void pump() {
    // Wake-ups can come at any moment, so a call that finds no pipe, a write in progress or a
    // closed socket does nothing. Skipping during a write loses no data, as its completion handler
    // calls pump() again.
    if (!pipe_ || writing_ || closed_) return;
    std::string data;
    auto taken = pipe_->take(data, 64 * 1024);
    if (taken == BodyPipe::Take::kEmpty) return;  // the producer wakes us
    bool done = taken == BodyPipe::Take::kEnd;
    out_.clear();
    if (!done) {
      if (chunked_) {
        char hex[20];
        // A chunk starts with its size in hexadecimal: 300 bytes of data are sent as "12c", a line
        // break, the data and another line break.
        auto [p, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
        (void)ec;
        out_.append(hex, p);
        out_ += "\r\n";
        out_ += data;
        out_ += "\r\n";
      } else {
        out_ = std::move(data);
      }
    } else {
      // Dropping the pipe before the last write makes late wake-ups return at the top of pump().
      // Without chunks there is no end marker to send, so the answer is finished at once.
      pipe_.reset();
      if (chunked_) out_ = "0\r\n\r\n";
      if (out_.empty()) return afterAnswer();
    }
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self, done](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      if (done) return self->afterAnswer();
      self->pump();
    });
  }

  // Ends the connection after a final answer: TLS says close_notify first,
  // but a peer that never answers it is not waited for long.
  void shutdown() {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, SslStream>) {
      auto self = this->shared_from_this();
      // The timer is kept alive by the async_shutdown handler. If the peer answers in time, the
      // timer is cancelled and its wait ends with an error; if not, close() aborts the pending
      // shutdown, whose handler then runs and releases the timer.
      auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
      timer->expires_after(std::chrono::seconds(1));
      timer->async_wait([self](error_code ec) {
        if (!ec) self->close();
      });
      stream_.async_shutdown([self, timer](error_code) {
        timer->cancel();
        self->close();
      });
    } else {
      error_code ec;
      lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
      close();
    }
  }

  void close() {
    // Several pending operations can fail for the same reason, so only the first call acts.
    // Closing the socket makes the remaining operations complete with an error and let go of their
    // shared pointers, which in the end frees the session.
    if (closed_) return;
    closed_ = true;
    if (pipe_) pipe_->cancel();
    error_code ec;
    lowest(stream_).close(ec);
  }

  ServerState& st_;
  Stream stream_;
  std::string peer_;
  Http1Reader reader_;
  std::unique_ptr<std::array<char, kReadChunk>> rbuf_;
  std::string in_;
  // How much of in_ the reader has used. It is back at 0 whenever process() has tidied the buffer.
  std::size_t inPos_ = 0;
  bool continueSent_ = false;
  std::string out_;
  bool keepAlive_ = true;
  std::shared_ptr<BodyPipe> pipe_;
  bool chunked_ = false;
  // Set only while a streamed answer is being written. The other writes need no flag, since
  // nothing else is sent before they complete.
  bool writing_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// HTTP/2

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // One nghttp2 session carries all requests of the connection. read() feeds it bytes, which fires
  // the static callbacks; they fill a Stream and pass it to dispatch(); answer() submits the
  // response and flush() writes whatever nghttp2 has queued. All use of ng_ stays on the strand,
  // so workers post back to it and refer to a stream by its id.
  Http2Session(ServerState& st, SslStream stream, std::string peer)
      : st_(st), stream_(std::move(stream)), peer_(std::move(peer)) {}

  ~Http2Session() {
    for (auto& [id, s] : streams_)
      if (s->pipe) s->pipe->cancel();
    if (ng_) nghttp2_session_del(ng_);
  }

  void start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    // nghttp2 hands the last argument back to each callback, where self() turns it into the
    // session again. It copies the callback table, which can therefore be freed on the next line
    // whether or not this succeeded.
    int rv = nghttp2_session_server_new(&ng_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Http1Reader::kMaxHeaderBytes},
    };
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the connection as a whole, whose window is separate from the per-stream
    // one announced in the settings.
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    flush();
    read();
  }

 private:
  static constexpr std::uint32_t kMaxStreams = 250;
  // 1 MiB per stream against 4 MiB for the connection: four uploads can each fill their window
  // before they start to hold each other back.
  static constexpr std::uint32_t kStreamWindow = 1 << 20;
  static constexpr std::int32_t kConnectionWindow = 4 << 20;

  static constexpr std::size_t kNoCookie = static_cast<std::size_t>(-1);

  struct Stream {
    std::int32_t id = 0;
    Request req;
    std::string authority;
    // Index into req.headers of the joined cookie header. An index stays good when the vector
    // grows, where a pointer or reference would not.
    std::size_t cookieAt = kNoCookie;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    // The request is moved out at dispatch, so a second dispatch of the same stream would hand an
    // empty one to the handler.
    bool dispatched = false;
    std::string body;
    std::size_t bodyPos = 0;
    std::shared_ptr<BodyPipe> pipe;
  };

  static Http2Session& self(void* ud) { return *static_cast<Http2Session*>(ud); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    // std::move is only a cast at this point, so s->id is still readable when the map key is
    // worked out.
    self(ud).streams_[s->id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    // Trailers and pushed headers are not part of what a handler sees.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self(ud).find(frame->hd.stream_id);
    if (!s) return 0;
    // Counted the way HTTP/2 defines the header list size, with 32 extra bytes per field:
    // ":method" with "GET" costs 7 + 3 + 32 = 42. Going over the limit resets this stream only and
    // leaves the rest of the connection running.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > Http1Reader::kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.target = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (n.empty() || n[0] == ':') {
      // :scheme and the like
    } else if (n == "cookie") {
      // HTTP/2 may split cookies over several fields; HTTP/1.1 carries one.
      // The joined value stays where the first one arrived.
      if (s->cookieAt == kNoCookie) {
        s->cookieAt = s->req.headers.size();
        s->req.headers.emplace_back("cookie", std::move(v));
      } else {
        s->req.headers[s->cookieAt].second += "; " + v;
      }
    } else {
      s->req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud) {
    auto& me = self(ud);
    Stream* s = me.find(id);
    if (!s || s->tooLarge) return 0;
    // The stream is not reset when the body passes the limit. What was collected is dropped and
    // later data ignored, so that dispatch() can still answer 413 once the request has ended.
    if (s->req.body.size() + len > me.st_.opts.maxBodyBytes) {
      s->tooLarge = true;
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    // A request without a body ends with its HEADERS frame, one with a body on its last DATA frame
    // or on the trailers. Frames without the end flag leave the request open.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto& me = self(ud);
    Stream* s = me.find(frame->hd.stream_id);
    if (s && !s->dispatched) me.dispatch(*s);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto& me = self(ud);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    // The handler may still be running for this stream. Its producer is cancelled here, and an
    // answer that arrives later finds no entry for the id and is dropped.
    if (it->second->pipe) it->second->pipe->cancel();
    me.streams_.erase(it);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (!s->pipe) {
      // A complete body is copied out piece by piece: 40000 bytes at a length of 16384 go as
      // 16384, 16384 and 7232. The end flag accompanies the last piece, so no extra empty frame is
      // needed.
      std::size_t n = std::min(length, s->body.size() - s->bodyPos);
      std::memcpy(buf, s->body.data() + s->bodyPos, n);
      s->bodyPos += n;
      if (s->bodyPos == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    std::string piece;
    switch (s->pipe->take(piece, length)) {
      case BodyPipe::Take::kEmpty:
        // nghttp2 now stops asking for this stream's data until nghttp2_session_resume_data() is
        // called, which the pipe's callback in dispatch() does.
        return NGHTTP2_ERR_DEFERRED;
      case BodyPipe::Take::kEnd:
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      case BodyPipe::Take::kData:
        break;
    }
    std::memcpy(buf, piece.data(), piece.size());
    return static_cast<ssize_t>(piece.size());
  }

  void dispatch(Stream& s) {
    s.dispatched = true;
    // Only the id travels to the worker, because the client can reset the stream during the
    // handler and the Stream object is erased then.
    std::int32_t id = s.id;
    if (s.tooLarge) return answer(id, plainError(413), nullptr, false);
    Request req = std::move(s.req);
    // HTTP/1.1 names the host in a header; HTTP/2 in a pseudo-header. Handlers
    // see the header either way.
    if (!s.authority.empty() && !req.header("host"))
      req.headers.emplace(req.headers.begin(), "host", std::move(s.authority));
    splitTarget(req.target, req.path, req.query);
    req.peer = peer_;
    auto self = shared_from_this();
    if (st_.opts.quick && st_.opts.quick(req)) {
      Response res;
      runHandler(st_.handler, req, res);
      drainStream(res);
      return answer(id, std::move(res), nullptr, req.method == "HEAD");
    }
    st_.pool->submit([self, id, req = std::move(req)]() mutable {
      Response res;
      runHandler(self->st_.handler, req, res);
      bool head = req.method == "HEAD";
      if (!res.stream || head || statusHasNoBody(res.status)) {
        res.stream = nullptr;
        asio::post(self->stream_.get_executor(), [self, id, res = std::move(res), head]() mutable {
          self->answer(id, std::move(res), nullptr, head);
        });
        return;
      }
      auto produce = std::move(res.stream);
      res.stream = nullptr;
      // The session keeps the pipe; the pipe must not keep the session.
      std::weak_ptr<Http2Session> weak = self;
      auto pipe = std::make_shared<BodyPipe>([weak, id] {
        auto me = weak.lock();
        if (!me) return;
        asio::post(me->stream_.get_executor(), [me, id] {
          if (me->closed_) return;
          // If the stream has closed in the meantime, this call just returns an error, which can
          // be ignored. ng_ itself is valid here, as it is freed only in the destructor.
          nghttp2_session_resume_data(me->ng_, id);
          me->flush();
        });
      });
      asio::post(self->stream_.get_executor(), [self, id, res = std::move(res), pipe]() mutable {
        self->answer(id, std::move(res), pipe, false);
      });
      // Unlike in HTTP/1.1, a failed producer costs only its own stream: it is reset, and the
      // other requests on the connection go on.
      if (!produceInto(produce, *pipe)) {
        asio::post(self->stream_.get_executor(), [self, id] {
          if (self->closed_) return;
          nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
          self->flush();
        });
      }
    });
  }

  void answer(std::int32_t id, Response res, std::shared_ptr<BodyPipe> pipe, bool head) {
    // The client may have reset the stream or dropped the connection while the handler ran. There
    // is nobody to answer then, and the producer has to be told so.
    Stream* s = closed_ ? nullptr : find(id);
    if (!s) {
      if (pipe) pipe->cancel();
      return;
    }
    bool noBody = statusHasNoBody(res.status);
    // The status field must have three digits, so a value outside 100 to 999 is sent as 500.
    int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(res.headers.size() + 3);
    // Pseudo-header fields must come before all regular ones, so this stays first. The reserve
    // above leaves room for it, the date and the content length.
    fields.emplace_back(":status", std::to_string(status));
    bool haveDate = false;
    auto declared = declaredLength(res);
    for (auto& [k, v] : res.headers) {
      std::string name = k;
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // HTTP/2 wants lower-case names and forbids connection-specific fields, so those are
      // filtered out here. The content length is left out too and added again below, so that it
      // can't appear twice or contradict the body.
      if (name.empty() || name[0] == ':' || name == "connection" || name == "keep-alive" ||
          name == "proxy-connection" || name == "transfer-encoding" || name == "upgrade" ||
          name == "content-length")
        continue;
      if (name == "date") haveDate = true;
      std::string value = v;
      for (auto& c : value)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      fields.emplace_back(std::move(name), std::move(value));
    }
    if (!haveDate) fields.emplace_back("date", httpDate());
    if (!noBody) {
      // A streamed or HEAD answer keeps a length declared by the handler. For a complete body the
      // actual size is used, whatever the handler declared.
      if (pipe || head) {
        if (declared)
          fields.emplace_back("content-length", std::to_string(*declared));
        else if (head && !res.body.empty())
          fields.emplace_back("content-length", std::to_string(res.body.size()));
      } else {
        fields.emplace_back("content-length", std::to_string(res.body.size()));
      }
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // The entries point into the strings of `fields`, which must therefore not change or go away
    // before nghttp2_submit_response() has made its copies.
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    bool withBody = !noBody && !head && (pipe || !res.body.empty());
    nghttp2_data_provider prd{};
    if (withBody) {
      s->body = std::move(res.body);
      s->bodyPos = 0;
      s->pipe = pipe;
      // nghttp2 keeps this raw pointer until the stream ends. It stays valid when the map
      // rehashes, because the map owns each Stream through a unique_ptr.
      prd.source.ptr = s;
      prd.read_callback = readBody;
    } else if (pipe) {
      pipe->cancel();
    }
    int rv = nghttp2_submit_response(ng_, id, nva.data(), nva.size(), withBody ? &prd : nullptr);
    if (rv != 0) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    flush();
  }

  void read() {
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(in_), [self](error_code ec, std::size_t n) {
      if (ec) return self->close();
      ssize_t rv = nghttp2_session_mem_recv(self->ng_, self->in_.data(), n);
      // This queues a GOAWAY frame instead of closing at once, so that the flush() below can still
      // tell the client why the connection ends.
      if (rv < 0) nghttp2_session_terminate_session(self->ng_, NGHTTP2_PROTOCOL_ERROR);
      self->flush();
      if (!self->closed_ && nghttp2_session_want_read(self->ng_)) self->read();
    });
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned bytes are valid only until the next call, so they are gathered in out_. The
      // loop stops at about 64 KiB to bound a single write, and the completion handler calls
      // flush() again for the rest.
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() >= 64 * 1024) break;
    }
    if (out_.empty()) {
      // With nothing left to read or to write, nghttp2 considers the connection finished, and this
      // is where it is closed in an orderly way.
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) close();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->flush();
    });
  }

  void close() {
    if (closed_) return;
    // Set before the pipes are cancelled. Work already posted to the strand checks it and leaves
    // ng_ and the socket alone.
    closed_ = true;
    for (auto& [id, s] : streams_)
      if (s->pipe) s->pipe->cancel();
    error_code ec;
    stream_.next_layer().close(ec);
  }

  ServerState& st_;
  SslStream stream_;
  std::string peer_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, 16 * 1024> in_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Accepting

void onAccept(ServerState& st, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Read now, since the socket is moved into a session or a TLS stream further down.
  std::string peer = peerOf(sock);
  if (!st.tls) {
    std::make_shared<Http1Session<tcp::socket>>(st, std::move(sock), std::move(peer))->start();
    return;
  }
  // The handshake handler shares ownership, so the stream survives until the result is known. It
  // is then moved into whichever session the protocol agreed by ALPN calls for.
  auto tls = std::make_shared<SslStream>(std::move(sock), *st.tls);
  tls->async_handshake(
      asio::ssl::stream_base::server, [&st, tls, peer = std::move(peer)](error_code hec) mutable {
        if (hec) {
          error_code cec;
          tls->next_layer().close(cec);
          return;
        }
        if (negotiatedProtocol(tls->native_handle()) == "h2")
          std::make_shared<Http2Session>(st, std::move(*tls), std::move(peer))->start();
        else
          std::make_shared<Http1Session<SslStream>>(st, std::move(*tls), std::move(peer))->start();
      });
}

void acceptLoop(ServerState& st, tcp::acceptor& acceptor) {
  // Each accepted socket gets a strand of its own as its executor, so handlers of one connection
  // don't run at the same time even with several I/O threads. The call returns at once, so looping
  // through itself does not deepen the stack.
  acceptor.async_accept(
      asio::make_strand(st.io), [&st, &acceptor](error_code ec, tcp::socket sock) {
        if (!ec) {
          onAccept(st, std::move(sock));
          return acceptLoop(st, acceptor);
        }
        // Out of descriptors and the like: breathe, then accept again.
        auto timer = std::make_shared<asio::steady_timer>(st.io, std::chrono::milliseconds(50));
        // The handler's copy of the pointer keeps the timer alive; without it the timer would be
        // destroyed on return and the wait cancelled.
        timer->async_wait([&st, &acceptor, timer](error_code) { acceptLoop(st, acceptor); });
      });
}

std::string lowerFirst(std::string s) {
  // System messages start with a capital, but here they follow a colon in a longer message.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

zelta::Result<tcp::endpoint> listenEndpoint(asio::io_context& io, const std::string& addr,
                                            bool& anyHost) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  // An address such as ":8080" has no host and means every interface. It is opened as the IPv6
  // wildcard, which openAcceptor() makes accept IPv4 as well or replaces by the IPv4 wildcard.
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
  // Both options have to be set before bind() to take effect. Address reuse lets a restarted
  // server bind while old connections of the port are still in TIME_WAIT.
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
    // An exception from a handler leaves run() but does not stop the io_context, so run() can
    // simply be called again and the other connections carry on.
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
  // Brackets protect the colons of an IPv6 host: "[::]:8080" has its bracket at index 3 and splits
  // into "::" and "8080". Without brackets the last colon divides, and a host that still contains
  // one is refused as ambiguous.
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
  // "localhost:" is accepted and becomes port 0, for which the system picks a free port when
  // binding.
  if (port.empty()) port = "0";
  return std::make_pair(std::move(host), std::move(port));
}

zelta::Status serve(const ServerOptions& opts, Handler handler) {
  auto st = std::make_unique<ServerState>();
  st->opts = opts;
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
  // Declared after the state, so that an early return destroys the acceptor before the io_context
  // it belongs to.
  auto acceptor = std::make_unique<tcp::acceptor>(st->io);
  if (auto s = openAcceptor(*acceptor, *ep, anyHost, opts.addr); !s) return s;

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // hardware_concurrency() may return 0, hence the minimum of one core. The default is four
  // workers per core but at least 8: 2 cores give 8, 16 cores give 64.
  unsigned base = opts.workers ? opts.workers : std::max(8u, 4 * cores);
  st->pool = std::make_unique<WorkerPool>(base, std::max(base, 1024u));
  unsigned ioThreads = opts.ioThreads ? opts.ioThreads : cores;

  error_code ec;
  // Asked from the socket instead of taken from the options, because with port 0 the real number
  // is known only after binding. The socket is already listening, so clients told about the port
  // can connect right away.
  int port = acceptor->local_endpoint(ec).port();
  if (opts.onListen) opts.onListen(port);

  // From here on the server lives as long as the process: there is no
  // graceful stop, and I/O threads hold references into the state.
  ServerState& state = *st.release();
  tcp::acceptor& acc = *acceptor.release();
  acceptLoop(state, acc);
  auto guard = asio::make_work_guard(state.io);
  // Counting starts at 1 because the calling thread serves as an I/O thread too: with ioThreads at
  // 4, three threads are started here and the fourth is this one.
  for (unsigned i = 1; i < ioThreads; ++i)
    std::thread([&state] { runIo(state.io); }).detach();
  runIo(state.io);
  return zelta::fail("http: server stopped");
}

}  // namespace zelta::net

// An HTTP/2 connection (TLS with ALPN "h2") on nghttp2: many streams at once,
// each request handed to the worker pool when its last frame arrives, each
// answer written as nghttp2 frames it, streamed bodies under flow control.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/session.h"

namespace zelta::net {

namespace {

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(ServerState& st, SslStream stream, std::string peer)
      : st_(st),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        deadline_(stream_.get_executor()) {}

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
    nghttp2_session_callbacks_set_send_data_callback(cb, sendData);
    int rv = nghttp2_session_server_new(&ng_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Http1Reader::kMaxHeaderBytes},
    };
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    idleSince_ = Clock::now();
    flush();
    read();
  }

  void onDeadline() {
    if (closed_) return;
    switch (phase_) {
      case Phase::kBody:
        if (bodyRateKept(st_.opts.timeouts, windowBytes_)) {
          openBodyWindow();
          return;
        }
        return timedOut(TimeoutKind::kBody);
      case Phase::kHeader:
        return timedOut(TimeoutKind::kHeader);
      case Phase::kSend:
        if (sendProgressed()) return;
        return timedOut(TimeoutKind::kSend);
      case Phase::kStalled:
        // The window opened meanwhile, however little: the send time-out
        // starts again from here.
        if (stalled() && windowGrants_ == grantsAtStall_) return timedOut(TimeoutKind::kSend);
        stalledSince_.reset();
        return updateDeadline();
      case Phase::kIdle:
        // GOAWAY first, so the client knows no stream was lost; flush() closes
        // once it is written (or the send time-out does, if it never is).
        st_.timeoutLog.count(TimeoutKind::kIdle);
        phase_ = Phase::kNone;
        deadline_.clear();
        goingAway_ = true;
        nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
        flush();
        return;
      case Phase::kNone:
        return;
    }
  }

 private:
  static constexpr std::uint32_t kMaxStreams = 250;
  static constexpr std::uint32_t kStreamWindow = 1 << 20;
  static constexpr std::int32_t kConnectionWindow = 4 << 20;
  // Frames gathered before a write.
  static constexpr std::size_t kFlushBytes = 128 * 1024;

  static constexpr std::size_t kNoCookie = static_cast<std::size_t>(-1);

  // What the connection waits for, and so which time-out applies.
  // kStalled: an answer waits for the client to open its flow-control window.
  enum class Phase { kNone, kIdle, kHeader, kBody, kSend, kStalled };

  struct Stream {
    std::int32_t id = 0;
    Clock::time_point begun;
    bool headersDone = false;
    Request req;
    std::string authority;
    std::size_t cookieAt = kNoCookie;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    bool dispatched = false;
    bool answering = false;  // a response with a body was submitted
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
    s->begun = Clock::now();
    self(ud).streams_[s->id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    // Trailers and pushed headers are not part of what a handler sees.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self(ud).find(frame->hd.stream_id);
    if (!s) return 0;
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
    me.windowBytes_ += len;
    Stream* s = me.find(id);
    if (!s || s->tooLarge) return 0;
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
    auto& me = self(ud);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS)
      ++me.windowGrants_;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = me.find(frame->hd.stream_id);
    if (!s) return 0;
    // Called once the whole header block (CONTINUATION frames included) is in.
    if (frame->hd.type == NGHTTP2_HEADERS) s->headersDone = true;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->dispatched) me.dispatch(*s);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto& me = self(ud);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    if (it->second->pipe) it->second->pipe->cancel();
    me.streams_.erase(it);
    // Idleness counts from the last stream's end, not from the last frame: a
    // client that only sends PING or SETTINGS does not keep the connection.
    if (me.streams_.empty()) me.idleSince_ = Clock::now();
    return 0;
  }

  // Says how much of the body the next DATA frame carries; sendData then
  // writes it straight from the body (or the pipe's buffers) after the frame
  // header, with no copy into nghttp2's own buffer on the way.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (!s->pipe) {
      std::size_t n = std::min(length, s->body.size() - s->bodyPos);
      if (s->bodyPos + n == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    std::size_t n = 0;
    switch (s->pipe->ready(n)) {
      case BodyPipe::Take::kEmpty:
        return NGHTTP2_ERR_DEFERRED;
      case BodyPipe::Take::kEnd:
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      case BodyPipe::Take::kData:
        break;
    }
    return static_cast<ssize_t>(std::min(length, n));
  }

  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* ud) {
    auto& me = self(ud);
    auto* s = static_cast<Stream*>(source->ptr);
    me.out_.append(reinterpret_cast<const char*>(framehd), 9);
    // No padding is asked for, but a frame that has it must still be whole.
    std::size_t pad = frame->data.padlen;
    if (pad > 0) me.out_.push_back(static_cast<char>(pad - 1));
    if (!s->pipe) {
      me.out_.append(s->body, s->bodyPos, length);
      s->bodyPos += length;
    } else {
      s->pipe->moveTo(me.out_, length);
    }
    if (pad > 1) me.out_.append(pad - 1, '\0');
    // nghttp2 would go on to the next frame in the same call: what is
    // gathered goes out first.
    return me.out_.size() >= kFlushBytes ? NGHTTP2_ERR_PAUSE : 0;
  }

  void dispatch(Stream& s) {
    s.dispatched = true;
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
    if (st_.opts.fast) {
      Response res;
      if (tryFast(st_.opts.fast, req, res)) {
        drainStream(res);
        return answer(id, std::move(res), nullptr, req.method == "HEAD");
      }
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
          nghttp2_session_resume_data(me->ng_, id);
          me->flush();
        });
      });
      asio::post(self->stream_.get_executor(), [self, id, res = std::move(res), pipe]() mutable {
        self->answer(id, std::move(res), pipe, false);
      });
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
    Stream* s = closed_ ? nullptr : find(id);
    if (!s) {
      if (pipe) pipe->cancel();
      return;
    }
    bool noBody = statusHasNoBody(res.status);
    int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(res.headers.size() + 3);
    fields.emplace_back(":status", std::to_string(status));
    bool haveDate = false;
    auto declared = declaredLength(res);
    for (auto& [k, v] : res.headers) {
      std::string name = k;
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    bool withBody = !noBody && !head && (pipe || !res.body.empty());
    nghttp2_data_provider prd{};
    if (withBody) {
      s->answering = true;
      s->body = std::move(res.body);
      s->bodyPos = 0;
      s->pipe = pipe;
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
      if (rv < 0) nghttp2_session_terminate_session(self->ng_, NGHTTP2_PROTOCOL_ERROR);
      self->flush();
      if (!self->closed_ && nghttp2_session_want_read(self->ng_)) self->read();
    });
  }

  // Sets the deadline for what the connection now waits for. Not while
  // writing: each written piece sets the send time-out itself.
  void updateDeadline() {
    if (closed_ || writing_ || goingAway_) return;
    const Timeouts& t = st_.opts.timeouts;
    auto since = stalledSince_;
    stalledSince_.reset();
    auto headerDue = Clock::time_point::max();
    bool inBody = false;
    for (auto& [id, s] : streams_) {
      if (s->dispatched) continue;
      if (!s->headersDone)
        headerDue = std::min(headerDue, s->begun + ticks(t.header));
      else
        inBody = true;
    }
    if (!inBody) bodyWindowOpen_ = false;
    if (headerDue != Clock::time_point::max()) {
      phase_ = Phase::kHeader;
      deadline_.set(headerDue, weak_from_this());
    } else if (inBody) {
      if (!bodyWindowOpen_) return openBodyWindow();
      phase_ = Phase::kBody;
      deadline_.set(bodyDue_, weak_from_this());
    } else if (streams_.empty()) {
      phase_ = Phase::kIdle;
      deadline_.set(idleSince_ + ticks(t.idle), weak_from_this());
    } else if (stalled()) {
      // A client that stops granting window would hold its answers, and
      // their handlers' buffers, for ever: it gets the send time-out.
      stalledSince_ = since ? since : Clock::now();
      if (!since) grantsAtStall_ = windowGrants_;
      phase_ = Phase::kStalled;
      deadline_.set(*stalledSince_ + ticks(t.send), weak_from_this());
    } else {
      // Every open stream is with a handler or being answered.
      phase_ = Phase::kNone;
      deadline_.clear();
    }
  }

  // Whether an answer is held by the client's flow control: the connection's
  // window, or an answering stream's, is spent.
  bool stalled() {
    bool answering = false;
    for (auto& [id, s] : streams_) {
      if (!s->answering) continue;
      answering = true;
      if (nghttp2_session_get_stream_remote_window_size(ng_, id) <= 0) return true;
    }
    return answering && nghttp2_session_get_remote_window_size(ng_) <= 0;
  }

  void openBodyWindow() {
    phase_ = Phase::kBody;
    bodyWindowOpen_ = true;
    windowBytes_ = 0;
    bodyDue_ = Clock::now() + ticks(st_.opts.timeouts.bodyWindow);
    deadline_.set(bodyDue_, weak_from_this());
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      // DATA frames are written to out_ by sendData; a full out_ pauses
      // nghttp2, which then answers 0.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() >= kFlushBytes) break;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) return close();
      updateDeadline();
      return;
    }
    send();
  }

  // Writes out_ whole; each piece the client takes gives it a new send
  // time-out (see the HTTP/1.1 session).
  void send() {
    writing_ = true;
    phase_ = Phase::kSend;
    deadline_.set(Clock::now() + ticks(st_.opts.timeouts.send), weak_from_this());
    auto self = shared_from_this();
    writeWhole(stream_, progress_, asio::buffer(out_), [self](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->writing_ = false;
      self->phase_ = Phase::kNone;
      self->flush();
    });
  }

  // At the send deadline: whether the client took bytes within the send
  // time-out; if so the deadline moves on from then.
  bool sendProgressed() {
    auto due = progress_.last(stream_.next_layer()) + ticks(st_.opts.timeouts.send);
    if (due <= Clock::now()) return false;
    deadline_.set(due, weak_from_this());
    return true;
  }

  void timedOut(TimeoutKind kind) {
    st_.timeoutLog.count(kind);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.clear();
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
  SendProgress progress_;
  Deadline deadline_;
  Phase phase_ = Phase::kNone;
  std::optional<Clock::time_point> stalledSince_;
  std::uint64_t windowGrants_ = 0, grantsAtStall_ = 0;
  Clock::time_point idleSince_;
  bool bodyWindowOpen_ = false;
  Clock::time_point bodyDue_;
  std::size_t windowBytes_ = 0;
  bool goingAway_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void startHttp2(ServerState& st, SslStream stream, std::string peer) {
  std::make_shared<Http2Session>(st, std::move(stream), std::move(peer))->start();
}

}  // namespace zelta::net

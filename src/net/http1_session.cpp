// An HTTP/1.1 connection, plain or over TLS: reads requests one at a time,
// hands each to the worker pool (or answers a quick one at once) and writes
// the answers in order, streamed ones included.

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "net/session.h"

namespace zelta::net {

namespace {

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(ServerState& st, Stream stream, std::string peer)
      : st_(st),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        reader_(st.opts.maxBodyBytes),
        deadline_(stream_.get_executor()) {}

  ~Http1Session() {
    if (pipe_) pipe_->cancel();
  }

  void start() {
    // The first request's header time-out runs from the connection's start,
    // so a client that connects and stays silent is not waited for longer.
    requestStarted_ = true;
    requestStart_ = Clock::now();
    process();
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
      case Phase::kIdle:
        return timedOut(TimeoutKind::kIdle);
      case Phase::kSend:
        if (sendProgressed()) return;
        return timedOut(TimeoutKind::kSend);
      case Phase::kNone:
        return;
    }
  }

 private:
  static constexpr std::size_t kReadChunk = 16 * 1024;

  // What the connection waits for, and so which time-out applies.
  enum class Phase { kNone, kIdle, kHeader, kBody, kSend };

  void process() {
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
    if (!continueSent_ && reader_.expectsContinue()) {
      continueSent_ = true;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      sendOut(asio::buffer(out_), [this](error_code ec) {
        if (ec) return close();
        readMore();
      });
      return;
    }
    readMore();
  }

  // Sets the deadline for what the next read waits for.
  void armRead() {
    const Timeouts& t = st_.opts.timeouts;
    auto now = Clock::now();
    if (!requestStarted_) {
      phase_ = Phase::kIdle;
      deadline_.set(now + ticks(t.idle), this->weak_from_this());
    } else if (!reader_.headerDone()) {
      phase_ = Phase::kHeader;
      deadline_.set(requestStart_ + ticks(t.header), this->weak_from_this());
    } else if (phase_ != Phase::kBody) {
      openBodyWindow();
    }
  }

  void openBodyWindow() {
    phase_ = Phase::kBody;
    windowBytes_ = 0;
    deadline_.set(Clock::now() + ticks(st_.opts.timeouts.bodyWindow), this->weak_from_this());
  }

  void readMore() {
    if (!rbuf_) rbuf_ = std::make_unique<std::array<char, kReadChunk>>();
    armRead();
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(*rbuf_), [self](error_code ec, std::size_t n) {
      if (ec) return self->close();
      if (!self->requestStarted_) {
        self->requestStarted_ = true;
        self->requestStart_ = Clock::now();
      }
      self->windowBytes_ += n;
      self->in_.append(self->rbuf_->data(), n);
      self->process();
    });
  }

  void refuse(int status) {
    keepAlive_ = false;
    Response res = plainError(status);
    writeAnswer(http1Head(res, false, BodyFraming::kLength, res.body.size()), std::move(res.body));
  }

  void dispatch() {
    bool keepAlive = true, http10 = false;
    Request req = reader_.take(keepAlive, http10);
    continueSent_ = false;
    req.peer = peer_;
    keepAlive_ = keepAlive;
    // The handler's time is not the client's fault: no time-out while it runs.
    phase_ = Phase::kNone;
    deadline_.clear();
    auto self = this->shared_from_this();
    if (st_.opts.quick && st_.opts.quick(req)) return work(req, keepAlive, http10, true);
    if (st_.opts.fast) {
      Response res;
      if (tryFast(st_.opts.fast, req, res)) return respond(req, res, keepAlive, http10, true);
    }
    st_.pool->submit([self, req = std::move(req), keepAlive, http10]() mutable {
      self->work(req, keepAlive, http10);
    });
  }

  // On a worker thread (or, for a quick request, the strand): runs the handler
  // and hands the answer to the strand.
  void work(Request& req, bool keepAlive, bool http10, bool quick = false) {
    Response res;
    runHandler(st_.handler, req, res);
    respond(req, res, keepAlive, http10, quick);
  }

  void respond(const Request& req, Response& res, bool keepAlive, bool http10, bool quick) {
    if (quick) drainStream(res);
    bool head = req.method == "HEAD";
    bool noBody = statusHasNoBody(res.status);
    auto self = this->shared_from_this();
    auto keepHeader = [&](std::string& h) {
      // HTTP/1.0 clients keep the connection only when told so.
      if (http10 && keepAlive) h.insert(h.size() - 2, "Connection: keep-alive\r\n");
    };
    if (!res.stream || head || noBody) {
      std::string out, body;
      if (noBody) {
        out = http1Head(res, keepAlive, BodyFraming::kNone, 0);
      } else if (head) {
        auto declared = declaredLength(res);
        if (declared || !res.body.empty() || !res.stream)
          out = http1Head(res, keepAlive, BodyFraming::kLength,
                          declared ? *declared : res.body.size());
        else
          out = http1Head(res, keepAlive, BodyFraming::kNone, 0);
      } else {
        out = http1Head(res, keepAlive, BodyFraming::kLength, res.body.size());
        // Sent beside the head, not joined to it: a large body is not copied.
        body = std::move(res.body);
      }
      keepHeader(out);
      asio::post(stream_.get_executor(),
                 [self, out = std::move(out), body = std::move(body)]() mutable {
                   self->writeAnswer(std::move(out), std::move(body));
                 });
      return;
    }
    // Streamed: a declared length is kept, otherwise chunks (or, for HTTP/1.0,
    // the end of the connection) delimit the body.
    auto declared = declaredLength(res);
    BodyFraming framing = declared ? BodyFraming::kLength
                          : http10 ? BodyFraming::kUntilClose
                                   : BodyFraming::kChunked;
    if (framing == BodyFraming::kUntilClose) keepAlive = false;
    std::string headBytes = http1Head(res, keepAlive, framing, declared ? *declared : 0);
    keepHeader(headBytes);
    // The session keeps the pipe; the pipe must not keep the session.
    std::weak_ptr<Http1Session> weak = self;
    auto pipe = std::make_shared<BodyPipe>([weak] {
      if (auto me = weak.lock()) asio::post(me->stream_.get_executor(), [me] { me->pump(); });
    });
    asio::post(stream_.get_executor(), [self, headBytes = std::move(headBytes), pipe, framing,
                                        keepAlive]() mutable {
      self->startStream(std::move(headBytes), pipe, framing == BodyFraming::kChunked, keepAlive);
    });
    if (!produceInto(res.stream, *pipe))
      asio::post(stream_.get_executor(), [self] { self->close(); });
  }

  // Writes `buffers` whole (they must outlive the write). Every piece the
  // client takes gives it a new send time-out, so a slow but live reader gets
  // any answer however long, and one that takes nothing is let go. `done`
  // runs on the strand with the session kept alive.
  template <class Buffers, class Done>
  void sendOut(const Buffers& buffers, Done done) {
    writing_ = true;
    phase_ = Phase::kSend;
    deadline_.set(Clock::now() + ticks(st_.opts.timeouts.send), this->weak_from_this());
    auto self = this->shared_from_this();
    writeWhole(stream_, progress_, buffers,
               [self, done = std::move(done)](error_code ec, std::size_t) mutable {
                 self->writing_ = false;
                 self->phase_ = Phase::kNone;
                 self->deadline_.clear();
                 done(ec);
               });
  }

  // At the send deadline: whether the client took bytes within the send
  // time-out; if so the deadline moves on from then.
  bool sendProgressed() {
    auto due = progress_.last(lowest(stream_)) + ticks(st_.opts.timeouts.send);
    if (due <= Clock::now()) return false;
    deadline_.set(due, this->weak_from_this());
    return true;
  }

  void writeAnswer(std::string head, std::string body) {
    if (closed_) return;
    out_ = std::move(head);
    piece_ = std::move(body);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(piece_)};
    sendOut(bufs, [this](error_code ec) {
      if (ec) return close();
      afterAnswer();
    });
  }

  void afterAnswer() {
    // A large answer's buffers are not kept for the connection's idle time.
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);
    if (piece_.capacity() > 64 * 1024) std::string().swap(piece_);
    out_.clear();
    piece_.clear();
    if (!keepAlive_) return shutdown();
    // A pipelined request already here starts its header time now; otherwise
    // the connection is idle until the next byte.
    requestStarted_ = !in_.empty();
    requestStart_ = Clock::now();
    process();
  }

  void startStream(std::string headBytes, std::shared_ptr<BodyPipe> pipe, bool chunked,
                   bool keepAlive) {
    if (closed_) {
      pipe->cancel();
      return;
    }
    keepAlive_ = keepAlive;
    pipe_ = std::move(pipe);
    chunked_ = chunked;
    out_ = std::move(headBytes);
    sendOut(asio::buffer(out_), [this](error_code ec) {
      if (ec) return close();
      pump();
    });
  }

  void pump() {
    if (!pipe_ || writing_ || closed_) return;
    // The piece is sent from the pipe's own buffer, which goes back to the
    // producer with the next take.
    auto taken = pipe_->take(piece_);
    // Waiting for the producer: the client is not to blame, no time-out.
    if (taken == BodyPipe::Take::kEmpty) return;  // the producer wakes us
    if (taken == BodyPipe::Take::kEnd) {
      pipe_.reset();
      piece_.clear();
      if (!chunked_) return afterAnswer();
      out_ = "0\r\n\r\n";
      return sendOut(asio::buffer(out_), [this](error_code ec) {
        if (ec) return close();
        afterAnswer();
      });
    }
    auto more = [this](error_code ec) {
      if (ec) return close();
      pump();
    };
    if (!chunked_) return sendOut(asio::buffer(piece_), more);
    char hex[20];
    auto [p, ec] = std::to_chars(hex, hex + sizeof hex, piece_.size(), 16);
    (void)ec;
    out_.assign(hex, p);
    out_ += "\r\n";
    static constexpr std::string_view kEndOfChunk = "\r\n";
    std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(piece_),
                                           asio::buffer(kEndOfChunk.data(), kEndOfChunk.size())};
    sendOut(bufs, more);
  }

  // Ends the connection after a final answer: TLS says close_notify first,
  // but a peer that never answers it is not waited for long.
  void shutdown() {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, SslStream>) {
      auto self = this->shared_from_this();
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

  // Quietly: a client that overran a time-out gets no answer, and the log
  // only a count.
  void timedOut(TimeoutKind kind) {
    st_.timeoutLog.count(kind);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.clear();
    if (pipe_) pipe_->cancel();
    error_code ec;
    lowest(stream_).close(ec);
  }

  ServerState& st_;
  Stream stream_;
  std::string peer_;
  Http1Reader reader_;
  Deadline deadline_;
  Phase phase_ = Phase::kNone;
  bool requestStarted_ = false;
  Clock::time_point requestStart_;
  std::size_t windowBytes_ = 0;
  std::unique_ptr<std::array<char, kReadChunk>> rbuf_;
  std::string in_;
  std::size_t inPos_ = 0;
  bool continueSent_ = false;
  std::string out_;
  std::string piece_;  // an answer's body, or a streamed piece
  SendProgress progress_;
  bool keepAlive_ = true;
  std::shared_ptr<BodyPipe> pipe_;
  bool chunked_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void startHttp1(ServerState& st, tcp::socket sock, std::string peer) {
  std::make_shared<Http1Session<tcp::socket>>(st, std::move(sock), std::move(peer))->start();
}

void startHttp1(ServerState& st, SslStream stream, std::string peer) {
  std::make_shared<Http1Session<SslStream>>(st, std::move(stream), std::move(peer))->start();
}

}  // namespace zelta::net

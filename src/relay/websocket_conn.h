// Inside the WebSocket transport: the connection as its strand runs it. websocket.cpp (ws://)
// and websocket_tls.cpp (wss://) each compile one kind of it, which keeps either file small enough
// to build in reasonable time and memory. Only those two files include this header.
#pragma once

#include "relay/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "net/blocking.h"
#include "net/dial.h"
#include "net/ws_frames.h"
#include "net/io.h"
#include "net/tls.h"

namespace velnor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using ErrorOutcome = std::shared_ptr<net::Outcome<Error>>;
using ReadOutcome = std::shared_ptr<net::Outcome<Result<std::string>>>;

// The connection as its strand sees it. Every method here only posts to the strand (post() and
// queueStats() also answer at once from atomics); the work and all of the state live there.
class WsConn::Impl {
 public:
  virtual ~Impl() = default;
  // `done` runs once on the strand when the dial has ended; end() cuts it short.
  virtual void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit,
                         std::function<void(Error)> done) = 0;
  virtual void start(WsDriven how) = 0;
  virtual Error post(std::string text, Budget::Hold room) = 0;
  virtual void resumeReading() = 0;
  virtual WsQueueStats queueStats() const = 0;
  virtual void startRead(ReadOutcome out) = 0;
  virtual void startSend(std::string text, std::chrono::nanoseconds limit, ErrorOutcome out) = 0;
  virtual void startPing(ErrorOutcome out) = 0;
  virtual void dropPing(ErrorOutcome out) = 0;
  virtual void startClose(int code, std::string reason, ErrorOutcome out) = 0;
  virtual void end(std::string why) = 0;
};

namespace wsconn {

// How long a peer may take to finish the connection after its close frame has been answered.
constexpr auto kTeardownLimit = 5s;
// The close handshake: up to 5 s to send our frame and 5 s for the answer.
constexpr auto kCloseLimit = 10s;
// Close reasons must fit a control frame.
constexpr std::size_t kMaxReason = 123;

inline bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

inline std::string cutReason(std::string_view reason) {
  if (reason.size() <= kMaxReason) return std::string(reason);
  std::size_t n = kMaxReason;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;  // keep whole characters
  return std::string(reason.substr(0, n));
}

// The TLS transport under a short name of its own. Spelled out, its type is part of the symbol of
// every template instance of the connection, and together they overflow the string table of the
// Windows object format.
struct TlsTransport : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

// Beast's close of a TLS stream, for the named type: the generic overload would otherwise match it
// better than the TLS one.
inline void teardown(beast::role_type role, TlsTransport& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, static_cast<beast::ssl_stream<beast::tcp_stream>&>(s), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TlsTransport& s, Handler&& h) {
  using websocket::async_teardown;
  async_teardown(role, static_cast<beast::ssl_stream<beast::tcp_stream>&>(s), std::forward<Handler>(h));
}

// The layer under the TLS connection's WebSocket stream, short-named for the same reason.
struct TlsLayer : net::WsFrameLayer<TlsTransport> {
  using net::WsFrameLayer<TlsTransport>::WsFrameLayer;
};

inline void teardown(beast::role_type role, TlsLayer& s, error_code& ec) { teardown(role, s.next_layer(), ec); }

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& s, Handler&& h) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

template <bool Tls>
class Conn final : public WsConn::Impl, public std::enable_shared_from_this<Conn<Tls>> {
  using Transport = std::conditional_t<Tls, TlsTransport, beast::tcp_stream>;
  using Layer = std::conditional_t<Tls, TlsLayer, net::WsFrameLayer<beast::tcp_stream>>;
  using Clock = std::chrono::steady_clock;

  // The connection's life. Every other member that matters only in some states says so.
  enum class State {
    dialing,     // until the handshake is done
    open,        // messages go both ways
    closing,     // our close frame is queued or out: nothing more is queued
    peerClosed,  // the peer's close frame came and was answered; waiting for the end
    ended,       // the socket is closed; every call fails with endWhy_
  };

 public:
  Conn(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls)
      : strand_(asio::make_strand(ctx)),
        tls_(std::move(tls)),
        resolver_(strand_),
        guard_(strand_),
        wake_(strand_),
        resume_(strand_),
        writeTimer_(strand_),
        pingTimer_(strand_),
        pongTimer_(strand_),
        tickTimer_(strand_) {
    if constexpr (Tls) {
      ws_.emplace(strand_, *tls_);
    } else {
      ws_.emplace(strand_);
    }
    // Text comes up marked binary: the stream checks the UTF-8 of text frames and would close with
    // 1007 over one bad byte, while our request reader replaces such bytes and answers.
    ws_->next_layer().watchAs(net::WsFrameWatch::Side::client, true);
  }

  void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit, std::function<void(Error)> done) override {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, dialSteps(std::move(ep), std::move(headers), readLimit),
                   asio::bind_executor(strand_, [self, done = std::move(done)](std::exception_ptr ex, Error err) {
                     if (ex) err = Error("the dial failed unexpectedly");
                     if (!err && self->state_ != State::dialing) err = Error(self->endWhy_);
                     if (err) {
                       self->endConnection(err.text());
                     } else {
                       self->state_ = State::open;
                       asio::co_spawn(self->strand_, self->writer(), asio::detached);
                     }
                     done(std::move(err));
                   }));
  }

  void start(WsDriven how) override {
    onStrand([how = std::move(how)](Conn& c) mutable {
      assert(!c.driven_ && !c.reader_);
      c.how_ = std::move(how);
      c.driven_ = true;
      if (c.state_ == State::ended) {
        c.notifyEnd();
        return;
      }
      asio::co_spawn(c.strand_, c.reader(), asio::detached);
      if (c.how_.pingEvery.count() > 0) asio::co_spawn(c.strand_, c.pinger(), asio::detached);
      if (c.how_.tickEvery.count() > 0 && c.how_.onTick) asio::co_spawn(c.strand_, c.ticker(), asio::detached);
    });
  }

  Error post(std::string text, Budget::Hold room) override {
    if (over_.load(std::memory_order_relaxed)) return Error("the connection has ended");
    if (strand_.running_in_this_thread()) {  // from onMessage: queued before the next read looks
      if (state_ == State::open || state_ == State::peerClosed) {
        push(Outgoing{std::move(text), how_.writeLimit, nullptr, std::nullopt, std::move(room)});
      }
      return {};
    }
    // Answers from the workers meet in the inbox; only the first of a batch costs a trip to the
    // strand, so busy workers don't queue up on the strand's and the scheduler's locks.
    bool first;
    {
      std::lock_guard lk(inboxMu_);
      first = inbox_.empty();
      inbox_.push_back({std::move(text), std::move(room)});
    }
    if (first) onStrand([](Conn& c) { c.takeInbox(); });
    return {};
  }

  void resumeReading() override {
    onStrand([](Conn& c) { c.resume_.cancel(); });
  }

  WsQueueStats queueStats() const override {
    WsQueueStats s;
    s.queuedBytes = queuedStat_.load();
    s.peakBytes = peakStat_.load();
    s.pauses = pausesStat_.load();
    s.readerPaused = pausedStat_.load();
    return s;
  }

  void startRead(ReadOutcome out) override {
    onStrand([out = std::move(out)](Conn& c) mutable {
      if (c.state_ == State::ended) return (void)out->set(Error(c.endWhy_));
      if (c.reader_ || c.driven_) return (void)out->set(Error("another read is already waiting"));
      c.reader_ = std::move(out);
      asio::co_spawn(c.strand_, c.readOnce(), asio::detached);
    });
  }

  void startSend(std::string text, std::chrono::nanoseconds limit, ErrorOutcome out) override {
    onStrand([text = std::move(text), limit, out = std::move(out)](Conn& c) mutable {
      if (c.state_ == State::ended) return (void)out->set(Error(c.endWhy_));
      if (c.state_ == State::closing) return (void)out->set(Error("the connection is closing"));
      c.push(Outgoing{std::move(text), limit, std::move(out), std::nullopt, {}});
    });
  }

  void startPing(ErrorOutcome out) override {
    onStrand([out = std::move(out)](Conn& c) mutable { c.sendPing([out](Error e) { out->set(std::move(e)); }); });
  }

  void dropPing(ErrorOutcome) override {
    onStrand([](Conn& c) { c.pingDone_ = nullptr; });
  }

  void startClose(int code, std::string reason, ErrorOutcome out) override {
    onStrand([code, reason = std::move(reason), out = std::move(out)](Conn& c) mutable {
      if (c.state_ == State::ended) return (void)out->set(Error(c.endWhy_));
      if (c.state_ == State::closing) return (void)out->set(Error("the connection is already closing"));
      c.state_ = State::closing;
      c.over_ = true;
      c.push(Outgoing{{}, kCloseLimit, std::move(out), CloseFrame{code, std::move(reason)}, {}});
    });
  }

  void end(std::string why) override {
    onStrand([why = std::move(why)](Conn& c) mutable { c.endConnection(std::move(why)); });
  }

 private:
  struct CloseFrame {
    int code;
    std::string reason;
  };
  struct Outgoing {
    std::string text;
    std::chrono::nanoseconds limit;
    ErrorOutcome out;                  // a blocking sender waits on it; none for post()
    std::optional<CloseFrame> close;   // the close handshake instead of a message
    Budget::Hold room;                 // the booking of `text`, given back with it
  };
  struct Posted {
    std::string text;
    Budget::Hold room;
  };

  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  template <class Fn>
  void onStrand(Fn fn) {
    asio::post(strand_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  websocket::stream<Layer>& ws() { return *ws_; }
  Transport& transport() { return ws_->next_layer().next_layer(); }

  asio::awaitable<Error> dialSteps(net::Endpoint ep, Headers headers, std::size_t readLimit) {
    auto stopped = [this] { return state_ == State::ended ? Error(endWhy_) : Error(); };
    if (Error e = co_await net::dialSteps(resolver_, transport(), ep, stopped)) co_return e;

    // Our own limits govern every phase, so the stream's timers stay off.
    ws().set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    websocket::permessage_deflate noCompression;
    noCompression.client_enable = false;
    noCompression.server_enable = false;
    ws().set_option(noCompression);
    ws().auto_fragment(false);  // one frame per message, so control frames fall between messages
    // A client masks what it sends through this buffer; the default 4 KiB made one system call per
    // 4 KiB of a large answer.
    ws().write_buffer_bytes(256 * 1024);
    ws().read_message_max(readLimit);
    ws().set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws().control_callback([this](websocket::frame_type kind, beast::string_view payload) { onControl(kind, payload); });

    websocket::response_type answer;
    auto [wsErr] = co_await ws().async_handshake(answer, ep.hostHeader, ep.target, kTuple);
    if (Error e = stopped()) co_return e;
    if (wsErr == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(answer.result_int());
      co_return Error::of(wsHandshakeStatus{status}, fmt::format("the handshake was answered with HTTP {}", status));
    }
    if (wsErr) co_return errorf("websocket handshake with {}: {}", ep.hostHeader, wsErr.message());
    co_return Error();
  }

  // ---- reading ----------------------------------------------------------------------------------

  // The next text message, dropping binary ones; none when the connection has ended (`why` says
  // how, with a wsClosed when the peer's close frame ended it).
  asio::awaitable<std::optional<std::string>> readText(Error& why) {
    for (;;) {
      auto [ec, n] = co_await ws().async_read(rbuf_, kTuple);
      if (!ec) {
        const bool text = ws().next_layer().take();
        if (!text) {  // binary messages are not ours: drop and read on
          rbuf_.consume(rbuf_.size());
          continue;
        }
        const auto data = rbuf_.cdata();
        std::string msg(static_cast<const char*>(data.data()), data.size());
        rbuf_.consume(rbuf_.size());
        co_return msg;
      }
      if (ec == websocket::error::closed) {
        why = closedBy();
      } else {
        why = state_ == State::ended ? Error(endWhy_) : errorf("read: {}", ec.message());
      }
      endConnection(why);
      co_return std::nullopt;
    }
  }

  asio::awaitable<void> readOnce() {
    auto self = this->shared_from_this();
    Error why;
    auto msg = co_await readText(why);
    auto out = std::move(reader_);
    reader_.reset();
    if (msg) {
      out->set(std::move(*msg));
    } else {
      out->set(std::move(why));
    }
  }

  // The started connection's reader: one read pending at all times, except while the answers
  // waiting to go out pass the bound or the receiver of the messages holds it back.
  asio::awaitable<void> reader() {
    auto self = this->shared_from_this();
    for (;;) {
      for (;;) {
        held_ = how_.holdReading && how_.holdReading();
        if ((queued_ <= how_.queueBound && !held_) || state_ == State::ended) break;
        pausedStat_ = true;
        ++pausesStat_;
        resume_.expires_at(Clock::time_point::max());
        co_await resume_.async_wait(kTuple);
        pausedStat_ = false;
      }
      held_ = false;
      if (state_ == State::ended) co_return;
      Error why;
      auto msg = co_await readText(why);
      if (!msg) co_return;  // endConnection has told onEnd
      if (how_.onMessage) how_.onMessage(std::move(*msg), ws().next_layer().wholeMessageWaiting());
    }
  }

  // The end by the peer's close frame, with its code and reason.
  Error closedBy() {
    const auto& cr = ws().reason();
    const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
    std::string reason(cr.reason.data(), cr.reason.size());
    std::string text = fmt::format("the peer closed the connection with {}", code);
    if (!reason.empty()) text += " " + quote(reason);
    return Error::of(wsClosed{code, std::move(reason)}, std::move(text));
  }

  // Runs inside the pending read, on the strand.
  void onControl(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      if (pingDone_ && std::string_view(payload.data(), payload.size()) == pingPayload_) {
        auto done = std::move(pingDone_);
        pingDone_ = nullptr;
        done(Error());
      }
      return;
    }
    if (kind == websocket::frame_type::close) {
      peerClose_ = true;
      if (state_ == State::open) state_ = State::peerClosed;
      // The stream answers the frame and waits for the peer to hang up; don't let it wait forever.
      guard_.expires_after(kTeardownLimit);
      guard_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->endConnection("the peer didn't finish closing the connection");
      });
    }
  }

  // ---- writing ----------------------------------------------------------------------------------

  void takeInbox() {
    {
      std::lock_guard lk(inboxMu_);
      std::swap(inbox_, taken_);
    }
    for (auto& p : taken_) {
      if (state_ == State::open || state_ == State::peerClosed) {  // ending: dropped
        push(Outgoing{std::move(p.text), how_.writeLimit, nullptr, std::nullopt, std::move(p.room)});
      }
    }
    taken_.clear();
  }

  void push(Outgoing o) {
    assert(state_ != State::dialing && state_ != State::ended);
    queued_ += o.text.size();
    queue_.push_back(std::move(o));
    queuedStat_ = queued_;
    if (queued_ > peakStat_.load(std::memory_order_relaxed)) peakStat_ = queued_;
    if (writerIdle_) wake_.cancel();
  }

  // Writes the queue back to back until the connection ends.
  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    for (;;) {
      while (queue_.empty() && state_ != State::ended) {
        writerIdle_ = true;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(kTuple);
        writerIdle_ = false;
      }
      if (state_ == State::ended) co_return;  // endConnection failed what was queued
      Outgoing& o = queue_.front();
      inFlight_ = true;
      writeDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.limit);
      writeLimit_ = o.limit;
      writeIsClose_ = o.close.has_value();
      armWatchdog();
      Error err;
      if (o.close) {
        websocket::close_reason cr;
        cr.code = static_cast<std::uint16_t>(o.close->code);
        cr.reason.assign(o.close->reason.data(), o.close->reason.size());
        auto [ec] = co_await ws().async_close(cr, kTuple);
        // With a read waiting, the read takes the peer's answer and this one only learns that the
        // stream has closed; the handshake is complete all the same.
        if (ec && !(peerClose_ && ec == asio::error::operation_aborted)) {
          err = state_ == State::ended ? Error(endWhy_) : errorf("close: {}", ec.message());
        }
      } else {
        ws().text(true);
        ws().next_layer().hold(queue_.size() > 1 && !queue_[1].close);
        auto [ec, n] = co_await ws().async_write(asio::buffer(o.text), kTuple);
        if (ec) err = state_ == State::ended ? Error(endWhy_) : errorf("write: {}", ec.message());
      }
      inFlight_ = false;
      Outgoing done = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= done.text.size();
      queuedStat_ = queued_;
      ++writes_;
      if (done.close) {
        endConnection(err ? err.text() : std::string("the connection was closed"));
        if (done.out) done.out->set(std::move(err));
        co_return;
      }
      if (err) {
        endConnection(err);  // a failed write leaves the stream unusable
        if (done.out) done.out->set(std::move(err));
        co_return;
      }
      if (done.out) done.out->set(Error());
      if (queued_ <= how_.queueBound) resume_.cancel();
    }
  }

  // Why the write in flight ended the connection when it passed its limit.
  std::string writeLate() const {
    return writeIsClose_ ? fmt::format("the close handshake took longer than {}", formatDuration(writeLimit_))
                         : fmt::format("a write timed out after {}", formatDuration(writeLimit_));
  }

  // One timer watches the write in flight; it wakes at the deadline it last saw and looks again,
  // so a write costs no timer operation of its own.
  void armWatchdog() {
    if (watching_) {
      // A shorter limit than the one watched (the close after a long message): wake to re-arm.
      if (writeTimer_.expiry() > writeDeadline_) writeTimer_.cancel();
      return;
    }
    watching_ = true;
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([self = this->shared_from_this()](error_code) {
      self->watching_ = false;
      if (self->state_ == State::ended || !self->inFlight_) return;
      if (Clock::now() >= self->writeDeadline_) {
        self->endConnection(self->writeLate());
      } else {
        self->armWatchdog();
      }
    });
  }

  // ---- pings and ticks --------------------------------------------------------------------------

  void sendPing(std::function<void(Error)> done) {
    if (state_ == State::ended) return done(Error(endWhy_));
    if (state_ == State::closing) return done(Error("the connection is closing"));
    pingDone_ = std::move(done);
    pingPayload_ = "velnor-" + std::to_string(++pings_);
    // The frame of a ping that was given up on may still be going out; this one follows it.
    if (pingFrameOut_) {
      pingFrameAgain_ = true;
    } else {
      writePing();
    }
  }

  void writePing() {
    pingFrameOut_ = true;
    websocket::ping_data payload;
    payload.append(pingPayload_.data(), pingPayload_.size());
    ws().async_ping(payload, [self = this->shared_from_this()](error_code ec) {
      self->pingFrameOut_ = false;
      if (ec) {
        Error err = self->state_ == State::ended ? Error(self->endWhy_) : errorf("ping: {}", ec.message());
        self->endConnection(err.text());
        return;
      }
      if (self->pingFrameAgain_) {
        self->pingFrameAgain_ = false;
        if (self->pingDone_ && self->state_ != State::ended) self->writePing();
      }
    });
  }

  // Pings every pingEvery; a ping that waited longer than that is followed at once by the next.
  asio::awaitable<void> pinger() {
    auto self = this->shared_from_this();
    const auto every = std::chrono::duration_cast<Clock::duration>(how_.pingEvery);
    auto next = Clock::now() + every;
    for (;;) {
      pingTimer_.expires_at(next);
      co_await pingTimer_.async_wait(kTuple);
      if (state_ != State::open) co_return;
      std::optional<Error> answer;
      sendPing([this, &answer](Error e) {
        answer = std::move(e);
        pongTimer_.cancel();
      });
      auto seen = writes_;
      while (!answer) {
        pongTimer_.expires_after(how_.pingWait);
        co_await pongTimer_.async_wait(kTuple);
        if (answer) break;
        // A reader held back can't see the pong. Held back by unwritten answers, a writer that
        // moves on shows the peer is alive; held back by the peer's own requests still waiting
        // to run, the pong is looked for once they have gone down.
        if (pausedStat_ && (writes_ != seen || held_) && state_ != State::ended) {
          seen = writes_;
          continue;
        }
        pingDone_ = nullptr;
        answer = state_ == State::ended ? Error(endWhy_) : errorf("no pong within {}", formatDuration(how_.pingWait));
        if (state_ != State::ended) {
          if (how_.onPingLost) how_.onPingLost();
          endConnection(*answer);
        }
      }
      if (*answer || state_ != State::open) co_return;
      next += every;
      if (next < Clock::now()) next = Clock::now();
    }
  }

  asio::awaitable<void> ticker() {
    auto self = this->shared_from_this();
    for (;;) {
      tickTimer_.expires_after(how_.tickEvery);
      co_await tickTimer_.async_wait(kTuple);
      if (state_ == State::ended) co_return;
      how_.onTick();
    }
  }

  // ---- the end ----------------------------------------------------------------------------------

  void failQueued(const std::string& why) {
    const std::size_t keep = inFlight_ ? 1 : 0;
    while (queue_.size() > keep) {
      queued_ -= queue_.back().text.size();
      if (queue_.back().out) queue_.back().out->set(Error(why));
      queue_.pop_back();
    }
    queuedStat_ = queued_;
  }

  void endConnection(std::string why) { endConnection(Error(std::move(why))); }

  // Ends the connection at once: every pending operation completes, with the end's reason as its
  // error unless it already knew better.
  void endConnection(Error why) {
    if (state_ == State::ended) return;
    // Whatever noticed the end first, a close frame that came is why the connection ended.
    if (peerClose_ && !errorAs<wsClosed>(why)) why = closedBy();
    state_ = State::ended;
    over_ = true;
    endErr_ = std::move(why);
    endWhy_ = endErr_.text();
    resolver_.cancel();
    beast::get_lowest_layer(ws()).close();
    guard_.cancel();
    wake_.cancel();
    resume_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    tickTimer_.cancel();
    failQueued(endWhy_);
    if (pingDone_) {
      auto done = std::move(pingDone_);
      pingDone_ = nullptr;
      done(Error(endWhy_));
    }
    if (driven_) notifyEnd();
  }

  void notifyEnd() {
    if (!how_.onEnd) return;
    auto onEnd = std::move(how_.onEnd);
    how_.onEnd = nullptr;
    onEnd(endErr_);
    // The callbacks may hold what holds this connection; let them go now that it is over.
    how_.onMessage = nullptr;
    how_.onPingLost = nullptr;
    how_.onTick = nullptr;
    how_.holdReading = nullptr;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // the stream refers to it
  tcp::resolver resolver_;
  asio::steady_timer guard_;        // the peer's teardown after its close frame
  asio::steady_timer wake_;         // the idle writer waits on it
  asio::steady_timer resume_;       // the reader held back by the queue waits on it
  asio::steady_timer writeTimer_;   // the watchdog of the write in flight
  asio::steady_timer pingTimer_, pongTimer_, tickTimer_;
  std::optional<websocket::stream<Layer>> ws_;
  beast::flat_buffer rbuf_;

  State state_ = State::dialing;
  std::atomic<bool> over_{false};  // closing or ended, for post() on other threads
  Error endErr_;
  std::string endWhy_;
  bool peerClose_ = false;  // the peer's close frame has come

  WsDriven how_;
  bool driven_ = false;     // start() was called: the reader coroutine owns reading
  ReadOutcome reader_;      // a blocking read waiting, when not driven

  std::mutex inboxMu_;
  std::vector<Posted> inbox_;  // posted from other threads, not yet on the strand
  std::vector<Posted> taken_;  // the strand's side of the swap, kept for its capacity
  std::deque<Outgoing> queue_;  // the front is in flight while inFlight_
  std::size_t queued_ = 0;      // bytes of the messages in queue_
  bool held_ = false;  // the reader waits for holdReading to turn false
  bool writerIdle_ = false;
  bool inFlight_ = false;
  std::uint64_t writes_ = 0;
  Clock::time_point writeDeadline_;
  std::chrono::nanoseconds writeLimit_{0};  // of the write in flight
  bool writeIsClose_ = false;               // it is the close handshake
  bool watching_ = false;
  std::atomic<std::size_t> queuedStat_{0}, peakStat_{0};
  std::atomic<std::uint64_t> pausesStat_{0};
  std::atomic<bool> pausedStat_{false};

  std::function<void(Error)> pingDone_;  // the ping waiting for its pong
  std::string pingPayload_;
  std::uint64_t pings_ = 0;
  bool pingFrameOut_ = false;
  bool pingFrameAgain_ = false;
};

std::shared_ptr<WsConn::Impl> makePlain(asio::io_context& ctx);
std::shared_ptr<WsConn::Impl> makeTls(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls);

}  // namespace wsconn
}  // namespace velnor::relay

#include "relay/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cassert>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "net/blocking.h"
#include "net/endpoint.h"
#include "net/errtext.h"
#include "net/fault.h"
#include "net/io.h"
#include "net/transport.h"
#include "net/ws_frames.h"

namespace velnor::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

using ErrorOutcome = std::shared_ptr<net::Outcome<Error>>;
using Stream = websocket::stream<net::WsFrameLayer<net::TransportStream>>;

// How long a peer may take to finish the connection after its close frame has been answered.
constexpr auto kTeardownLimit = 5s;
// The close handshake: up to 5 s to send our frame and 5 s for the answer.
constexpr auto kCloseLimit = 10s;
// Close reasons must fit a control frame.
constexpr std::size_t kMaxReason = 123;

bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string cutReason(std::string_view reason) {
  if (reason.size() <= kMaxReason) return std::string(reason);
  std::size_t n = kMaxReason;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;  // keep whole characters
  return std::string(reason.substr(0, n));
}

std::string exceptionText(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace

// The connection as its strand runs it. Its public methods only post to the strand (post() and
// queueStats() also answer at once from atomics); the work and all of the state live there.
class WsConn::Impl : public std::enable_shared_from_this<Impl> {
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
  // `transport` runs on `strand`.
  Impl(asio::strand<asio::io_context::executor_type> strand, std::unique_ptr<net::Transport> transport)
      : strand_(std::move(strand)),
        transport_(std::move(transport)),
        guard_(strand_),
        wake_(strand_),
        resume_(strand_),
        writeTimer_(strand_),
        pingTimer_(strand_),
        pongTimer_(strand_),
        tickTimer_(strand_),
        ws_(*transport_) {
    // Text comes up marked binary: the stream checks the UTF-8 of text frames and would close with
    // 1007 over one bad byte, while our request reader replaces such bytes and answers.
    ws_.next_layer().watchAs(net::WsFrameWatch::Side::client, true);
  }

  // `done` runs once on the strand when the dial has ended; end() cuts it short.
  void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit, std::function<void(Error)> done) {
    auto self = shared_from_this();
    asio::co_spawn(strand_, dialSteps(std::move(ep), std::move(headers), readLimit),
                   asio::bind_executor(strand_, [self, done = std::move(done)](std::exception_ptr ex, Error err) {
                     if (ex) err = errorf("the dial failed: {}", exceptionText(ex));
                     if (!err && self->state_ != State::dialing) err = Error(self->endWhy_);
                     if (err) {
                       self->endConnection(err.text());
                     } else {
                       self->state_ = State::open;
                       self->spawn(self->writer());
                     }
                     done(std::move(err));
                   }));
  }

  void start(WsDriven how) {
    onStrand([how = std::move(how)](Impl& c) mutable {
      assert(!c.driven_);
      c.how_ = std::move(how);
      c.driven_ = true;
      if (c.state_ == State::ended) {
        c.notifyEnd();
        return;
      }
      c.spawn(c.reader());
      if (c.how_.pingEvery.count() > 0) c.spawn(c.pinger());
      if (c.how_.tickEvery.count() > 0 && c.how_.onTick) c.spawn(c.ticker());
    });
  }

  Error post(std::string text, Budget::Hold room) {
    if (over_.load(std::memory_order_relaxed)) return Error("the connection has ended");
    if (strand_.running_in_this_thread()) {  // from onMessage: queued before the next read looks
      // Answers posted from other threads before this one go first: a worker's last answer on a
      // logical connection may still be in the inbox when the reader answers that connection's
      // next request itself.
      takeInbox();
      if (state_ == State::open || state_ == State::peerClosed) push(Outgoing{std::move(text), nullptr, std::move(room)});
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
    if (first) onStrand([](Impl& c) { c.takeInbox(); });
    return {};
  }

  void resumeReading() {
    onStrand([](Impl& c) { c.resume_.cancel(); });
  }

  WsQueueStats queueStats() const {
    WsQueueStats s;
    s.queuedBytes = queuedStat_.load();
    s.peakBytes = peakStat_.load();
    s.pauses = pausesStat_.load();
    s.readerPaused = pausedStat_.load();
    return s;
  }

  void ping(std::function<void(Error)> done) {
    onStrand([done = std::move(done)](Impl& c) mutable { c.sendPing(std::move(done)); });
  }

  void startClose(int code, std::string reason, ErrorOutcome out) {
    onStrand([code, reason = std::move(reason), out = std::move(out)](Impl& c) mutable {
      if (c.state_ == State::ended) return (void)out->set(Error(c.endWhy_));
      if (c.state_ == State::closing) return (void)out->set(Error("the connection is already closing"));
      c.state_ = State::closing;
      c.over_ = true;
      c.push(Outgoing{{}, std::make_unique<CloseFrame>(CloseFrame{code, std::move(reason), std::move(out)}), {}});
    });
  }

  void end(std::string why) {
    onStrand([why = std::move(why)](Impl& c) mutable { c.endConnection(std::move(why)); });
  }

 private:
  struct CloseFrame {
    int code;
    std::string reason;
    ErrorOutcome out;  // the closer waits on it
  };
  struct Outgoing {
    std::string text;
    std::unique_ptr<CloseFrame> close;  // the close handshake instead of a message
    Budget::Hold room;                  // the booking of `text`, given back with it
  };
  struct Posted {
    std::string text;
    Budget::Hold room;
  };

  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  template <class Fn>
  void onStrand(Fn fn) {
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  // Runs one of the connection's coroutines; one that fails with an exception ends the connection
  // with its text (the callbacks it runs included), so nothing stops unseen.
  void spawn(asio::awaitable<void> work) {
    asio::co_spawn(strand_, std::move(work), asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr ex) {
                     if (ex) self->endConnection(errorf("the connection failed: {}", exceptionText(ex)));
                   }));
  }

  asio::awaitable<Error> dialSteps(net::Endpoint ep, Headers headers, std::size_t readLimit) {
    auto stopped = [this] { return state_ == State::ended ? Error(endWhy_) : Error(); };
    Error dialed = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
        [this, &ep, stopped](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          transport_->dial(ep, stopped, [h](Error e) { std::move(*h)(std::move(e)); });
        },
        asio::use_awaitable);
    if (dialed) co_return dialed;

    // Our own limits govern every phase, so the stream's timers stay off.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    websocket::permessage_deflate noCompression;
    noCompression.client_enable = false;
    noCompression.server_enable = false;
    ws_.set_option(noCompression);
    ws_.auto_fragment(false);  // one frame per message, so control frames fall between messages
    // A client masks what it sends through this buffer; the default 4 KiB made one system call per
    // 4 KiB of a large answer.
    ws_.write_buffer_bytes(256 * 1024);
    ws_.read_message_max(readLimit);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) { onControl(kind, payload); });

    websocket::response_type answer;
    auto [wsErr] = co_await ws_.async_handshake(answer, ep.hostHeader, ep.target, kTuple);
    if (Error e = stopped()) co_return e;
    if (wsErr == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(answer.result_int());
      co_return Error::of(wsHandshakeStatus{status}, fmt::format("the handshake was answered with HTTP {}", status));
    }
    if (wsErr) co_return errorf("websocket handshake with {}: {}", ep.hostHeader, net::errorText(wsErr));
    co_return Error();
  }

  // ---- reading ----------------------------------------------------------------------------------

  // The next text message, dropping binary ones; none when the connection has ended (`why` says
  // how, with a wsClosed when the peer's close frame ended it).
  asio::awaitable<std::optional<std::string>> readText(Error& why) {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(rbuf_, kTuple);
      if (!ec) {
        const bool text = ws_.next_layer().take();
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
        why = state_ == State::ended ? Error(endWhy_) : errorf("read: {}", net::errorText(ec));
      }
      endConnection(why);
      co_return std::nullopt;
    }
  }

  // The started connection's reader: one read pending at all times, except while the answers
  // waiting to go out pass the bound or the receiver of the messages holds it back.
  asio::awaitable<void> reader() {
    for (;;) {
      for (;;) {
        held_ = how_.holdReading && how_.holdReading();
        if ((queued_ <= how_.queueBound && !held_) || state_ == State::ended) break;
        pausedStat_ = true;
        ++pausesStat_;
        resume_.expires_at(Clock::time_point::max());
        co_await resume_.async_wait(kTuple);
        pausedStat_ = false;
        resumedAt_ = Clock::now();
      }
      held_ = false;
      if (state_ == State::ended) co_return;
      Error why;
      auto msg = co_await readText(why);
      if (!msg) co_return;  // endConnection has told onEnd
      if (how_.onMessage) how_.onMessage(std::move(*msg), ws_.next_layer().wholeMessageWaiting());
    }
  }

  // The end by the peer's close frame, with its code and reason.
  Error closedBy() {
    const auto& cr = ws_.reason();
    const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
    std::string reason(cr.reason.data(), cr.reason.size());
    std::string text = fmt::format("the peer closed the connection with {}", code);
    if (!reason.empty()) text.append(" ").append(quote(reason));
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
      guard_.async_wait([self = shared_from_this()](error_code ec) {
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
    for (auto& p : taken_) {  // dropped, with their bookings, once the connection is ending
      if (state_ == State::open || state_ == State::peerClosed) push(Outgoing{std::move(p.text), nullptr, std::move(p.room)});
    }
    taken_.clear();
  }

  void push(Outgoing o) {
    assert(state_ != State::dialing && state_ != State::ended);
    ++pushes_;
    queued_ += o.text.size();
    queue_.push_back(std::move(o));
    queuedStat_ = queued_;
    if (queued_ > peakStat_.load(std::memory_order_relaxed)) peakStat_ = queued_;
    if (writerIdle_) wake_.cancel();
  }

  // Writes the queue back to back until the connection ends.
  asio::awaitable<void> writer() {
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
      writeLimit_ = o.close ? std::chrono::nanoseconds(kCloseLimit) : how_.writeLimit;
      writeDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(writeLimit_);
      writeIsClose_ = o.close != nullptr;
      armWatchdog();
      Error err;
      if (o.close) {
        websocket::close_reason cr;
        cr.code = static_cast<std::uint16_t>(o.close->code);
        cr.reason.assign(o.close->reason.data(), o.close->reason.size());
        auto [ec] = co_await ws_.async_close(cr, kTuple);
        // With a read waiting, the read takes the peer's answer and this one only learns that the
        // stream has closed; the handshake is complete all the same.
        if (ec && !(peerClose_ && ec == asio::error::operation_aborted)) {
          err = state_ == State::ended ? Error(endWhy_) : errorf("close: {}", net::errorText(ec));
        }
      } else {
        ws_.text(true);
        // Gathered with the next message when one follows at once, to be written together.
        ws_.next_layer().hold(queue_.size() > 1 && !queue_[1].close);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(o.text), kTuple);
        if (ec) err = state_ == State::ended ? Error(endWhy_) : errorf("write: {}", net::errorText(ec));
      }
      inFlight_ = false;
      Outgoing done = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= done.text.size();
      queuedStat_ = queued_;
      ++writes_;
      if (done.close) {
        endConnection(err ? err.text() : std::string("the connection was closed"));
        done.close->out->set(std::move(err));
        co_return;
      }
      if (err) {
        endConnection(err);  // a failed write leaves the stream unusable
        co_return;
      }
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
    writeTimer_.async_wait([self = shared_from_this()](error_code) {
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
    if (pingDone_) std::exchange(pingDone_, nullptr)(Error("a later ping took this one's place"));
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
    ws_.async_ping(payload, [self = shared_from_this()](error_code ec) {
      self->pingFrameOut_ = false;
      if (ec) {
        Error err = self->state_ == State::ended ? Error(self->endWhy_) : errorf("ping: {}", net::errorText(ec));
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
      const auto wait = std::chrono::duration_cast<Clock::duration>(how_.pingWait);
      auto deadline = Clock::now() + wait;
      auto seenWrites = writes_;
      auto seenPushes = pushes_;
      while (!answer) {
        pongTimer_.expires_at(deadline);
        co_await pongTimer_.async_wait(kTuple);
        if (answer) break;
        if (state_ != State::ended) {
          // A reader held back can't see the pong, which doesn't count against the peer while
          // the server moves on: held back by unwritten answers, a writer that moves on shows the
          // peer reads; held back by the peer's own requests still waiting to run, statements
          // that finish show they are going down. A whole wait with neither, and the peer is
          // taken for gone: the end of the connection interrupts what its session runs.
          const bool moving = writes_ != seenWrites || (held_ && pushes_ != seenPushes);
          seenWrites = writes_;
          seenPushes = pushes_;
          const auto now = Clock::now();
          if (pausedStat_ && moving) {
            deadline = now + wait;
            continue;
          }
          // Reading again since: the peer gets a whole wait from then to answer.
          if (!pausedStat_ && resumedAt_ + wait > now) {
            deadline = resumedAt_ + wait;
            continue;
          }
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
      if (queue_.back().close) queue_.back().close->out->set(Error(why));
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
    transport_->close();
    guard_.cancel();
    wake_.cancel();
    resume_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    tickTimer_.cancel();
    failQueued(endWhy_);
    if (pingDone_) std::exchange(pingDone_, nullptr)(Error(endWhy_));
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
  std::unique_ptr<net::Transport> transport_;  // under ws_, which refers to it
  asio::steady_timer guard_;        // the peer's teardown after its close frame
  asio::steady_timer wake_;         // the idle writer waits on it
  asio::steady_timer resume_;       // the reader held back by the queue waits on it
  asio::steady_timer writeTimer_;   // the watchdog of the write in flight
  asio::steady_timer pingTimer_, pongTimer_, tickTimer_;
  Stream ws_;
  beast::flat_buffer rbuf_;

  State state_ = State::dialing;
  std::atomic<bool> over_{false};  // closing or ended, for post() on other threads
  Error endErr_;
  std::string endWhy_;
  bool peerClose_ = false;  // the peer's close frame has come

  WsDriven how_;
  bool driven_ = false;  // start() was called

  std::mutex inboxMu_;
  std::vector<Posted> inbox_;  // posted from other threads, not yet on the strand
  std::vector<Posted> taken_;  // the strand's side of the swap, kept for its capacity
  std::deque<Outgoing> queue_;  // the front is in flight while inFlight_
  std::size_t queued_ = 0;      // bytes of the messages in queue_
  bool held_ = false;  // the reader waits for holdReading to turn false
  Clock::time_point resumedAt_;  // when the reader last went on after a pause
  std::uint64_t pushes_ = 0;     // messages queued for writing, ever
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

// One dial under way, on a strand of its own: the dial's end, its time limit or the stop, whichever
// comes first, completes it, and the others then find nothing to do. A name lookup can't be called
// back, so a dial given up on may run on for a while; its late result is dropped.
struct WsConn::Dialing : std::enable_shared_from_this<Dialing> {
  Dialing(asio::io_context& ctx, std::shared_ptr<Impl> conn, StopSignal& stopSignal, Dialed whenDone)
      : strand(asio::make_strand(ctx)), timer(strand), impl(std::move(conn)), stop(stopSignal),
        done(std::move(whenDone)) {}

  void begin(net::Endpoint ep, Headers headers, std::size_t readLimit, std::chrono::nanoseconds limit) {
    // On the strand, so that nothing can complete the dial before all three are armed.
    asio::post(strand, [self = shared_from_this(), ep = std::move(ep), headers = std::move(headers), readLimit,
                        limit]() mutable {
      self->timer.expires_after(limit);
      self->timer.async_wait([self, limit](error_code ec) {
        if (!ec) {
          self->finish(Error::of(net::dialFault::timeout, fmt::format("the dial timed out after {}", formatDuration(limit))));
        }
      });
      self->sub = self->stop.subscribe([self] {
        asio::post(self->strand, [self] { self->finish(Error("the dial was cancelled")); });
      });
      self->impl->startDial(std::move(ep), std::move(headers), readLimit, [self](Error err) {
        asio::post(self->strand, [self, err = std::move(err)]() mutable { self->finish(std::move(err)); });
      });
    });
  }

  void finish(Error err) {
    if (!done) return;
    timer.cancel();
    stop.unsubscribe(sub);  // a stop firing elsewhere only posts, so this waits briefly at most
    auto d = std::move(done);
    done = nullptr;
    if (err) {
      impl->end(err.text());  // a dial given up on winds down on its own
      impl.reset();
      return d(std::move(err));
    }
    d(std::shared_ptr<WsConn>(new WsConn(std::move(impl))));
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::shared_ptr<Impl> impl;
  StopSignal& stop;
  StopSignal::Id sub = 0;
  Dialed done;  // none once completed
};

void WsConn::dialAsync(net::IoRuntime& io, const std::string& url, const Headers& headers,
                       std::chrono::nanoseconds limit, std::size_t readLimit, StopSignal& stop, Dialed done) {
  auto failed = [&](Error err) {
    asio::post(io.context(), [done = std::move(done), err = std::move(err)]() mutable { done(std::move(err)); });
  };
  if (Error e = net::checkHeaders(headers)) return failed(std::move(e));
  auto ep = net::parseEndpoint(url, "ws", "wss");
  if (!ep) return failed(ep.error());
  auto strand = asio::make_strand(io.context());
  auto transport = ep->tls ? net::tlsTransport(strand) : net::plainTransport(strand);
  if (!transport) return failed(transport.error());
  auto d = std::make_shared<Dialing>(io.context(), std::make_shared<Impl>(strand, std::move(*transport)), stop,
                                     std::move(done));
  d->begin(std::move(*ep), headers, readLimit, limit);
}

WsConn::~WsConn() { impl_->end("the connection was closed"); }

void WsConn::start(WsDriven how) { impl_->start(std::move(how)); }

Error WsConn::post(std::string text, Budget::Hold room) { return impl_->post(std::move(text), std::move(room)); }

void WsConn::resumeReading() { impl_->resumeReading(); }

WsQueueStats WsConn::queueStats() const { return impl_->queueStats(); }

void WsConn::ping(std::function<void(Error)> done) { impl_->ping(std::move(done)); }

Error WsConn::close(int code, std::string_view reason) {
  if (!sendableCloseCode(code)) return errorf("{} isn't a close code that can be sent", code);
  auto out = std::make_shared<net::Outcome<Error>>();
  impl_->startClose(code, cutReason(reason), out);
  auto [err, timedOut] =
      out->waitOr(kCloseLimit, errorf("the close handshake took longer than {}", formatDuration(kCloseLimit)));
  if (timedOut) impl_->end(err.text());
  return err;
}

void WsConn::closeNow() { impl_->end("the connection was closed"); }

}  // namespace velnor::relay

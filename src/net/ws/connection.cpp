#include "net/ws/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cassert>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "net/blocking.h"
#include "net/endpoint.h"
#include "net/errtext.h"
#include "net/fault.h"
#include "net/io.h"
#include "net/transport.h"
#include "net/ws/frame_reader.h"
#include "net/ws/protocol.h"
#include "net/ws/read_buffer.h"
#include "net/ws/send_queue.h"
#include "net/ws_codec.h"

namespace velnor::net::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

using ErrorOutcome = std::shared_ptr<net::Outcome<Error>>;

// Our close frame, behind the messages queued before it, has this long to go out...
constexpr auto kCloseSendLimit = 5s;
// ...and then the peer this long to answer it and hang up (as long to hang up once we have
// answered its own close frame).
constexpr auto kTeardownLimit = 5s;
// The close handshake as a whole, which close() waits for.
constexpr auto kCloseLimit = kCloseSendLimit + kTeardownLimit;
// Close reasons must fit a control frame.
constexpr std::size_t kMaxReason = 123;
// The head of the handshake's answer may take this much.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string cutReason(std::string_view reason) {
  if (reason.size() <= kMaxReason) return std::string(reason);
  std::size_t n = kMaxReason;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;  // keep whole characters
  return std::string(reason.substr(0, n));
}

void secureRandom(unsigned char* out, std::size_t n) {
  // A client's masking keys and handshake key must be unpredictable (RFC 6455 sections 4.1, 5.3).
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the secure random source failed");
}

// The Sec-WebSocket-Key of a handshake: 16 random bytes in base64.
std::string handshakeKey() {
  char raw[16];
  secureRandom(reinterpret_cast<unsigned char*>(raw), sizeof raw);
  std::string key;
  appendBase64(key, std::string_view(raw, sizeof raw));
  return key;
}

}  // namespace

// The connection as its strand runs it: the thin driver of the frame reader, the protocol and the
// outgoing queue, which hold the connection's rules and state. Its public methods only post to the
// strand (post() and queueStats() also answer at once from what it publishes); the work lives
// there. It frames its messages itself over the transport: a read takes whatever has come, every
// whole message in it is handed on where it lies, and the writer sends what is queued in one write.
class Connection::Impl : public std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;
  using Do = Protocol::Do;
  using Strand = asio::strand<asio::io_context::executor_type>;

  // A timer's completion handler: `fn` runs unless the wait was cancelled; a throw goes to thrown().
  template <class Fn>
  auto onTimer(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](error_code ec) mutable {
      if (ec) return;
      try {
        fn(*self);
      } catch (...) {
        self->thrown(std::current_exception());
      }
    };
  }

 public:
  // `transport` runs on `strand`.
  Impl(Strand strand, std::unique_ptr<Transport> transport)
      : strand_(std::move(strand)), transport_(std::move(transport)), stream_(*transport_), timers_(strand_) {}

  // `done` runs once on the strand when the dial has ended; end() cuts it short.
  void startDial(Endpoint ep, Headers headers, std::size_t readLimit, std::function<void(Error)> done) {
    auto self = shared_from_this();
    asio::co_spawn(strand_, dialSteps(std::move(ep), std::move(headers), readLimit),
                   asio::bind_executor(strand_, [self, done = std::move(done)](std::exception_ptr ex, Error err) {
                     if (ex) err = errorf("the dial failed: {}", exceptionText(ex));
                     if (!err && self->ended()) err = self->endError();
                     if (err) {
                       self->endConnection(err.text());
                     } else {
                       self->proto_.opened();
                       self->spawn(self->writer());
                     }
                     done(std::move(err));
                   }));
  }

  void start(Driven how) {
    onStrand([how = std::move(how)](Impl& c) mutable {
      c.how_ = std::move(how);
      if (c.ended()) {
        c.notifyEnd();
        return;
      }
      c.startReader();
      if (c.how_.pingEvery.count() > 0) c.spawn(c.pinger());
      if (c.how_.tickEvery.count() > 0 && c.how_.onTick) c.spawn(c.ticker());
    });
  }

  Error post(std::string text, Budget::Hold room) {
    if (shown_.over.load(std::memory_order_relaxed)) return Error("the connection has ended");
    if (strand_.running_in_this_thread()) {  // from onMessage: queued before the next read looks
      // Answers posted from other threads before this one go first: a worker's last answer on a
      // logical connection may still be in the inbox when the reader answers that connection's
      // next request itself.
      takeInbox();
      if (proto_.takesMessages()) push(std::move(text), std::move(room));
      return {};
    }
    // Answers from the workers meet in the inbox; only the first of a batch costs a trip to the
    // strand, so busy workers don't queue up on the strand's and the scheduler's locks.
    if (inbox_.put(std::move(text), std::move(room))) onStrand([](Impl& c) { c.takeInbox(); });
    return {};
  }

  void resumeReading() {
    onStrand([](Impl& c) { c.timers_.reader.wake(); });
  }

  QueueStats queueStats() const {
    QueueStats s;
    s.queuedBytes = shown_.queued.load();
    s.peakBytes = shown_.peak.load();
    s.pauses = shown_.pauses.load();
    s.readerPaused = shown_.paused.load();
    return s;
  }

  void ping(std::function<void(Error)> done) {
    onStrand([done = std::move(done)](Impl& c) mutable { c.sendPing(std::move(done)); });
  }

  void startClose(int code, std::string reason, ErrorOutcome out) {
    onStrand([code, reason = std::move(reason), out = std::move(out)](Impl& c) mutable {
      if (c.ended()) return (void)out->set(c.endError());
      if (std::string no = c.proto_.refusal(); !no.empty()) return (void)out->set(Error(std::move(no)));
      const auto step = c.proto_.closeAsked(code, std::move(reason));
      c.queueClose(step.code, step.reason, std::move(out));
    });
  }

  void goAway(std::chrono::nanoseconds limit) {
    onStrand([limit](Impl& c) {
      if (c.ended()) return;
      if (const auto step = c.proto_.closeAsked(1001, "going away"); step.what == Do::queueClose) {
        c.queueClose(step.code, step.reason, nullptr);
      }
      c.timers_.stop.expires_after(limit);
      c.timers_.stop.async_wait(c.onTimer([](Impl& self) { self.endConnection("the connection was closed"); }));
    });
  }

  void end(std::string why) {
    onStrand([why = std::move(why)](Impl& c) mutable { c.endConnection(std::move(why)); });
  }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  // A coroutine waits on it until something else wakes it; waking costs nothing while none waits.
  class Waker {
   public:
    explicit Waker(const Strand& s) : timer_(s) {}
    asio::awaitable<void> wait() {
      waiting_ = true;
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(kTuple);
      waiting_ = false;
    }
    void wake() {
      if (waiting_) timer_.cancel();
    }

   private:
    asio::steady_timer timer_;
    bool waiting_ = false;
  };

  // Every timer of the connection and the flags that say which are armed; all of them are
  // cancelled together at its end.
  struct Timers {
    explicit Timers(const Strand& s)
        : writer(s), reader(s), replied(s), teardown(s), watchdog(s), stop(s), ping(s), pong(s), tick(s) {}
    void cancel() {
      writer.wake();
      reader.wake();
      replied.wake();
      for (asio::steady_timer* t : {&teardown, &watchdog, &stop, &ping, &pong, &tick}) t->cancel();
    }
    Waker writer;                 // the idle writer waits on it
    Waker reader;                 // the reader held back waits on it
    Waker replied;                // the reader waits on it for our answer to the peer's close
    asio::steady_timer teardown;  // the peer's teardown after the close frames
    asio::steady_timer watchdog;  // the write in flight
    asio::steady_timer stop;      // the end of goAway()'s handshake
    asio::steady_timer ping, pong, tick;
    bool teardownArmed = false;   // once: the first limit set holds
    bool watching = false;        // the watchdog's wait is pending
  };

  // What other threads may read at once: whether post() still takes messages, and the queue's figures.
  struct Shown {
    std::atomic<bool> over{false};  // closing or ended
    std::atomic<std::size_t> queued{0}, peak{0};
    std::atomic<std::uint64_t> pauses{0};
    std::atomic<bool> paused{false};
  };

  template <class Fn>
  void onStrand(Fn fn) {
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  // Ends the connection for a throw in its own work (the callbacks it runs included), so nothing
  // stops unseen; one that comes once the connection has ended (from onEnd) goes on to the network
  // thread, which logs it (IoRuntime).
  void thrown(std::exception_ptr ex) {
    if (ended()) std::rethrow_exception(ex);
    endConnection(errorf("the connection failed: {}", exceptionText(ex)));
  }

  // Runs one of the connection's coroutines; a throw goes to thrown().
  void spawn(asio::awaitable<void> work) {
    asio::co_spawn(strand_, std::move(work), asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr ex) {
                     if (ex) self->thrown(ex);
                   }));
  }

  bool ended() const { return proto_.isEnded(); }
  // Why the connection ended, as text only, for the operations it cut short.
  Error endError() const { return Error(endErr_.text()); }

  asio::awaitable<Error> dialSteps(Endpoint ep, Headers headers, std::size_t readLimit) {
    auto stopped = [this] { return ended() ? endError() : Error(); };
    Error dialed = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
        [this, &ep, stopped](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          transport_->dial(ep, stopped, [h](Error e) { std::move(*h)(std::move(e)); });
        },
        asio::use_awaitable);
    if (dialed) co_return dialed;
    frames_ = FrameReader(readLimit);
    auto failed = [&ep](std::string_view why) { return errorf("websocket handshake with {}: {}", ep.hostHeader, why); };

    // The client's handshake (RFC 6455 section 4.1), offering no extension and no subprotocol.
    const std::string key = handshakeKey();
    std::string ask = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n",
        ep.target, ep.hostHeader, key);
    for (const auto& [name, value] : headers) ask.append(name).append(": ").append(value).append("\r\n");
    ask.append("\r\n");
    auto [wec, written] = co_await asio::async_write(stream_, asio::buffer(ask), kTuple);
    if (Error e = stopped()) co_return e;
    if (wec) co_return failed(errorText(wec));

    // The answer's head; what follows it in the same reads is the first frames.
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    while (!parser.is_header_done()) {
      if (in_.unreadSize() > 0) {
        error_code pec;
        in_.take(parser.put(asio::buffer(in_.unread(), in_.unreadSize()), pec));
        if (pec && pec != http::error::need_more) co_return failed(errorText(pec));
        if (parser.is_header_done()) break;
      }
      const std::span<char> room = in_.room();
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      if (Error e = stopped()) co_return e;
      if (rec) co_return failed(errorText(rec));
      in_.filled(n);
    }
    const auto& answer = parser.get();
    const int status = static_cast<int>(answer.result_int());
    if (status != 101) {
      co_return Error::of(HandshakeStatus{status}, fmt::format("the handshake was answered with HTTP {}", status));
    }
    if (!beast::iequals(answer[http::field::upgrade], "websocket")) co_return failed("the answer doesn't upgrade to WebSocket");
    if (!http::token_list(answer[http::field::connection]).exists("upgrade")) {
      co_return failed("the answer's Connection header doesn't say upgrade");
    }
    if (answer[http::field::sec_websocket_accept] != acceptKey(key)) {
      co_return failed("the answer's Sec-WebSocket-Accept doesn't match the key");
    }
    if (answer.count(http::field::sec_websocket_extensions) > 0 || answer.count(http::field::sec_websocket_protocol) > 0) {
      co_return failed("the answer takes up an extension or a subprotocol that wasn't offered");
    }
    co_return Error();
  }

  // ---- reading ----------------------------------------------------------------------------------

  // Reads more: at least `need` bytes from the first unread one must fit, and the usual room
  // besides. False when the connection has ended (`why` says how).
  asio::awaitable<bool> readMore(std::size_t need, Error& why) {
    readerWaits();
    const std::span<char> room = in_.room(need);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    if (ec || ended()) {
      why = ended() ? endError() : errorf("read: {}", errorText(ec));
      co_return false;
    }
    in_.filled(n);
    co_return true;
  }

  // A peer that broke the protocol: our close frame with `code` goes out, and the connection ends.
  // The answers queued before the fault go out first: one that tells of a commit must not be lost.
  std::nullopt_t failRead(int code, std::string why, Error& out) {
    out = Error(why);
    const auto step = proto_.fault(code, std::move(why));
    if (step.what == Do::endNow) endConnection(out);  // a close frame is out already
    if (step.what == Do::queueClose) queueClose(step.code, {}, nullptr);
    return std::nullopt;
  }

  // The next text message, dropping binary ones and answering control frames on the way; none
  // when the connection has ended or is ending (`why` says how, with a Closed when the peer's
  // close frame ended it). The message lies in the read buffer (or, joined from fragments, in the
  // frame reader) until the next read.
  asio::awaitable<std::optional<std::string_view>> readText(Error& why) {
    using Kind = Event::Kind;
    for (;;) {
      const Event e = frames_.read(in_.unread(), in_.unreadSize());
      if (e.kind == Kind::fault) co_return failRead(e.code, "read: " + std::string(e.payload), why);
      in_.take(e.used);
      switch (e.kind) {
        case Kind::more:
          if (!co_await readMore(e.need, why)) {
            endConnection(why);
            co_return std::nullopt;
          }
          break;
        case Kind::text:
          if (proto_.deliversMessages()) co_return e.payload;
          break;
        case Kind::binary:  // not ours: dropped
          break;
        case Kind::ping:  // answered until the peer's close frame, ours sent or not (RFC 6455 section 5.5.1)
          if (proto_.answersPings()) queueControl(ws::pong, e.payload);
          if (sendq_.unwritten() > how_.queueBound) {  // a peer that pings without reading
            co_await whileHeld();
            if (ended()) {
              why = endError();
              co_return std::nullopt;
            }
          }
          break;
        case Kind::pong:
          if (pingDone_ && proto_.pongAnswers(e.payload)) std::exchange(pingDone_, nullptr)(Error());
          break;
        case Kind::close:
          co_return co_await finishPeerClose(proto_.peerClose(e.code, std::string(e.payload)), why);
        case Kind::fault:
          break;
      }
    }
  }

  void readerWaits() {
    if (how_.onReaderWaits) how_.onReaderWaits();
  }

  // The peer's close frame has come: unless it answers ours, it is answered (with its status, or
  // by ours when that was on its way already); then the peer has kTeardownLimit to finish the
  // connection before it is dropped.
  asio::awaitable<std::optional<std::string_view>> finishPeerClose(Protocol::Step step, Error& why) {
    shown_.over = true;  // nothing posted now could go out
    // Our answer goes out after the message in flight, however long that takes within its own
    // limit (RFC 6455 section 5.5.1); the peer's time to hang up runs from then.
    if (step.what == Do::replyClose) {
      queueControl(ws::close, step.code == 1005 ? std::string() : closePayload(step.code));
    }
    while (proto_.phase() == Protocol::Phase::closeReceived) co_await timers_.replied.wait();
    co_await drainAndShut(closedBy());  // however the peer hangs up, its close frame is why it ended
    why = closedBy();
    endConnection(why);
    co_return std::nullopt;
  }

  // Ends the connection with `why` unless it ends within kTeardownLimit from the first call.
  void armTeardown(Error why) {
    if (std::exchange(timers_.teardownArmed, true)) return;
    timers_.teardown.expires_after(kTeardownLimit);
    timers_.teardown.async_wait(onTimer([why = std::move(why)](Impl& c) { c.endConnection(why); }));
  }

  // The end once the close frames have passed: what the peer still sends is read and dropped until
  // its end of stream (a socket closed with bytes unread is reset, and the peer may lose our close
  // frame with it), then over TLS our close_notify and TCP's shutdown. Bounded by the teardown
  // timer, which ends the connection with `late` when it runs out.
  asio::awaitable<void> drainAndShut(Error late) {
    if (ended()) co_return;
    armTeardown(std::move(late));
    for (;;) {
      in_.clear();
      const std::span<char> room = in_.room();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      if (ec || ended()) break;
    }
    if (ended() || sendq_.writing()) co_return;  // a pong still going out: no TLS close under it
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this](auto handler) { transport_->shutdown(IoHandler::errorOnly(std::move(handler))); }, kTuple);
    (void)ec;  // how the peer hung up changes nothing: the connection ends now
  }

  void startReader() {
    if (std::exchange(readerRunning_, true)) return;
    spawn(reader());
  }

  // Waits while the bytes waiting to go out (the messages and the control frames: a peer's
  // pings, answered, count as much as its requests) pass the bound or the receiver holds the
  // reader back.
  asio::awaitable<void> whileHeld() {
    for (;;) {
      const bool closing = proto_.closeFrameGoing();  // the answer to it must be read
      const bool held = !closing && how_.holdReading && how_.holdReading();
      if ((sendq_.unwritten() <= how_.queueBound && !held) || closing || ended()) co_return;
      proto_.readerHeld();
      shown_.paused = true;
      ++shown_.pauses;
      readerWaits();
      if (ended()) co_return;
      co_await timers_.reader.wait();
      shown_.paused = false;
      proto_.readerResumed(Clock::now());
    }
  }

  // The reader: one read pending at all times, except while the answers waiting to go out pass
  // the bound or the receiver of the messages holds it back (never once our close frame is out:
  // the answer to it must be read).
  asio::awaitable<void> reader() {
    for (;;) {
      co_await whileHeld();
      if (ended()) co_return;
      Error why;
      auto msg = co_await readText(why);
      if (!msg) co_return;  // ended or ending: onEnd is told at the end
      if (how_.onMessage) how_.onMessage(*msg);
      frames_.release();  // a joined message's memory goes with it
    }
  }

  // The end by the peer's close frame, with its code and reason.
  Error closedBy() const {
    const Closed& peer = *proto_.peer();
    std::string text = fmt::format("the peer closed the connection with {}", peer.code);
    if (!peer.reason.empty()) text.append(" ").append(quote(peer.reason));
    return Error::of(peer, std::move(text));
  }

  // ---- writing ----------------------------------------------------------------------------------

  // A control frame goes out ahead of the messages queued, after the write under way.
  void queueControl(unsigned char opcode, std::string_view payload) {
    sendq_.control(opcode, payload);
    noteQueued();
    timers_.writer.wake();
  }

  void noteQueued() {
    const std::size_t n = sendq_.unwritten();
    shown_.queued = n;
    if (n > shown_.peak.load(std::memory_order_relaxed)) shown_.peak = n;
  }

  // Our close frame with `code` and `reason`, behind the messages queued: from here nothing more
  // is queued, and all of it has kCloseSendLimit to go out. `out`, if any, learns how it ended.
  void queueClose(int code, std::string reason, ErrorOutcome out) {
    shown_.over = true;
    // What post() took from other threads before now goes first, though its trip to the strand
    // hasn't come yet (a fault is found inside a read's handler, ahead of it).
    inbox_.take([this](Inbox::Posted& p) { push(std::move(p.text), std::move(p.room)); });
    deadline_.closeQueued(Clock::now());
    closer_ = std::move(out);
    sendq_.close(code, reason);
    timers_.writer.wake();
    if (sendq_.writing()) armWatchdog();  // the write under way now has the close's limit too
  }

  void takeInbox() {
    inbox_.take([this](Inbox::Posted& p) {  // dropped, with their bookings, once the connection is ending
      if (proto_.takesMessages()) push(std::move(p.text), std::move(p.room));
    });
  }

  void push(std::string text, Budget::Hold room) {
    assert(!ended() && proto_.phase() != Protocol::Phase::dialing);
    sendq_.message(std::move(text), std::move(room));
    noteQueued();
    timers_.writer.wake();
  }

  // Writes the queue back to back until the connection ends.
  asio::awaitable<void> writer() {
    for (;;) {
      while (!sendq_.hasMessages() && !sendq_.hasControls() && !ended()) co_await timers_.writer.wait();
      if (ended()) co_return;  // endConnection failed what was queued
      if (!sendq_.hasControls() && !proto_.writesMessages()) {
        // Nothing may follow a close frame: what is queued waits for the end, which fails it.
        co_await timers_.writer.wait();
        continue;
      }
      // The control frames waiting all go with this write: the last ping, if it hasn't gone yet.
      const std::uint64_t ping = sendq_.hasControls() ? proto_.lastPing() : 0;
      const SendQueue::Write w = sendq_.next(proto_.writesMessages());
      if (w.close) proto_.closeWriting();
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(w.piece[0]), asio::buffer(w.piece[1])};
      deadline_.started(Clock::now(), how_.writeLimit);
      armWatchdog();
      auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), w.pieces), kTuple);
      Error err;
      if (ec || ended()) err = ended() ? endError() : errorf("write: {}", errorText(ec));
      sendq_.written();
      if (!err && ping != 0) proto_.pingWritten(ping, Clock::now());
      if (w.close) deadline_.closeWritten();
      shown_.queued = sendq_.unwritten();
      if (err) {
        endConnection(err);  // a failed write leaves the connection unusable
        co_return;
      }
      const Do next = w.close ? proto_.closeWritten().what : Do::nothing;
      if (next == Do::drain) {
        // Our close frame over the peer's fault is out: the peer may finish the connection, for a
        // while, but what it still sends is not read.
        const Error fault(*proto_.fault());
        co_await drainAndShut(fault);
        endConnection(fault);
        co_return;
      }
      if (w.reply) proto_.replyWritten();
      if (w.reply || w.close) timers_.replied.wake();  // our answer to the peer's close (ours may be it) is out
      if (next == Do::awaitAnswer) {
        // The reader takes the answer and ends the connection (the handshake is complete if the
        // peer's close frame came first); the writer stays for the pongs until then.
        armTeardown(errorf("the peer didn't answer the close frame within {}", formatDuration(kTeardownLimit)));
        startReader();
        timers_.reader.wake();
        continue;
      }
      if (sendq_.unwritten() <= how_.queueBound) timers_.reader.wake();
    }
  }

  // One timer watches the write in flight; it wakes at the deadline it last saw and looks again,
  // so a write costs no timer operation of its own.
  void armWatchdog() {
    if (timers_.watching) {
      // A shorter limit than the one watched (the close after a long message): wake to re-arm.
      if (timers_.watchdog.expiry() > deadline_.due()) timers_.watchdog.cancel();
      return;
    }
    timers_.watching = true;
    timers_.watchdog.expires_at(deadline_.due());
    timers_.watchdog.async_wait([self = shared_from_this()](error_code) {
      self->timers_.watching = false;
      if (self->ended() || !self->sendq_.writing()) return;
      if (Clock::now() >= self->deadline_.due()) {
        self->endConnection(self->deadline_.lateWhy());
      } else {
        self->armWatchdog();
      }
    });
  }

  // ---- pings and ticks --------------------------------------------------------------------------

  void sendPing(std::function<void(Error)> done) {
    if (ended()) return done(endError());
    if (!proto_.mayPing()) return done(Error("the connection is closing"));
    if (pingDone_) std::exchange(pingDone_, nullptr)(Error("a later ping took this one's place"));
    pingDone_ = std::move(done);
    queueControl(ws::ping, proto_.pingSent());
  }

  // Pings every pingEvery; a ping that waited longer than that is followed at once by the next.
  asio::awaitable<void> pinger() {
    const auto every = std::chrono::duration_cast<Clock::duration>(how_.pingEvery);
    auto next = Clock::now() + every;
    for (;;) {
      timers_.ping.expires_at(next);
      co_await timers_.ping.async_wait(kTuple);
      if (!proto_.mayPing()) co_return;
      std::optional<Error> answer;
      sendPing([this, &answer](Error e) {
        answer = std::move(e);
        timers_.pong.cancel();
      });
      auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(how_.pingWait);
      while (!answer) {
        timers_.pong.expires_at(deadline);
        co_await timers_.pong.async_wait(kTuple);
        if (answer) break;
        // A reader held back (by unwritten answers, or by requests still waiting to run) can't
        // see the pong, so the wait doesn't run meanwhile: it starts whole when reading goes on.
        // A peer that vanishes in the meantime is found by the transport (TCP's keepalive, a
        // write that fails or passes its limit).
        if (!ended()) {
          if (const auto later = proto_.pongStillDue(Clock::now(), how_.pingWait)) {
            deadline = *later;
            continue;
          }
        }
        pingDone_ = nullptr;
        answer = ended() ? endError() : errorf("no pong within {}", formatDuration(how_.pingWait));
        if (!ended()) {
          if (how_.onPingLost) how_.onPingLost();
          endConnection(*answer);
        }
      }
      if (*answer || !proto_.mayPing()) co_return;
      next += every;
      if (next < Clock::now()) next = Clock::now();
    }
  }

  asio::awaitable<void> ticker() {
    for (;;) {
      timers_.tick.expires_after(how_.tickEvery);
      co_await timers_.tick.async_wait(kTuple);
      if (ended()) co_return;
      how_.onTick();
    }
  }

  // ---- the end ----------------------------------------------------------------------------------

  void endConnection(std::string why) { endConnection(Error(std::move(why))); }

  // Ends the connection at once: every pending operation completes, with the end's reason as its
  // error unless it already knew better, and what is queued but the write under way is failed.
  void endConnection(Error why) {
    if (ended()) return;
    // Whatever noticed the end first, a close frame that came is why the connection ended.
    if (proto_.peer() && !errorAs<Closed>(why)) why = closedBy();
    proto_.ended();
    shown_.over = true;
    endErr_ = std::move(why);
    transport_->close();
    timers_.cancel();
    sendq_.dropQueued();
    shown_.queued = sendq_.unwritten();
    if (closer_) closer_->set(proto_.closeCompleted() ? Error() : endError());
    if (pingDone_) std::exchange(pingDone_, nullptr)(endError());
    notifyEnd();
  }

  // Tells onEnd, once it is set (start() calls this for a connection that ended before it).
  void notifyEnd() {
    if (!how_.onEnd) return;
    auto onEnd = std::exchange(how_.onEnd, nullptr);
    // The callbacks may hold what holds this connection; let them go now that it is over, before
    // onEnd, whose throw would keep them.
    how_.onMessage = nullptr;
    how_.onReaderWaits = nullptr;
    how_.onPingLost = nullptr;
    how_.onTick = nullptr;
    how_.holdReading = nullptr;
    onEnd(endErr_);
  }

  Strand strand_;
  std::unique_ptr<Transport> transport_;  // under stream_, which refers to it
  TransportStream stream_;
  Timers timers_;
  Protocol proto_;   // the close and ping rules, and the connection's phase
  Error endErr_;     // why it ended, once it has
  ReadBuffer in_;    // the bytes read and not yet taken
  FrameReader frames_{0};
  bool readerRunning_ = false;
  Driven how_;       // from start()
  Inbox inbox_;      // posted from other threads, not yet on the strand
  SendQueue sendq_{secureRandom};  // the messages, control frames and our close frame
  WriteDeadline deadline_{kCloseSendLimit};  // of the write in flight
  ErrorOutcome closer_;  // the close() waiting for the handshake, if one is
  std::function<void(Error)> pingDone_;  // the ping waiting for its pong
  Shown shown_;
};

// One dial under way, on a strand of its own: the dial's end, its time limit or the stop, whichever
// comes first, completes it, and the others then find nothing to do. A name lookup can't be called
// back, so a dial given up on may run on for a while; its late result is dropped.
struct Connection::Dialing : std::enable_shared_from_this<Dialing> {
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
    d(std::shared_ptr<Connection>(new Connection(std::move(impl))));
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::shared_ptr<Impl> impl;
  StopSignal& stop;
  StopSignal::Id sub = 0;
  Dialed done;  // none once completed
};

void Connection::dialAsync(net::IoRuntime& io, const std::string& url, const Headers& headers,
                       std::chrono::nanoseconds limit, std::size_t readLimit, StopSignal& stop, Dialed done,
                       const WrapTransport& wrap) {
  auto failed = [&](Error err) {
    asio::post(io.context(), [done = std::move(done), err = std::move(err)]() mutable { done(std::move(err)); });
  };
  if (Error e = net::checkHeaders(headers)) return failed(std::move(e));
  auto ep = net::parseEndpoint(url, "ws", "wss");
  if (!ep) return failed(ep.error());
  auto strand = asio::make_strand(io.context());
  auto transport = ep->tls ? net::tlsTransport(strand) : net::plainTransport(strand);
  if (!transport) return failed(transport.error());
  if (wrap) *transport = wrap(std::move(*transport));
  auto d = std::make_shared<Dialing>(io.context(), std::make_shared<Impl>(strand, std::move(*transport)), stop,
                                     std::move(done));
  d->begin(std::move(*ep), headers, readLimit, limit);
}

Connection::~Connection() { impl_->end("the connection was closed"); }

void Connection::start(Driven how) { impl_->start(std::move(how)); }

Error Connection::post(std::string text, Budget::Hold room) { return impl_->post(std::move(text), std::move(room)); }

void Connection::resumeReading() { impl_->resumeReading(); }

QueueStats Connection::queueStats() const { return impl_->queueStats(); }

void Connection::ping(std::function<void(Error)> done) { impl_->ping(std::move(done)); }

Error Connection::close(int code, std::string_view reason) {
  if (!sendableCloseCode(code)) return errorf("{} isn't a close code that can be sent", code);
  auto out = std::make_shared<net::Outcome<Error>>();
  impl_->startClose(code, cutReason(reason), out);
  auto [err, timedOut] =
      out->waitOr(kCloseLimit, errorf("the close handshake took longer than {}", formatDuration(kCloseLimit)));
  if (timedOut) impl_->end(err.text());
  return err;
}

void Connection::goAway(std::chrono::nanoseconds limit) { impl_->goAway(limit); }

void Connection::closeNow() { impl_->end("the connection was closed"); }

}  // namespace velnor::net::ws

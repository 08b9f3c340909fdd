#include "relay/websocket.h"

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

#include <atomic>
#include <cassert>
#include <cstring>
#include <span>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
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
#include "net/ws/send_queue.h"
#include "net/ws_codec.h"

namespace velnor::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = net::ws;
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
// What one read asks for at least: a batch of requests comes in one read, not one per message.
constexpr std::size_t kReadRoom = 256 * 1024;
// The read buffer is given back down to kReadRoom once a message that took more has gone.
constexpr std::size_t kKeptReadBuffer = 4 * kReadRoom;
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

// The connection as its strand runs it. Its public methods only post to the strand (post() and
// queueStats() also answer at once from atomics); the work and all of the state live there. It
// frames its messages itself over the transport: a read takes whatever has come, every whole
// message in it is handed on where it lies, and the writer sends what is queued in one write.
class WsConn::Impl : public std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;

  using Do = ws::Protocol::Do;

 public:
  // `transport` runs on `strand`.
  Impl(asio::strand<asio::io_context::executor_type> strand, std::unique_ptr<net::Transport> transport)
      : strand_(std::move(strand)),
        transport_(std::move(transport)),
        stream_(*transport_),
        guard_(strand_),
        wake_(strand_),
        resume_(strand_),
        replied_(strand_),
        writeTimer_(strand_),
        stopTimer_(strand_),
        pingTimer_(strand_),
        pongTimer_(strand_),
        tickTimer_(strand_) {}

  // `done` runs once on the strand when the dial has ended; end() cuts it short.
  void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit, std::function<void(Error)> done) {
    auto self = shared_from_this();
    asio::co_spawn(strand_, dialSteps(std::move(ep), std::move(headers), readLimit),
                   asio::bind_executor(strand_, [self, done = std::move(done)](std::exception_ptr ex, Error err) {
                     if (ex) err = errorf("the dial failed: {}", exceptionText(ex));
                     if (!err && self->ended_) err = Error(self->endWhy_);
                     if (err) {
                       self->endConnection(err.text());
                     } else {
                       self->proto_.opened();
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
      if (c.ended_) {
        c.notifyEnd();
        return;
      }
      c.startReader();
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
      if (proto_.takesMessages()) push(std::move(text), std::move(room));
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
      if (c.ended_) return (void)out->set(Error(c.endWhy_));
      if (std::string no = c.proto_.refusal(); !no.empty()) return (void)out->set(Error(std::move(no)));
      const auto step = c.proto_.closeAsked(code, std::move(reason));
      c.queueClose(step.code, step.reason, std::move(out));
    });
  }

  void goAway(std::chrono::nanoseconds limit) {
    onStrand([limit](Impl& c) {
      if (c.ended_) return;
      if (const auto step = c.proto_.closeAsked(1001, "going away"); step.what == Do::queueClose) {
        c.queueClose(step.code, step.reason, nullptr);
      }
      c.stopTimer_.expires_after(limit);
      c.stopTimer_.async_wait([self = c.shared_from_this()](error_code ec) {
        if (!ec) self->endConnection("the connection was closed");
      });
    });
  }

  void end(std::string why) {
    onStrand([why = std::move(why)](Impl& c) mutable { c.endConnection(std::move(why)); });
  }

 private:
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

  // Waits on a timer that something else cancels to wake the waiter.
  static asio::awaitable<void> waitOn(asio::steady_timer& t) {
    t.expires_at(Clock::time_point::max());
    co_await t.async_wait(kTuple);
  }

  asio::awaitable<Error> dialSteps(net::Endpoint ep, Headers headers, std::size_t readLimit) {
    auto stopped = [this] { return ended_ ? Error(endWhy_) : Error(); };
    Error dialed = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
        [this, &ep, stopped](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          transport_->dial(ep, stopped, [h](Error e) { std::move(*h)(std::move(e)); });
        },
        asio::use_awaitable);
    if (dialed) co_return dialed;
    frames_ = ws::FrameReader(readLimit);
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
    if (wec) co_return failed(net::errorText(wec));

    // The answer's head; what follows it in the same reads is the first frames.
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    in_.resize(kReadRoom);
    while (!parser.is_header_done()) {
      if (inEnd_ > inAt_) {
        error_code pec;
        inAt_ += parser.put(asio::buffer(in_.data() + inAt_, inEnd_ - inAt_), pec);
        if (pec && pec != http::error::need_more) co_return failed(net::errorText(pec));
        if (parser.is_header_done()) break;
      }
      compact();
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), kTuple);
      if (Error e = stopped()) co_return e;
      if (rec) co_return failed(net::errorText(rec));
      inEnd_ += n;
    }
    const auto& answer = parser.get();
    const int status = static_cast<int>(answer.result_int());
    if (status != 101) {
      co_return Error::of(wsHandshakeStatus{status}, fmt::format("the handshake was answered with HTTP {}", status));
    }
    if (!beast::iequals(answer[http::field::upgrade], "websocket")) co_return failed("the answer doesn't upgrade to WebSocket");
    if (!http::token_list(answer[http::field::connection]).exists("upgrade")) {
      co_return failed("the answer's Connection header doesn't say upgrade");
    }
    if (answer[http::field::sec_websocket_accept] != ws::acceptKey(key)) {
      co_return failed("the answer's Sec-WebSocket-Accept doesn't match the key");
    }
    if (answer.count(http::field::sec_websocket_extensions) > 0 || answer.count(http::field::sec_websocket_protocol) > 0) {
      co_return failed("the answer takes up an extension or a subprotocol that wasn't offered");
    }
    co_return Error();
  }

  // ---- reading ----------------------------------------------------------------------------------

  // Moves the unread bytes to the front of the read buffer, and gives back what a large message
  // made it take once they fit the usual room again.
  void compact() {
    if (inAt_ > 0) {
      std::memmove(in_.data(), in_.data() + inAt_, inEnd_ - inAt_);
      inEnd_ -= inAt_;
      inAt_ = 0;
    }
    if (in_.size() > kKeptReadBuffer && inEnd_ < kReadRoom / 2) {
      std::vector<char> smaller(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inEnd_));
      smaller.resize(kReadRoom);
      in_.swap(smaller);
    }
  }

  // Reads more: at least `need` bytes from the first unread one must fit, and kReadRoom besides.
  // False when the connection has ended (`why` says how).
  asio::awaitable<bool> readMore(std::size_t need, Error& why) {
    readerWaits();
    compact();
    const std::size_t want = std::max(need, inEnd_ + kReadRoom);
    if (in_.size() < want) in_.resize(want);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), kTuple);
    if (ec || ended_) {
      why = ended_ ? Error(endWhy_) : errorf("read: {}", net::errorText(ec));
      co_return false;
    }
    inEnd_ += n;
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
  // when the connection has ended or is ending (`why` says how, with a wsClosed when the peer's
  // close frame ended it). The message lies in the read buffer (or, joined from fragments, in the
  // frame reader) until the next read.
  asio::awaitable<std::optional<std::string_view>> readText(Error& why) {
    using Kind = ws::Event::Kind;
    for (;;) {
      const ws::Event e = frames_.read(in_.data() + inAt_, inEnd_ - inAt_);
      if (e.kind == Kind::fault) co_return failRead(e.code, "read: " + std::string(e.payload), why);
      inAt_ += e.used;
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
          if (unwritten() > how_.queueBound) {  // a peer that pings without reading
            co_await whileHeld();
            if (ended_) {
              why = Error(endWhy_);
              co_return std::nullopt;
            }
          }
          break;
        case Kind::pong:
          if (pingDone_ && e.payload == pingPayload_) std::exchange(pingDone_, nullptr)(Error());
          break;
        case Kind::close:
          co_return co_await finishPeerClose(proto_.peerClose(e.code, std::string(e.payload)), why);
        case Kind::fault:
          break;
      }
    }
  }

  void readerWaits() {
    if (driven_ && how_.onReaderWaits) how_.onReaderWaits();
  }

  // The peer's close frame has come: unless it answers ours, it is answered (with its status);
  // then the peer has kTeardownLimit to finish the connection before it is dropped.
  asio::awaitable<std::optional<std::string_view>> finishPeerClose(ws::Protocol::Step step, Error& why) {
    over_ = true;  // nothing posted now could go out
    // Our answer goes out after the message in flight, however long that takes within its own
    // limit (RFC 6455 section 5.5.1); the peer's time to hang up runs from then.
    if (step.what == Do::replyClose) {
      queueControl(ws::close, step.code == 1005 ? std::string() : ws::closePayload(step.code));
      replying_ = true;
      while (replying_ && !ended_) co_await waitOn(replied_);
    }
    co_await drainAndShut(closedBy());  // however the peer hangs up, its close frame is why it ended
    why = closedBy();
    endConnection(why);
    co_return std::nullopt;
  }

  // Ends the connection with `why` unless it ends within kTeardownLimit from the first call.
  void armGuard(Error why) {
    if (std::exchange(guardArmed_, true)) return;
    guard_.expires_after(kTeardownLimit);
    guard_.async_wait([self = shared_from_this(), why = std::move(why)](error_code ec) {
      if (!ec) self->endConnection(why);
    });
  }

  // The end once the close frames have passed: what the peer still sends is read and dropped until
  // its end of stream (a socket closed with bytes unread is reset, and the peer may lose our close
  // frame with it), then over TLS our close_notify and TCP's shutdown. Bounded by the guard, which
  // ends the connection with `late` when it runs out.
  asio::awaitable<void> drainAndShut(Error late) {
    if (ended_) co_return;
    armGuard(std::move(late));
    for (;;) {
      inAt_ = inEnd_ = 0;
      if (in_.size() < kReadRoom) in_.resize(kReadRoom);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_.data(), in_.size()), kTuple);
      if (ec || ended_) break;
    }
    if (ended_ || inFlight_) co_return;  // a pong still going out: no TLS close under it
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this](auto handler) { transport_->shutdown(net::IoHandler::errorOnly(std::move(handler))); }, kTuple);
    (void)ec;  // how the peer hung up changes nothing: the connection ends now
  }

  void startReader() {
    if (readerRunning_) return;
    readerRunning_ = true;
    spawn(reader());
  }

  // What waits to be written: the messages and the control frames (a peer's pings, answered,
  // count as much as its requests).
  std::size_t unwritten() const { return sendq_.unwritten(); }

  // Waits while the bytes waiting to go out pass the bound or the receiver holds the reader back.
  asio::awaitable<void> whileHeld() {
    for (;;) {
      const bool closing = proto_.closeFrameGoing();  // the answer to it must be read
      const bool held = !closing && how_.holdReading && how_.holdReading();
      if ((unwritten() <= how_.queueBound && !held) || closing || ended_) co_return;
      pausedStat_ = true;
      ++pausesStat_;
      readerWaits();
      if (ended_) co_return;
      co_await waitOn(resume_);
      pausedStat_ = false;
      resumedAt_ = Clock::now();
    }
  }

  // The reader: one read pending at all times, except while the answers waiting to go out pass
  // the bound or the receiver of the messages holds it back (never once our close frame is out:
  // the answer to it must be read).
  asio::awaitable<void> reader() {
    for (;;) {
      co_await whileHeld();
      if (ended_) co_return;
      Error why;
      auto msg = co_await readText(why);
      if (!msg) co_return;  // ended or ending: onEnd is told at the end
      if (how_.onMessage) how_.onMessage(*msg);
      frames_.release();  // a joined message's memory goes with it
    }
  }

  // The end by the peer's close frame, with its code and reason.
  Error closedBy() const {
    const ws::Closed& peer = *proto_.peer();
    std::string text = fmt::format("the peer closed the connection with {}", peer.code);
    if (!peer.reason.empty()) text.append(" ").append(quote(peer.reason));
    return Error::of(peer, std::move(text));
  }

  // ---- writing ----------------------------------------------------------------------------------

  // A control frame goes out ahead of the messages queued, after the write under way.
  void queueControl(unsigned char opcode, std::string_view payload) {
    sendq_.control(opcode, payload);
    noteQueued();
    wakeWriter();
  }

  void noteQueued() {
    queuedStat_ = unwritten();
    if (unwritten() > peakStat_.load(std::memory_order_relaxed)) peakStat_ = unwritten();
  }

  // Our close frame with `code` and `reason`, behind the messages queued: from here nothing more
  // is queued, and all of it has kCloseSendLimit to go out. `out`, if any, learns how it ended.
  void queueClose(int code, std::string reason, ErrorOutcome out) {
    over_ = true;
    closeBy_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(kCloseSendLimit));
    closer_ = std::move(out);
    sendq_.close(code, reason);
    wakeWriter();
    if (inFlight_) armWatchdog();  // the write under way now has the close's limit too
  }

  void wakeWriter() {
    if (writerIdle_) wake_.cancel();
  }

  void takeInbox() {
    {
      std::lock_guard lk(inboxMu_);
      std::swap(inbox_, taken_);
    }
    for (auto& p : taken_) {  // dropped, with their bookings, once the connection is ending
      if (proto_.takesMessages()) push(std::move(p.text), std::move(p.room));
    }
    taken_.clear();
  }

  void push(std::string text, Budget::Hold room) {
    assert(!ended_ && proto_.phase() != ws::Protocol::Phase::dialing);
    sendq_.message(std::move(text), std::move(room));
    noteQueued();
    wakeWriter();
  }

  // Writes the queue back to back until the connection ends.
  asio::awaitable<void> writer() {
    for (;;) {
      while (!sendq_.hasMessages() && !sendq_.hasControls() && !ended_) {
        writerIdle_ = true;
        co_await waitOn(wake_);
        writerIdle_ = false;
      }
      if (ended_) co_return;  // endConnection failed what was queued
      if (!sendq_.hasControls() && !proto_.writesMessages()) {
        // Nothing may follow a close frame: what is queued waits for the end, which fails it.
        writerIdle_ = true;
        co_await waitOn(wake_);
        writerIdle_ = false;
        continue;
      }
      const bool replying = replying_;
      const ws::SendQueue::Write w = sendq_.next(proto_.writesMessages());
      const bool closing = w.close;
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(w.piece[0]), asio::buffer(w.piece[1])};
      inFlight_ = true;
      writeLimit_ = how_.writeLimit;
      writeDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(writeLimit_);
      armWatchdog();
      auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), w.pieces), kTuple);
      Error err;
      if (ec || ended_) err = ended_ ? Error(endWhy_) : errorf("write: {}", net::errorText(ec));
      inFlight_ = false;
      sendq_.written();
      if (closing) closeBy_ = Clock::time_point::max();  // the guard watches the rest
      queuedStat_ = unwritten();
      if (err) {
        endConnection(err);  // a failed write leaves the connection unusable
        co_return;
      }
      const Do next = closing ? proto_.closeWritten().what : Do::nothing;
      if (next == Do::drain) {
        // Our close frame over the peer's fault is out: the peer may finish the connection, for a
        // while, but what it still sends is not read.
        const Error fault(*proto_.fault());
        co_await drainAndShut(fault);
        endConnection(fault);
        co_return;
      }
      if (replying) {
        replying_ = false;
        proto_.replyWritten();
        replied_.cancel();
      }
      if (next == Do::awaitAnswer) {
        // The reader takes the answer and ends the connection (the handshake is complete if the
        // peer's close frame came first); the writer stays for the pongs until then.
        inFlight_ = false;
        armGuard(errorf("the peer didn't answer the close frame within {}", formatDuration(kTeardownLimit)));
        startReader();
        resume_.cancel();
        continue;
      }
      if (unwritten() <= how_.queueBound) resume_.cancel();
    }
  }

  // When the write in flight must be done: its own limit, or the close frame's queued behind it.
  Clock::time_point writeDue() const { return std::min(writeDeadline_, closeBy_); }

  // Why the write in flight ended the connection when it passed its limit.
  std::string writeLate() const {
    return closeBy_ <= writeDeadline_
               ? fmt::format("the close handshake took longer than {}", formatDuration(kCloseSendLimit))
               : fmt::format("a write timed out after {}", formatDuration(writeLimit_));
  }

  // One timer watches the write in flight; it wakes at the deadline it last saw and looks again,
  // so a write costs no timer operation of its own.
  void armWatchdog() {
    if (watching_) {
      // A shorter limit than the one watched (the close after a long message): wake to re-arm.
      if (writeTimer_.expiry() > writeDue()) writeTimer_.cancel();
      return;
    }
    watching_ = true;
    writeTimer_.expires_at(writeDue());
    writeTimer_.async_wait([self = shared_from_this()](error_code) {
      self->watching_ = false;
      if (self->ended_ || !self->inFlight_) return;
      if (Clock::now() >= self->writeDue()) {
        self->endConnection(self->writeLate());
      } else {
        self->armWatchdog();
      }
    });
  }

  // ---- pings and ticks --------------------------------------------------------------------------

  void sendPing(std::function<void(Error)> done) {
    if (ended_) return done(Error(endWhy_));
    if (!proto_.mayPing()) return done(Error("the connection is closing"));
    if (pingDone_) std::exchange(pingDone_, nullptr)(Error("a later ping took this one's place"));
    pingDone_ = std::move(done);
    pingPayload_ = "velnor-" + std::to_string(++pings_);
    queueControl(ws::ping, pingPayload_);
  }

  // Pings every pingEvery; a ping that waited longer than that is followed at once by the next.
  asio::awaitable<void> pinger() {
    const auto every = std::chrono::duration_cast<Clock::duration>(how_.pingEvery);
    auto next = Clock::now() + every;
    for (;;) {
      pingTimer_.expires_at(next);
      co_await pingTimer_.async_wait(kTuple);
      if (!proto_.mayPing()) co_return;
      std::optional<Error> answer;
      sendPing([this, &answer](Error e) {
        answer = std::move(e);
        pongTimer_.cancel();
      });
      const auto wait = std::chrono::duration_cast<Clock::duration>(how_.pingWait);
      auto deadline = Clock::now() + wait;
      while (!answer) {
        pongTimer_.expires_at(deadline);
        co_await pongTimer_.async_wait(kTuple);
        if (answer) break;
        if (!ended_) {
          // A reader held back (by unwritten answers, or by requests still waiting to run) can't
          // see the pong, so the wait doesn't run meanwhile: it starts whole when reading goes on.
          // A peer that vanishes in the meantime is found by the transport (TCP's keepalive, a
          // write that fails or passes its limit).
          const auto now = Clock::now();
          if (pausedStat_) {
            deadline = now + wait;
            continue;
          }
          if (resumedAt_ + wait > now) {
            deadline = resumedAt_ + wait;
            continue;
          }
        }
        pingDone_ = nullptr;
        answer = ended_ ? Error(endWhy_) : errorf("no pong within {}", formatDuration(how_.pingWait));
        if (!ended_) {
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
      tickTimer_.expires_after(how_.tickEvery);
      co_await tickTimer_.async_wait(kTuple);
      if (ended_) co_return;
      how_.onTick();
    }
  }

  // ---- the end ----------------------------------------------------------------------------------

  // Fails what is queued but the messages of the write under way, whose bytes it still reads.
  void failQueued() {
    sendq_.dropQueued();
    queuedStat_ = unwritten();
  }

  void endConnection(std::string why) { endConnection(Error(std::move(why))); }

  // Ends the connection at once: every pending operation completes, with the end's reason as its
  // error unless it already knew better.
  void endConnection(Error why) {
    if (ended_) return;
    // Whatever noticed the end first, a close frame that came is why the connection ended.
    if (proto_.peer() && !errorAs<wsClosed>(why)) why = closedBy();
    ended_ = true;
    proto_.ended();
    over_ = true;
    endErr_ = std::move(why);
    endWhy_ = endErr_.text();
    transport_->close();
    guard_.cancel();
    wake_.cancel();
    resume_.cancel();
    replied_.cancel();
    writeTimer_.cancel();
    stopTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    tickTimer_.cancel();
    failQueued();
    if (closer_) closer_->set(proto_.closeCompleted() ? Error() : Error(endWhy_));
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
    how_.onReaderWaits = nullptr;
    how_.onPingLost = nullptr;
    how_.onTick = nullptr;
    how_.holdReading = nullptr;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<net::Transport> transport_;  // under stream_, which refers to it
  net::TransportStream stream_;
  asio::steady_timer guard_;        // the peer's teardown after the close frames
  bool guardArmed_ = false;
  asio::steady_timer wake_;         // the idle writer waits on it
  asio::steady_timer resume_;       // the reader held back by the queue waits on it
  asio::steady_timer replied_;      // the reader waits on it for our answer to the peer's close
  asio::steady_timer writeTimer_;   // the watchdog of the write in flight
  asio::steady_timer stopTimer_;    // the end of goAway()'s handshake
  asio::steady_timer pingTimer_, pongTimer_, tickTimer_;

  ws::Protocol proto_;  // the close and ping rules
  bool ended_ = false;  // the socket is closed; every call fails with endWhy_
  std::atomic<bool> over_{false};  // closing or ended, for post() on other threads
  Error endErr_;
  std::string endWhy_;

  // Reading. The bytes read and not yet taken are in_[inAt_, inEnd_).
  std::vector<char> in_;
  std::size_t inAt_ = 0, inEnd_ = 0;
  ws::FrameReader frames_{0};
  bool readerRunning_ = false;

  WsDriven how_;
  bool driven_ = false;  // start() was called

  // Writing.
  std::mutex inboxMu_;
  std::vector<Posted> inbox_;  // posted from other threads, not yet on the strand
  std::vector<Posted> taken_;  // the strand's side of the swap, kept for its capacity
  ws::SendQueue sendq_{secureRandom};  // the messages, control frames and our close frame
  ErrorOutcome closer_;     // the close() waiting for the handshake, if one is
  bool replying_ = false;   // our answer to the peer's close frame is waiting to go out
  Clock::time_point resumedAt_;  // when the reader last went on after a pause
  bool writerIdle_ = false;
  bool inFlight_ = false;  // a write, or our close handshake, is under way
  Clock::time_point writeDeadline_;
  std::chrono::nanoseconds writeLimit_{0};  // of the write in flight
  Clock::time_point closeBy_ = Clock::time_point::max();  // when our queued close frame must be out
  bool watching_ = false;
  std::atomic<std::size_t> queuedStat_{0}, peakStat_{0};
  std::atomic<std::uint64_t> pausesStat_{0};
  std::atomic<bool> pausedStat_{false};

  std::function<void(Error)> pingDone_;  // the ping waiting for its pong
  std::string pingPayload_;
  std::uint64_t pings_ = 0;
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

void WsConn::goAway(std::chrono::nanoseconds limit) { impl_->goAway(limit); }

void WsConn::closeNow() { impl_->end("the connection was closed"); }

}  // namespace velnor::relay

// Inside the WebSocket transport: the connection as its strand runs it. websocket.cpp (ws://)
// and websocket_tls.cpp (wss://) each compile one kind of it, which keeps either file small enough
// to build in reasonable time and memory. Only those two files include this header.
#pragma once

#include "relay/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <type_traits>

#include "base/text.h"
#include "net/blocking.h"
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

// The connection as its strand sees it. Every method here only posts to the strand; the work and
// all of the state below live there.
class WsConn::Impl {
 public:
  virtual ~Impl() = default;
  virtual void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit, ErrorOutcome out) = 0;
  virtual void abortDial(std::string why) = 0;
  virtual void startRead(ReadOutcome out) = 0;
  virtual void startSend(std::string text, ErrorOutcome out) = 0;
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

inline std::string hostPort(const net::Endpoint& ep) {
  return ep.host.find(':') != std::string::npos ? "[" + ep.host + "]:" + ep.port : ep.host + ":" + ep.port;
}

template <bool Tls>
class Conn final : public WsConn::Impl, public std::enable_shared_from_this<Conn<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Conn(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls)
      : strand_(asio::make_strand(ctx)), tls_(std::move(tls)), resolver_(strand_), guard_(strand_) {
    if constexpr (Tls) {
      ws_.emplace(strand_, *tls_);
    } else {
      ws_.emplace(strand_);
    }
  }

  void startDial(net::Endpoint ep, Headers headers, std::size_t readLimit, ErrorOutcome out) override {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, dialSteps(std::move(ep), std::move(headers), readLimit),
                   asio::bind_executor(strand_, [self, out = std::move(out)](std::exception_ptr ex, Error err) {
                     self->dialing_ = false;
                     if (ex) err = Error("the dial failed unexpectedly");
                     if (err) self->endConnection(err.text());
                     out->set(std::move(err));
                   }));
  }

  void abortDial(std::string why) override {
    onStrand([why = std::move(why)](Conn& c) mutable {
      if (!c.dialing_ || c.aborted_) return;
      c.aborted_ = true;
      c.abortWhy_ = why;
      c.endConnection(std::move(why));
    });
  }

  void startRead(ReadOutcome out) override {
    onStrand([out = std::move(out)](Conn& c) mutable {
      if (c.ended_) return (void)out->set(Error(c.endWhy_));
      if (c.reader_) return (void)out->set(Error("another read is already waiting"));
      c.reader_ = std::move(out);
      c.readNext();
    });
  }

  void startSend(std::string text, ErrorOutcome out) override {
    onStrand([text = std::move(text), out = std::move(out)](Conn& c) mutable {
      if (c.ended_) return (void)out->set(Error(c.endWhy_));
      if (c.closing_) return (void)out->set(Error("the connection is closing"));
      c.queue_.push_back({std::move(text), std::move(out)});
      if (!c.writing_) c.writeNext();
    });
  }

  void startPing(ErrorOutcome out) override {
    onStrand([out = std::move(out)](Conn& c) mutable {
      if (c.ended_) return (void)out->set(Error(c.endWhy_));
      if (c.closing_) return (void)out->set(Error("the connection is closing"));
      c.pingOut_ = std::move(out);
      c.pingPayload_ = "velnor-" + std::to_string(++c.pings_);
      // The frame of a ping that was given up on may still be going out; this one follows it.
      if (c.pingWriting_) {
        c.pingQueued_ = true;
      } else {
        c.writePing();
      }
    });
  }

  void dropPing(ErrorOutcome out) override {
    onStrand([out = std::move(out)](Conn& c) {
      if (c.pingOut_ == out) c.pingOut_.reset();
    });
  }

  void startClose(int code, std::string reason, ErrorOutcome out) override {
    onStrand([code, reason = std::move(reason), out = std::move(out)](Conn& c) mutable {
      if (c.ended_) return (void)out->set(Error(c.endWhy_));
      if (c.closing_) return (void)out->set(Error("the connection is already closing"));
      c.closing_ = true;
      // Messages that haven't started can't follow the close frame.
      c.failQueued("the connection is closing");
      if (c.pingOut_) {
        c.pingOut_->set(Error("the connection is closing"));
        c.pingOut_.reset();
      }
      websocket::close_reason cr;
      cr.code = static_cast<std::uint16_t>(code);
      cr.reason.assign(reason.data(), reason.size());
      c.ws_->async_close(cr, [self = c.shared_from_this(), out = std::move(out)](error_code ec) {
        // With a read waiting, the read takes the peer's answer and this one only learns that the
        // stream has closed; the handshake is complete all the same.
        Error err;
        if (ec && !(self->peerClosed_ && ec == asio::error::operation_aborted)) {
          err = self->ended_ ? Error(self->endWhy_) : errorf("close: {}", ec.message());
        }
        self->endConnection("the connection was closed");
        out->set(std::move(err));
      });
    });
  }

  void end(std::string why) override {
    onStrand([why = std::move(why)](Conn& c) mutable { c.endConnection(std::move(why)); });
  }

 private:
  struct Outgoing {
    std::string text;
    ErrorOutcome out;
  };

  template <class Fn>
  void onStrand(Fn fn) {
    asio::post(strand_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  asio::awaitable<Error> dialSteps(net::Endpoint ep, Headers headers, std::size_t readLimit) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

    auto [lookupErr, found] = co_await resolver_.async_resolve(ep.host, ep.port, tuple);
    if (aborted_) co_return Error(abortWhy_);
    if (lookupErr) co_return errorf("lookup {}: {}", ep.host, lookupErr.message());

    auto [connectErr, peer] = co_await beast::get_lowest_layer(*ws_).async_connect(found, tuple);
    if (aborted_) co_return Error(abortWhy_);
    if (connectErr) co_return errorf("connect {}: {}", hostPort(ep), connectErr.message());

    if constexpr (Tls) {
      SSL* ssl = ws_->next_layer().native_handle();
      if (Error e = net::expectPeer(ssl, ep)) co_return e;
      auto [tlsErr] = co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client, tuple);
      if (aborted_) co_return Error(abortWhy_);
      if (tlsErr) co_return errorf("tls handshake with {}: {}", ep.host, net::tlsFailure(tlsErr, ssl));
    }

    // Our own limits govern every phase, so the stream's timers stay off.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    websocket::permessage_deflate noCompression;
    noCompression.client_enable = false;
    noCompression.server_enable = false;
    ws_->set_option(noCompression);
    ws_->auto_fragment(false);  // one frame per message, so control frames fall between messages
    // A client masks what it sends through this buffer; the default 4 KiB made one system call per
    // 4 KiB of a large answer.
    ws_->write_buffer_bytes(256 * 1024);
    ws_->read_message_max(readLimit);
    ws_->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) { onControl(kind, payload); });

    websocket::response_type answer;
    auto [wsErr] = co_await ws_->async_handshake(answer, ep.hostHeader, ep.target, tuple);
    if (aborted_) co_return Error(abortWhy_);
    if (wsErr == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(answer.result_int());
      co_return Error::of(wsHandshakeStatus{status}, fmt::format("the handshake was answered with HTTP {}", status));
    }
    if (wsErr) co_return errorf("websocket handshake with {}: {}", ep.hostHeader, wsErr.message());
    co_return Error();
  }

  void readNext() {
    ws_->async_read(rbuf_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (!ec && !ws_->got_text()) {  // binary messages are not ours: drop and read on
      rbuf_.consume(rbuf_.size());
      readNext();
      return;
    }
    auto out = std::move(reader_);
    reader_.reset();
    if (!ec) {
      const auto data = rbuf_.cdata();
      std::string text(static_cast<const char*>(data.data()), data.size());
      rbuf_.consume(rbuf_.size());
      out->set(std::move(text));
      return;
    }
    Error err;
    if (ec == websocket::error::closed) {
      const auto& cr = ws_->reason();
      const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
      std::string reason(cr.reason.data(), cr.reason.size());
      std::string text = fmt::format("the peer closed the connection with {}", code);
      if (!reason.empty()) text += " " + quote(reason);
      err = Error::of(wsClosed{code, std::move(reason)}, std::move(text));
    } else {
      err = ended_ ? Error(endWhy_) : errorf("read: {}", ec.message());
    }
    endConnection(err.text());
    out->set(std::move(err));
  }

  void writeNext() {
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_->text(true);
    ws_->async_write(asio::buffer(queue_.front().text),
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    writing_ = false;
    Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    if (ec) {
      Error err = ended_ ? Error(endWhy_) : errorf("write: {}", ec.message());
      endConnection(err.text());  // a failed write leaves the stream unusable
      done.out->set(std::move(err));
      return;
    }
    done.out->set(Error());
    writeNext();
  }

  void writePing() {
    pingWriting_ = true;
    websocket::ping_data payload;
    payload.append(pingPayload_.data(), pingPayload_.size());
    ws_->async_ping(payload, [self = this->shared_from_this()](error_code ec) {
      self->pingWriting_ = false;
      if (ec) {
        Error err = self->ended_ ? Error(self->endWhy_) : errorf("ping: {}", ec.message());
        if (self->pingOut_) {
          self->pingOut_->set(err);
          self->pingOut_.reset();
        }
        self->endConnection(err.text());
        return;
      }
      if (self->pingQueued_) {
        self->pingQueued_ = false;
        if (self->pingOut_ && !self->ended_) self->writePing();
      }
    });
  }

  // Runs inside the pending read, on the strand.
  void onControl(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      if (pingOut_ && std::string_view(payload.data(), payload.size()) == pingPayload_) {
        pingOut_->set(Error());
        pingOut_.reset();
      }
      return;
    }
    if (kind == websocket::frame_type::close) {
      peerClosed_ = true;
      // The stream answers the frame and waits for the peer to hang up; don't let it wait forever.
      guard_.expires_after(kTeardownLimit);
      guard_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->endConnection("the peer didn't finish closing the connection");
      });
    }
  }

  void failQueued(const std::string& why) {
    const std::size_t inFlight = writing_ ? 1 : 0;
    while (queue_.size() > inFlight) {
      queue_.back().out->set(Error(why));
      queue_.pop_back();
    }
  }

  // Ends the connection at once: every pending operation completes, with `why` as its error
  // unless it already knew better.
  void endConnection(std::string why) {
    if (ended_) return;
    ended_ = true;
    endWhy_ = std::move(why);
    resolver_.cancel();
    beast::get_lowest_layer(*ws_).close();
    guard_.cancel();
    failQueued(endWhy_);
    if (pingOut_) {
      pingOut_->set(Error(endWhy_));
      pingOut_.reset();
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // the stream refers to it
  tcp::resolver resolver_;
  asio::steady_timer guard_;
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer rbuf_;

  bool dialing_ = true;
  bool aborted_ = false;
  std::string abortWhy_;
  bool ended_ = false;
  std::string endWhy_;
  bool closing_ = false;
  bool peerClosed_ = false;

  ReadOutcome reader_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;

  ErrorOutcome pingOut_;
  std::string pingPayload_;
  std::uint64_t pings_ = 0;
  bool pingWriting_ = false;
  bool pingQueued_ = false;
};

std::shared_ptr<WsConn::Impl> makePlain(asio::io_context& ctx);
std::shared_ptr<WsConn::Impl> makeTls(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls);

}  // namespace wsconn
}  // namespace velnor::relay

// The transport seam under a WebSocket end: one connection's bytes, over plain TCP or over TLS,
// behind a few virtual calls. The WebSocket connection (net/ws, which frames its messages itself)
// and the stand-in's Beast stream are then compiled once for both kinds, and only
// transport_plain.cpp and transport_tls.cpp instantiate the socket and TLS stream templates, which
// keeps every file's template instances few (the Windows object format limits how many a file may
// name).
//
// Contract:
// - A Transport lives on one executor (the connection's strand) and is used only there: at most
//   one read and one write are under way at a time. Every handler runs once on that executor,
//   never inside the call that started its operation.
// - dial() (a client's) looks the host up, connects and, for TLS, checks the peer's name or
//   address and makes the handshake; `aborted()` is asked after each step. handshake() (a
//   server's, on an accepted connection) makes the TLS handshake; plain TCP has none.
// - readSome()/writeSome() move some bytes, at most the first kMaxBuffers buffers' worth.
// - teardown() is the WebSocket close below Beast's stream (the TLS shutdown, then TCP's), for
//   the stand-in's server end. shutdown() is the close below a WebSocket end that has read
//   everything the peer will send (its end of stream): over TLS our close_notify, then TCP's send
//   side shut; how it ends changes nothing for the caller. close() closes the socket at once:
//   what is under way completes with an error.
// - TransportStream is the AsyncStream over a Transport: the WebSocket connection reads and writes
//   through it with Asio's composed operations, and the stand-in's Beast stream sits on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace velnor::net {

struct Endpoint;

// Room for one handler, taken by one operation at a time and given back before the handler runs,
// so that the operations of a busy connection allocate nothing.
class HandlerSlot {
 public:
  static constexpr std::size_t kSize = 2048;  // Beast's handlers (the stand-in's) take up to 1.1 KB
  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  // The room, or null when it is taken or too small.
  void* take(std::size_t size, std::size_t align) {
    if (busy_ || size > kSize || align > alignof(std::max_align_t)) return nullptr;
    busy_ = true;
    return bytes_;
  }
  void give() { busy_ = false; }

 private:
  alignas(std::max_align_t) unsigned char bytes_[kSize];
  bool busy_ = false;
};

// The completion handler of one transport operation, called as (error_code, bytes): move-only,
// as Beast's handlers can't be copied and std::function won't take them. Before the handler runs,
// or when it is dropped uncalled, its storage is freed, so the handler may start the next
// operation of its kind, or destroy the slot's owner.
class IoHandler {
 public:
  IoHandler() = default;
  template <class H>
    requires(!std::same_as<std::decay_t<H>, IoHandler>)
  explicit IoHandler(H&& h, HandlerSlot* slot = nullptr) {
    using B = Box<std::decay_t<H>>;
    void* mem = slot ? slot->take(sizeof(B), alignof(B)) : nullptr;
    if (!mem) {
      mem = ::operator new(sizeof(B));
      slot = nullptr;
    }
    p_ = ::new (mem) B(std::forward<H>(h), slot);
  }
  IoHandler(IoHandler&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IoHandler& operator=(IoHandler&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~IoHandler() { reset(); }

  // For a handler called as (error_code) alone.
  template <class H>
  static IoHandler errorOnly(H&& h) {
    return IoHandler(ErrorOnly<std::decay_t<H>>{std::forward<H>(h)});
  }

  explicit operator bool() const { return p_ != nullptr; }
  void operator()(boost::system::error_code ec, std::size_t n = 0) { std::exchange(p_, nullptr)->call(ec, n, true); }

 private:
  struct Base {
    // Frees the storage, then calls the handler (or only destroys it).
    virtual void call(boost::system::error_code ec, std::size_t n, bool run) = 0;

   protected:
    ~Base() = default;
  };

  template <class H>
  struct Box final : Base {
    Box(H&& h, HandlerSlot* s) : handler(std::move(h)), slot(s) {}
    Box(const H& h, HandlerSlot* s) : handler(h), slot(s) {}
    void call(boost::system::error_code ec, std::size_t n, bool run) override {
      H h(std::move(handler));
      HandlerSlot* s = slot;
      this->~Box();
      if (s) {
        s->give();
      } else {
        ::operator delete(static_cast<void*>(this));
      }
      if (run) std::move(h)(ec, n);
    }
    H handler;
    HandlerSlot* slot;
  };

  template <class H>
  struct ErrorOnly {
    H h;
    void operator()(boost::system::error_code ec, std::size_t) { std::move(h)(ec); }
  };

  void reset() {
    if (p_) std::exchange(p_, nullptr)->call({}, 0, false);
  }

  Base* p_ = nullptr;
};

class Transport {
 public:
  using Executor = boost::asio::any_io_executor;
  // The WebSocket connection writes in at most two buffers (what was gathered with a long
  // message's head, then its payload); Beast's HTTP heads take more, and a write of some bytes
  // may leave the rest for the next one.
  static constexpr std::size_t kMaxBuffers = 8;

  // The first buffers of a sequence.
  template <class Buffer>
  struct Buffers {
    template <class Sequence>
    static Buffers first(const Sequence& seq) {
      Buffers b;
      for (auto it = boost::asio::buffer_sequence_begin(seq);
           it != boost::asio::buffer_sequence_end(seq) && b.n < kMaxBuffers; ++it) {
        Buffer one(*it);
        if (one.size() > 0) b.at[b.n++] = one;
      }
      return b;
    }
    const Buffer* begin() const { return at.data(); }
    const Buffer* end() const { return at.data() + n; }
    std::array<Buffer, kMaxBuffers> at{};
    std::size_t n = 0;
  };
  using ReadBuffers = Buffers<boost::asio::mutable_buffer>;
  using WriteBuffers = Buffers<boost::asio::const_buffer>;

  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Executor& executor() const { return ex_; }

  virtual void dial(const Endpoint& ep, std::function<Error()> aborted, std::function<void(Error)> done) = 0;
  virtual void handshake(IoHandler done) = 0;
  virtual void readSome(const ReadBuffers& buffers, IoHandler done) = 0;
  virtual void writeSome(const WriteBuffers& buffers, IoHandler done) = 0;
  virtual void teardown(boost::beast::role_type role, IoHandler done) = 0;
  virtual void shutdown(IoHandler done) = 0;
  virtual void close() = 0;

  HandlerSlot readSlot, writeSlot;  // for the handlers of readSome and writeSome

 protected:
  explicit Transport(Executor ex) : ex_(std::move(ex)) {}

 private:
  Executor ex_;
};

// A client's transport on `ex`, not connected yet: dial() connects it. The TLS one verifies its
// peer against the system's trusted roots, which it reads now (see net/tls.h): call it on a
// thread that may block.
std::unique_ptr<Transport> plainTransport(Transport::Executor ex);
Result<std::unique_ptr<Transport>> tlsTransport(Transport::Executor ex);
// A server's transport over an accepted connection, on the socket's executor; `tls` must outlive it.
std::unique_ptr<Transport> plainTransport(boost::asio::ip::tcp::socket accepted);
std::unique_ptr<Transport> tlsTransport(boost::asio::ip::tcp::socket accepted, boost::asio::ssl::context& tls);

// The AsyncStream over a Transport, for the connection and the layers above it.
class TransportStream {
 public:
  using executor_type = Transport::Executor;

  explicit TransportStream(Transport& t) : t_(&t) {}
  executor_type get_executor() const noexcept { return t_->executor(); }
  Transport& transport() { return *t_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* t, const Transport::ReadBuffers& b) {
          t->readSome(b, IoHandler(std::move(handler), &t->readSlot));
        },
        token, t_, Transport::ReadBuffers::first(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* t, const Transport::WriteBuffers& b) {
          t->writeSome(b, IoHandler(std::move(handler), &t->writeSlot));
        },
        token, t_, Transport::WriteBuffers::first(buffers));
  }

  // A server's TLS handshake (see Transport::handshake).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Transport* t) { t->handshake(IoHandler::errorOnly(std::move(handler))); }, token, t_);
  }

 private:
  Transport* t_;
};

// What a WebSocket stream calls on its lowest layer: its close, and the close of a timed-out stream.
template <class Handler>
void async_teardown(boost::beast::role_type role, TransportStream& s, Handler&& h) {
  s.transport().teardown(role, IoHandler::errorOnly(std::forward<Handler>(h)));
}
inline void beast_close_socket(TransportStream& s) { s.transport().close(); }

}  // namespace velnor::net

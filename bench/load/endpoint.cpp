/*
 * Serves one WebSocket connection with Boost.Beast on a single io_context, run by one thread at a
 * time. acceptHello() runs it on the caller's thread until the first message is in; start() then
 * gives it to an I/O thread, where readLoop() passes messages to the handler and writeNext() sends
 * queued ones. The calls must come in that order, as start() reads from the stream acceptHello()
 * made. Other threads hand in work with asio::post, and stop() closes the connection the same way
 * before joining.
 */
#include "endpoint.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace velnor::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Endpoint::Impl {
  // Declared first so that it is destroyed last, after the acceptor and stream that use it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer in;
  // The message at the front is being written while others are added; a deque's push_back leaves
  // it where it is.
  std::deque<std::string> out;
  bool writing = false;
  Handler handler;
  std::thread io;
  // Keeps run() from returning while no read or write is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  mutable std::mutex failMu;
  std::string fail;
  std::atomic<std::size_t> bytesIn{0};
  bool stopped = false;

  void setFailure(const std::string& what) {
    std::lock_guard lk(failMu);
    if (fail.empty()) fail = what;
  }

  void readLoop() {
    ws->async_read(in, [this](beast::error_code ec, std::size_t n) {
      if (ec) {
        if (!stopped) setFailure("read: " + ec.message());
        return;
      }
      bytesIn += n;
      const auto data = in.cdata();
      // The view points into the read buffer, so the handler must copy what it wants to keep. The
      // next read starts only after it returns.
      handler(std::string_view(static_cast<const char*>(data.data()), data.size()));
      in.consume(in.size());
      readLoop();
    });
  }

  void writeNext() {
    // Beast allows one write at a time. Each queued message and each finished write calls this, so
    // the queue empties in order.
    if (writing || out.empty() || !ws) return;
    writing = true;
    ws->async_write(asio::buffer(out.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      if (ec) {
        if (!stopped) setFailure("write: " + ec.message());
        out.clear();
        return;
      }
      // The message had to live until now: the write only referred to its bytes.
      out.pop_front();
      writeNext();
    });
  }
};

Endpoint::Endpoint() : impl(std::make_unique<Impl>()) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(at);
  impl->acceptor.listen();
}

Endpoint::~Endpoint() { stop(); }

int Endpoint::port() const { return impl->acceptor.local_endpoint().port(); }

// Accept, upgrade and first read are chained, each started by the one before. Success is judged by
// err being empty, and err is written only on failure, so the caller must pass it in empty.
bool Endpoint::acceptHello(std::chrono::milliseconds limit, std::string& hello, std::string& err) {
  auto& I = *impl;
  bool done = false;
  // Runs on this thread through run_for, before the I/O thread exists.
  I.acceptor.async_accept([&](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      err = "accept: " + ec.message();
      done = true;
      return;
    }
    sock.set_option(tcp::no_delay(true));
    I.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock));
    // Answers may be as large as the server's limit; the tool must take them whole.
    I.ws->read_message_max(std::size_t{80} << 20);
    // Each message goes out as one frame.
    I.ws->auto_fragment(false);
    I.ws->write_buffer_bytes(std::size_t{1} << 16);
    I.ws->async_accept([&](beast::error_code ec2) {
      if (ec2) {
        err = "handshake: " + ec2.message();
        done = true;
        return;
      }
      I.ws->text(true);
      I.ws->async_read(I.in, [&](beast::error_code ec3, std::size_t) {
        if (ec3) {
          err = "reading the hello: " + ec3.message();
        } else {
          hello = beast::buffers_to_string(I.in.cdata());
          I.in.consume(I.in.size());
        }
        done = true;
      });
    });
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    // Runs in slices of 50 ms so that done and the deadline are looked at in between.
    I.ioc.run_for(std::chrono::milliseconds(50));
    // A context that has run out of work counts as stopped, and further runs would return at once.
    if (I.ioc.stopped()) I.ioc.restart();
  }
  if (!done) {
    err = "no connection with a hello within the time limit";
    I.acceptor.close();
    I.ioc.run_for(std::chrono::milliseconds(100));
    return false;
  }
  I.ioc.restart();
  return err.empty();
}

void Endpoint::start(Handler h) {
  auto& I = *impl;
  I.handler = std::move(h);
  I.work.emplace(I.ioc.get_executor());
  I.ioc.restart();
  // Posted, so that the first read also starts on the I/O thread.
  asio::post(I.ioc, [this] { impl->readLoop(); });
  I.io = std::thread([this] { impl->ioc.run(); });
}

void Endpoint::sendHere(std::string msg) {
  impl->out.push_back(std::move(msg));
  impl->writeNext();
}

void Endpoint::send(std::string msg) {
  asio::post(impl->ioc, [this, m = std::move(msg)]() mutable { sendHere(std::move(m)); });
}

void Endpoint::post(std::function<void()> fn) { asio::post(impl->ioc, std::move(fn)); }

std::string Endpoint::failure() const {
  std::lock_guard lk(impl->failMu);
  return impl->fail;
}

// The hello isn't counted, as acceptHello() reads it without adding to bytesIn.
std::size_t Endpoint::received() const { return impl->bytesIn.load(); }

// Must not be called from the handler or a posted function: the I/O thread would be joining
// itself.
void Endpoint::stop() {
  auto& I = *impl;
  if (I.stopped) return;
  I.stopped = true;
  if (I.io.joinable()) {
    // The stream isn't safe to use from two threads, so the I/O thread closes it.
    asio::post(I.ioc, [&I] {
      if (I.ws) {
        beast::error_code ec;
        beast::get_lowest_layer(*I.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*I.ws).socket().close(ec);
      }
      I.acceptor.close();
      I.work.reset();
      I.ioc.stop();
    });
    I.io.join();
  }
}

}  // namespace velnor::load

/*
 * Plays the server end of one WebSocket connection: the constructor starts a thread that accepts a
 * client, reads its handshake head, sends the answer and then runs the script. The script calls
 * send(), next(), drain() and hangUp() on that same thread, and they block on the socket or on the
 * TLS stream laid over it. Bytes that arrived behind the handshake head are kept and read before
 * the socket. No lock guards this state, so other threads only ask for the address, call stop(),
 * or join first, as failure() does.
 */
#include "support/rawpeer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <exception>
#include <mutex>

#include "net/ws_codec.h"
#include "support/testca.h"

namespace velnor::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string frame(unsigned char first, std::string_view payload, const unsigned char* key) {
  unsigned char head[net::ws::kMaxHead];
  const std::size_t n = net::ws::writeHead(head, first & 0x0F, payload.size(), key);
  // Puts back the FIN and RSV bits that the 0x0F mask took off: 0xC1 is encoded as opcode 1 but
  // goes out as 0xC1.
  head[0] = first;
  std::string out(reinterpret_cast<const char*>(head), n);
  const std::size_t at = out.size();
  out.append(payload);
  if (key) net::ws::mask(out.data() + at, payload.size(), key);
  return out;
}

int Sent::closeCode() const {
  // Big-endian, so bytes 03 E8 give 1000. The casts keep a byte above 0x7F from turning negative.
  // A payload of a single byte also gives -1.
  return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : -1;
}

struct RawPeer::Impl {
  asio::io_context ioc;
  // Port 0 lets the system choose a free one. The acceptor listens from construction on, so a
  // client can dial before the thread reaches accept().
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket socket{ioc};
  std::unique_ptr<ssl::context> tlsCtx;
  // Refers to `socket` and uses `tlsCtx`, so it is declared after both and destroyed before them.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::string failure;
  std::string buffered;  // read past the handshake's head

  template <class Buffers>
  std::size_t readSome(const Buffers& b, error_code& ec) {
    return tls ? tls->read_some(b, ec) : socket.read_some(b, ec);
  }
  void writeAll(const std::string& bytes) {
    if (tls) {
      asio::write(*tls, asio::buffer(bytes));
    } else {
      asio::write(socket, asio::buffer(bytes));
    }
  }
  // Exactly n bytes, the ones left from the head first.
  bool readAll(void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    const std::size_t k = std::min(n, buffered.size());
    std::memcpy(p, buffered.data(), k);
    buffered.erase(0, k);
    // With 5 bytes buffered and n = 2 this loop never runs and 3 bytes stay for the next call. An
    // end of stream partway fails the whole read.
    for (std::size_t got = k; got < n;) {
      error_code ec;
      const std::size_t r = readSome(asio::buffer(p + got, n - got), ec);
      if (ec) return false;
      got += r;
    }
    return true;
  }
};

// Each line in `extra` must bring its own "\r\n", as the last one here ends the head.
std::string RawPeer::accepting(const std::string& key, std::string_view extra) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         net::ws::acceptKey(key) + "\r\n" + std::string(extra) + "\r\n";
}

RawPeer::RawPeer(Script script, Answer answer, const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  if (ca) {
    // Loaded before the thread starts, so a bad certificate throws to the caller instead of ending
    // up in failure().
    impl_->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tlsCtx->use_certificate_chain_file(ca->leafCert().string());
    impl_->tlsCtx->use_private_key_file(ca->leafKey().string(), ssl::context::pem);
  }
  thread_ = std::thread([this, script = std::move(script), answer = std::move(answer)] {
    Impl& m = *impl_;
    try {
      m.acceptor.accept(m.socket);
      if (m.tlsCtx) {
        m.tls = std::make_unique<ssl::stream<tcp::socket&>>(m.socket, *m.tlsCtx);
        m.tls->handshake(ssl::stream_base::server);
      }
      std::string head;
      if (m.tls) {
        asio::read_until(*m.tls, asio::dynamic_buffer(head), "\r\n\r\n");
      } else {
        asio::read_until(m.socket, asio::dynamic_buffer(head), "\r\n\r\n");
      }
      const auto end = head.find("\r\n\r\n") + 4;
      // read_until may take in more than the head; a frame sent right behind it would be lost
      // without this.
      m.buffered = head.substr(end);
      head.resize(end);
      std::string key;
      const auto at = head.find("Sec-WebSocket-Key: ");
      // 19 is the length of "Sec-WebSocket-Key: ". Without that header the answer gets an empty
      // key.
      if (at != std::string::npos) key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
      send(answer(key));
      script(*this);
    } catch (const std::exception& e) {
      m.failure = e.what();
    }
    error_code ec;
    m.socket.close(ec);  // the peer hangs up once its script is done
  });
}

RawPeer::~RawPeer() {
  if (thread_.joinable()) thread_.join();
}

unsigned short RawPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawPeer::url() const {
  return std::string(impl_->tlsCtx ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
}

std::string RawPeer::serverUrl() const {
  return std::string(impl_->tlsCtx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void RawPeer::send(const std::string& bytes) { impl_->writeAll(bytes); }

std::optional<Sent> RawPeer::next() {
  unsigned char b[14];
  if (!impl_->readAll(b, 2)) return std::nullopt;
  const unsigned len7 = b[1] & 0x7F;
  // The longest head is 2 + 8 + 4 = 14 bytes. A second byte of 0xFE means a 16-bit length and a
  // mask: 2 + 2 + 4 = 8.
  const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b[1] & 0x80) ? 4 : 0);
  if (need > 2 && !impl_->readAll(b + 2, need - 2)) return std::nullopt;
  net::ws::Head h;
  if (net::ws::readHead(b, need, h) != net::ws::HeadRead::ok) return std::nullopt;
  Sent s;
  s.opcode = h.opcode;
  s.masked = h.masked;
  std::memcpy(s.key, h.key, 4);
  s.payload.resize(static_cast<std::size_t>(h.length));
  if (h.length > 0 && !impl_->readAll(s.payload.data(), s.payload.size())) return std::nullopt;
  if (h.masked) net::ws::mask(s.payload.data(), s.payload.size(), h.key);
  return s;
}

std::optional<Sent> RawPeer::nextOf(unsigned char opcode) {
  for (auto s = next(); s; s = next()) {
    if (s->opcode == opcode) return s;
  }
  return std::nullopt;
}

bool RawPeer::drain() {
  impl_->buffered.clear();
  char sink[16 * 1024];
  for (;;) {
    error_code ec;
    impl_->readSome(asio::buffer(sink), ec);
    // Over TLS, eof is reported only after a close_notify; a bare TCP end comes as a different
    // error and gives false.
    if (ec) return ec == asio::error::eof;
  }
}

bool RawPeer::hangUp() {
  error_code ec;
  if (impl_->tls) {
    impl_->tls->shutdown(ec);  // ours, then the client's close_notify
    if (ec && ec != asio::error::eof) return false;
  }
  // Ends only the sending side, so the loop below can still see how the client ends its own.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  for (;;) {
    impl_->socket.read_some(asio::buffer(sink), ec);
    if (ec) return ec == asio::error::eof;
  }
}

void RawPeer::stop() {
  error_code ec;
  // Shuts down without closing: a blocked read returns, and the peer's thread still closes the
  // socket itself.
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
}

std::string RawPeer::failure() {
  // Joining makes the thread's last write to `failure` visible here. Not for use inside the
  // script, since a thread can't join itself.
  if (thread_.joinable()) thread_.join();
  return impl_->failure;
}

}  // namespace velnor::test

/*
 * Plays the web application's end of one WebSocket connection with plain sockets and poll(), on a
 * single thread. That thread goes through accept(), handshake() and talk() in turn; talk() reads
 * chunks into in_, frames() cuts them into frames, and message() hands text to the handler, whose
 * replies collect in out_ until flush() writes them. Other threads reach it by queueing functions
 * under mu_ and waking it through a pipe. Whichever way the connection ends, end() records the
 * first reason, and the thread goes on running posted functions until the destructor stops it.
 */
#include "driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "net/ws_codec.h"

namespace velnor::load {

namespace {

constexpr std::size_t kChunk = 1 << 20;  // what one read asks for
// Counts from the accepted connection; the wait for that connection has no limit of its own.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// The value of a header in an HTTP head, or empty.
std::string headerOf(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. The first header that matches wins,
  // its name compared without regard to ASCII case and its value trimmed of spaces and tabs.
  for (auto at = head.find("\r\n"); at != std::string_view::npos;) {
    const auto from = at + 2;
    const auto end = head.find("\r\n", from);
    const std::string_view line = head.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equalFoldASCII(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// Appends one unmasked frame, as a server sends it, of `payload` and then `more`.
void appendFrame(std::string& out, unsigned char opcode, std::string_view payload, std::string_view more = {}) {
  // writeHead() fills this and returns how many bytes the head took, which depends on the
  // payload's length.
  unsigned char head[net::ws::kMaxHead];
  out.append(reinterpret_cast<const char*>(head), net::ws::writeHead(head, opcode, payload.size() + more.size()));
  out.append(payload);
  out.append(more);
}

}  // namespace

// The port stays 0 in the address, so the system picks a free one and getsockname() tells which.
// The thread starts last, when the sockets, the pipe and the port are ready for it.
Driver::Driver(std::string clinic) : clinic_(std::move(clinic)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The pipe comes last in the chain: if any link fails, the listening socket is the only
  // descriptor to close. It must not block, because drainWake() reads until nothing is left.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Taken before close(), which may change errno.
    const std::string why = std::strerror(errno);
    ::close(listen_);
    throw std::runtime_error("listening on loopback: " + why);
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Driver::~Driver() {
  {
    // The flag is set before the byte is written, so the thread finds it once woken. Functions
    // still queued by then are dropped without running.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  const char b = 0;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  // Closed only after the join, as the thread uses them until it returns.
  for (int fd : {listen_, sock_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> Driver::waitHello(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // An ended connection stops the wait early. A hello that did arrive is returned even if the
  // connection has ended since.
  cv_.wait_for(lk, limit, [&] { return hello_ || !ended_.empty(); });
  return hello_;
}

void Driver::onMessage(std::function<void(std::string_view)> handler) {
  // Going through the queue means handler_ is touched by the driver's thread alone and needs no
  // lock.
  post([this, h = std::move(handler)]() mutable { handler_ = std::move(h); });
}

void Driver::post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lk(mu_);
    // Only the post that finds the queue empty writes a byte, since runPosted() takes the whole
    // queue at once: three posts before the thread wakes cost one write.
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (first) {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
}

void Driver::send(std::string_view text, std::string_view more) { appendFrame(out_, 0x1, text, more); }

std::string Driver::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool Driver::runPosted() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    // The queue is swapped out and run without the lock, so a posted function may itself call
    // post(); that one lands in the emptied queue, writes a new byte and runs in the next round.
    run.swap(posted_);
  }
  for (auto& fn : run) fn();
  return true;
}

void Driver::drainWake() {
  char buf[64];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
}

void Driver::end(std::string why) {
  {
    std::lock_guard lk(mu_);
    // The first reason stands. That lets run() call this at the end in any case without hiding the
    // real cause.
    if (ended_.empty()) ended_ = std::move(why);
  }
  cv_.notify_all();
}

void Driver::run() {
  if (accept() && handshake()) talk();
  end("the driver stopped");
  // What is posted after the end still runs (its sends go nowhere), so nobody waits on it forever.
  for (;;) {
    if (!runPosted()) return;
    // Drops what the posted functions sent, which would otherwise pile up with no connection to
    // take it.
    out_.clear();
    pollfd p{wake_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    drainWake();
  }
}

// Waits for the server's connection, or the stop.
bool Driver::accept() {
  pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    // A wake-up matters here only for the stop, checked at the top of the loop; posted functions
    // stay queued until talk() begins.
    if (fds[1].revents) {
      drainWake();
    }
    if (fds[0].revents & POLLIN) {
      sock_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock_ >= 0) break;
    }
  }
  // Without this, small frames could be held back until earlier ones are acknowledged, which would
  // show up in the latencies.
  const int one = 1;
  (void)::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Reads the upgrade request and answers it with the 101; what follows its head stays in in_.
bool Driver::handshake() {
  const auto until = std::chrono::steady_clock::now() + kHandshakeLimit;
  std::string got;
  std::size_t headEnd;
  for (;;) {
    headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    if (got.size() > 64 * 1024) {
      end("the upgrade request's head is too long");
      return false;
    }
    // Worked out anew on each pass, so a request that trickles in can't stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) {
      end("no upgrade request came");
      return false;
    }
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
    }
    if (p[1].revents) {  // a post: run once connected
      drainWake();
    }
    // A hang-up or error also goes on to recv(), which then reports the end.
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    if (n <= 0) {
      end("the connection ended before its upgrade request");
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Keeps the line break that ends the last header and leaves out the blank line.
  const std::string_view head(got.data(), headEnd + 2);
  const std::string key = headerOf(head, "Sec-WebSocket-Key");
  if (head.substr(0, 4) != "GET " || key.empty() || !equalFoldASCII(headerOf(head, "Upgrade"), "websocket")) {
    end("the connection didn't ask for a WebSocket");
    return false;
  }
  out_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         net::ws::acceptKey(key) + "\r\n\r\n";
  // What came after the head is the first frames.
  in_.resize(kChunk);
  // With the blank line's marker at 200 and 230 bytes read, 230 - 204 = 26 bytes belong to frames.
  // They fit in in_: the head's check allows at most 65536 bytes before a last read of 4096.
  inEnd_ = got.size() - (headEnd + 4);
  std::memcpy(in_.data(), got.data() + headEnd + 4, inEnd_);
  // From here on reads and writes must not block: talk() reads until the socket is empty, and
  // flush() writes only what fits.
  const int flags = ::fcntl(sock_, F_GETFL);
  (void)::fcntl(sock_, F_SETFL, flags | O_NONBLOCK);
  // The 101 is sent before any frame is handled, and frames that came along with the request are
  // handled now, as poll() wouldn't report bytes already read.
  return flush() && frames();
}

// Views into in_ are invalid after this, since it may move or reallocate the bytes; so it is
// called only between passes of frames().
void Driver::roomToRead(std::size_t room) {
  const std::size_t want = std::max(room, need_ > inEnd_ - inStart_ ? need_ - (inEnd_ - inStart_) : 0);
  if (in_.size() - inEnd_ >= want) return;
  // Handled bytes go first; the buffer grows only for a frame larger than it.
  std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
  inEnd_ -= inStart_;
  inStart_ = 0;
  // With 1,000,000 bytes held from the start of a 1,048,576-byte buffer and a frame needing
  // 3,000,000, want is 2,000,000 and the buffer grows to the larger of 2,097,152 and 3,000,000.
  if (in_.size() - inEnd_ < want) in_.resize(std::max(2 * in_.size(), inEnd_ + want));
}

// Writes what it can of out_ without waiting; false when the connection failed.
bool Driver::flush() {
  while (outStart_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(sock_, out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      end(std::string("write: ") + std::strerror(errno));
      return false;
    }
    outStart_ += static_cast<std::size_t>(n);
  }
  // Cleared only once all is written, so a non-empty out_ always means talk() still has bytes to
  // send.
  out_.clear();
  outStart_ = 0;
  return true;
}

void Driver::talk() {
  // What was posted while the connection was being made (its wake-up may have been taken then).
  bool wake = true;
  for (;;) {
    if (wake && !runPosted()) return;
    // Writability is asked for only with something to write; an idle socket is nearly always
    // writable and would make this loop spin.
    pollfd fds[2] = {{sock_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end(std::string("poll: ") + std::strerror(errno));
      return;
    }
    wake = fds[1].revents != 0;
    if (wake) {
      // Drained before the queue is taken: a post after this writes a byte of its own.
      drainWake();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Read while there is something to read: one chunk after another, each handled whole.
      for (;;) {
        // With nothing left over, the next read starts at the front and no bytes need moving.
        if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
        roomToRead(kChunk / 4);
        const std::size_t room = in_.size() - inEnd_;
        const ssize_t n = ::recv(sock_, in_.data() + inEnd_, room, 0);
        if (n == 0) {
          end("the server closed the connection without a close frame");
          return;
        }
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          end(std::string("read: ") + std::strerror(errno));
          return;
        }
        inEnd_ += static_cast<std::size_t>(n);
        if (!frames()) {
          (void)flush();
          return;
        }
        // A read that didn't fill the room has emptied the socket, so another would most likely
        // just fail with EAGAIN. Bytes that come later make poll() report the socket again.
        if (static_cast<std::size_t>(n) < room) break;  // drained for now
      }
    }
    if (!out_.empty() && !flush()) return;
  }
}

bool Driver::frames() {
  for (;;) {
    need_ = 0;
    const std::size_t avail = inEnd_ - inStart_;
    net::ws::Head h;
    const auto got = net::ws::readHead(reinterpret_cast<const unsigned char*>(in_.data() + inStart_), avail, h);
    if (got == net::ws::HeadRead::more) return true;
    if (got == net::ws::HeadRead::bad || !h.masked) {
      end(got == net::ws::HeadRead::bad ? "the server sent a malformed frame" : "the server sent an unmasked frame");
      return false;
    }
    // Checked before need_ is set, so a huge length in a head can't make the buffer grow to match.
    if (h.length > kMaxMessage) {
      end("a frame past the driver's limit");
      return false;
    }
    const std::size_t len = static_cast<std::size_t>(h.length);
    if (avail < h.size + len) {
      // A masked frame with 300 payload bytes has an 8-byte head, so need_ becomes 308 however
      // much of it is here.
      need_ = h.size + len;  // the next read makes room for the rest of it
      return true;
    }
    char* payload = in_.data() + inStart_ + h.size;
    // Unmasking happens in place and only for a whole frame, which inStart_ then passes. Doing it
    // twice would bring the masked bytes back.
    net::ws::mask(payload, len, h.key);
    inStart_ += h.size + len;
    const unsigned char opcode = h.opcode;
    const bool fin = h.fin;
    const std::string_view data(payload, len);
    // Control frames may come between the fragments of a message, so they leave inMessage_ and
    // fragments_ alone.
    if (h.control()) {
      frame(opcode, data);
      if (closing_) return false;
      continue;
    }
    if (opcode != 0x0) {  // a new message
      if (inMessage_) {
        end("a new message began inside another");
        return false;
      }
      if (fin) {
        // A message in one frame is handed over where it lies in in_, without a copy; the view is
        // good only during the call.
        if (opcode == 0x1 && !message(data)) return false;
        continue;
      }
      inMessage_ = true;
      fragments_.assign(data);
      continue;
    }
    if (!inMessage_) {
      end("a continuation frame outside a message");
      return false;
    }
    // The check above covers one frame; this one covers the sum of the fragments.
    if (fragments_.size() + len > kMaxMessage) {
      end("a message past the driver's limit");
      return false;
    }
    fragments_.append(data);
    if (fin) {
      inMessage_ = false;
      if (!message(fragments_)) return false;
      // Only after message() returns, since the view it was given points into fragments_.
      fragments_.clear();
    }
  }
}

bool Driver::message(std::string_view data) {
  if (first_) {
    first_ = false;
    boost::json::object w;
    w["t"] = "welcome";
    w["clinic"] = clinic_;
    // Queued before hello_ is published, so whatever a thread posts after waitHello() returns is
    // sent behind the welcome.
    send(boost::json::serialize(w));
    {
      std::lock_guard lk(mu_);
      hello_ = std::string(data);
    }
    cv_.notify_all();
    return true;
  }
  if (handler_) handler_(data);
  return true;
}

void Driver::frame(unsigned char opcode, std::string_view payload) {
  if (opcode == 0x9) {
    appendFrame(out_, 0xA, payload);
  } else if (opcode == 0x8) {
    // Echoes the two-byte status code without the reason text. closing_ makes frames() return
    // false, and talk() then flushes this reply before it leaves.
    appendFrame(out_, 0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
    closing_ = true;
    // The code is big-endian: bytes 0x03 and 0xE8 give 3 * 256 + 232 = 1000. The casts keep bytes
    // above 0x7F from turning negative where char is signed. 1005 is the protocol's number for a
    // close that carried no code.
    const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 1005;
    end("the connection ended with close code " + std::to_string(code));
  }
}

}  // namespace velnor::load

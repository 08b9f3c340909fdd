// A WebSocket peer that writes its bytes by hand, for the tests of the connection's wire: one
// connection on loopback, over plain TCP or TLS (a certificate of the test CA), served on a thread
// of its own. It answers the handshake (a proper 101 by default, or whatever `answer` makes from
// the client's key), then runs the test's script with itself: frames sent exactly as given, in one
// write each call, and the frames the client sent read back unmasked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velnor::test {

class TestCa;

// A frame as a server sends it (unmasked unless a key is given), from its first byte (FIN, RSV and
// opcode as they are to go out).
std::string frame(unsigned char first, std::string_view payload, const unsigned char* key = nullptr);

// A frame the client sent, unmasked again.
struct Sent {
  unsigned char opcode = 0;
  bool masked = false;
  unsigned char key[4] = {};
  std::string payload;
  // The status of a close frame; -1 when it has none.
  int closeCode() const;
};

class RawPeer {
 public:
  using Answer = std::function<std::string(const std::string& key)>;
  using Script = std::function<void(RawPeer&)>;

  // The proper 101 for `key`, with `extra` header lines.
  static std::string accepting(const std::string& key, std::string_view extra = {});

  explicit RawPeer(Script script, Answer answer = [](const std::string& key) { return accepting(key); },
                   const TestCa* tls = nullptr);
  // The client must have dialled, or stop() been called: the peer's thread ends when the script does.
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  unsigned short port() const;
  std::string url() const;        // ws:// (wss:// with TLS) 127.0.0.1 and the port, path /ws
  std::string serverUrl() const;  // http:// (https://) the same

  // On the peer's thread.
  void send(const std::string& bytes);
  // The next frame the client sent; none once it hung up (or stop() was called).
  std::optional<Sent> next();
  // The next frame of this opcode the client sent, skipping others.
  std::optional<Sent> nextOf(unsigned char opcode);
  // Reads what still comes until the client hangs up; whether it hung up cleanly (end of stream,
  // and over TLS its close_notify first) rather than with a reset.
  bool drain();
  // Hangs up as a server does once the close frames have passed (over TLS its close_notify, then
  // TCP's end) and waits for the client to do the same: whether it did, rather than reset the
  // connection or end it without a close_notify.
  bool hangUp();

  // Any thread: cuts the script's socket, so a script waiting for the client gives up.
  void stop();
  // What went wrong on the peer's side, once its script is done.
  std::string failure();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace velnor::test

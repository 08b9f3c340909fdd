// The load tool's stand-in for the web application's WebSocket endpoint: a plain WebSocket server
// on 127.0.0.1 (port chosen by the system) that takes exactly one connection from the server under
// test, reads its hello, and then hands every message to one handler on one I/O thread.
//
// Threading: after start() every callback runs on the single I/O thread, so the handler may keep
// its state without locks and call sendHere(); other threads call post() or send(). Every wait has
// a time limit. Beast stays in endpoint.cpp so the rest of the tool compiles fast.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velnor::load {

class Endpoint {
 public:
  using Handler = std::function<void(std::string_view message)>;

  Endpoint();  // listens on 127.0.0.1, port 0
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int port() const;

  // Waits up to `limit` for the server to dial, upgrades the connection and reads the first
  // message (the hello). False with `err` set when any of that fails or takes too long.
  bool acceptHello(std::chrono::milliseconds limit, std::string& hello, std::string& err);

  // Starts the I/O thread: messages from now on go to `h`.
  void start(Handler h);

  // On the I/O thread only: queue one text message.
  void sendHere(std::string msg);
  // From any thread.
  void send(std::string msg);
  void post(std::function<void()> fn);

  // The first transport failure after start(), or empty.
  std::string failure() const;
  // Total bytes of the messages received since start().
  std::size_t received() const;

  void stop();  // closes the connection and joins the I/O thread; harmless twice

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velnor::load

// The stand-in for the Velnor web application on loopback: its WebSocket endpoint over plain TCP
// or TLS (certificates of a TestCa), and, through a handler, plain HTTP answers for whatever else
// is asked of the same port. It records every request with its headers, takes the hello (the first
// message of a connection), sends the welcome, sends requests, collects what comes back, and
// misbehaves on demand: a handshake answered with another status (401, 302 ...), a wrong bearer
// token refused with 401, close frames with any code, pings left unanswered, binary and oversized
// messages, a connection dropped without a close frame. It accepts any number of connections in
// sequence; "the current connection" is the latest one that completed its handshake.
//
// Every method is safe to call from any thread. The waits take a generous upper bound and return
// as soon as their condition holds; nothing here sleeps. Actions on the connection return false
// when there is none or it ended before they could be done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::test {

class TestCa;

using namespace std::chrono_literals;
inline constexpr std::chrono::nanoseconds kFakeWait = 20s;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as it came, the WebSocket handshakes included.
struct Asked {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  // The first header of that name in any letter case; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// The answer to a plain HTTP request.
struct HttpReply {
  enum class Stall { none, beforeAnswer, midBody };
  int status = 200;
  HeaderList headers;
  std::string body;
  // beforeAnswer: never answer; midBody: send the head and half the body, then nothing more.
  Stall stall = Stall::none;
};

// How a connection ended, as seen from the stand-in.
struct PeerEnd {
  int code = -1;  // the status of the client's close frame; -1 when it ended without one
  std::string reason;
};

class FakeApp {
 public:
  struct Options {
    bool tls = false;
    const TestCa* ca = nullptr;  // required with tls
    bool wrongName = false;      // serve the certificate made for wrong.example
    std::string listen = "127.0.0.1";
    unsigned short port = 0;     // 0: any free port
    std::string token;           // the bearer token a handshake must carry; empty takes any
    std::string clinic = "Test Clinic";
    bool autoWelcome = true;     // answer each hello with the welcome at once
  };

  FakeApp();
  explicit FakeApp(Options opt);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT/ws" (wss with TLS), for the host given.
  std::string wsUrl(std::string_view host = "127.0.0.1") const;
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string serverUrl(std::string_view host = "127.0.0.1") const;

  // Behaviour for what comes next.
  // 101 accepts (the default); 302 carries a Location; 0 never answers (the client's dial waits
  // until its own limit or its end).
  void answerHandshake(int status);
  void setToken(std::string token);    // see Options::token
  void setAutoWelcome(bool on);
  void setAnswerPings(bool on);        // off: a connection stops reading after its next message
  // off: the current connection (and later ones) read nothing more off their sockets, until it is
  // turned on again, like a web application that sends without reading what comes back. A read
  // already waiting on the socket still takes the bytes that come first (one read's worth).
  void setReading(bool on);
  void onHttp(std::function<HttpReply(const Asked&)> handler);  // default: 404
  // Called on the network thread for every event (for the program's printout).
  void setObserver(std::function<void(std::string_view)> observer);
  // Called on the network thread with every message after a connection's hello, instead of
  // keeping it for nextMessage and waitAnswer: for a program that answers at speed (the load tool).
  void onMessage(std::function<void(std::string_view)> handler);
  // Runs `fn` on the network thread, where the handler runs.
  void post(std::function<void()> fn);
  // Queues a text message on the current connection without waiting; any thread. False when
  // there is no connection.
  bool sendAsync(std::string text);

  // What happened.
  int attempts() const;     // TCP connections accepted
  int connections() const;  // WebSocket handshakes accepted
  bool waitAttempts(int n, std::chrono::nanoseconds limit = kFakeWait) const;
  bool waitConnections(int n, std::chrono::nanoseconds limit = kFakeWait) const;
  std::vector<Asked> requests() const;      // every HTTP request, handshakes included, in order
  std::optional<Asked> lastHandshake() const;

  // The next hello (first message of a connection) or other message, in arrival order.
  std::optional<std::string> nextHello(std::chrono::nanoseconds limit = kFakeWait);
  std::optional<std::string> nextMessage(std::chrono::nanoseconds limit = kFakeWait);
  // The next message that answers the request with this id (its JSON text, e.g. "7" or "\"a\"").
  std::optional<std::string> waitAnswer(std::string_view id, std::chrono::nanoseconds limit = kFakeWait);
  // How the current connection ended, once it has.
  std::optional<PeerEnd> waitEnd(std::chrono::nanoseconds limit = kFakeWait);

  // Actions on the current connection; each returns once done (a send within `limit`).
  bool send(std::string text, std::chrono::nanoseconds limit = kFakeWait);
  bool sendBinary(std::string bytes);
  bool sendWelcome();
  bool sendWelcome(std::string_view clinic);
  bool closeWith(int code, std::string_view reason);
  bool vanish();  // drop the connection without a close frame

  class Session;  // one accepted connection (fakeapp.cpp)
  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velnor::test

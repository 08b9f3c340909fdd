// Inside the stand-in: its shared state, and what fakeapp.cpp (the FakeApp and its acceptor) and
// fakeapp_session.cpp (one accepted connection, plain or TLS) share. Only those two files include
// this header.
#pragma once

#include "support/fakeapp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "support/gatedtransport.h"
#include "support/testca.h"

namespace velnor::test {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace fake {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using Done = std::shared_ptr<std::promise<bool>>;

inline bool waitDone(const Done& done, std::chrono::nanoseconds limit = kFakeWait) {
  auto f = done->get_future();
  return f.wait_for(limit) == std::future_status::ready && f.get();
}

inline std::string welcomeText(std::string_view clinic) {
  boost::json::object o;
  o["t"] = "welcome";
  o["clinic"] = clinic;
  return boost::json::serialize(o);
}

}  // namespace fake

using fake::Done;
using fake::sameFold;
using fake::waitDone;
using fake::kTuple;
using fake::welcomeText;

class FakeApp::Session {
 public:
  virtual ~Session() = default;
  virtual void write(std::string data, bool binary, Done done) = 0;
  virtual void close(int code, std::string reason, Done done) = 0;
  virtual void drop(Done done) = 0;
  int index = -1;  // set under the state's lock when it becomes current
};

struct FakeApp::State {
  explicit State(Options o) : opt(std::move(o)) {}

  Options opt;
  std::optional<asio::ssl::context> tls;  // before the context: streams in its handlers refer to it
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int attempts = 0;
  int connections = 0;
  std::vector<Asked> requests;
  std::optional<Asked> lastHandshake;
  std::deque<std::string> hellos;
  std::deque<std::string> messages;
  std::shared_ptr<Session> current;
  std::vector<std::optional<PeerEnd>> ends;  // by connection index
  int handshakeStatus = 101;
  bool answerPings = true;
  // Every connection's transport is behind it: it holds their reads back while reading is off, so
  // nothing more comes off the socket, not even the rest of a message whose read had begun.
  std::shared_ptr<TransportGate> gate = TransportGate::make();
  std::function<HttpReply(const Asked&)> http;
  std::function<void(std::string_view)> observer;
  std::function<void(std::string_view)> handler;

  std::string scheme(bool web) const { return web ? (opt.tls ? "wss" : "ws") : (opt.tls ? "https" : "http"); }
  int port() const { return acceptor.local_endpoint().port(); }

  void event(const std::string& text) {
    std::function<void(std::string_view)> obs;
    {
      std::lock_guard lk(mu);
      obs = observer;
    }
    if (obs) obs(text);
  }

  // Records the request; for a handshake, decides the status it gets.
  int recordRequest(const Asked& a, bool upgrade) {
    int status = 101;
    {
      std::lock_guard lk(mu);
      requests.push_back(a);
      if (upgrade) {
        lastHandshake = a;
        status = handshakeStatus;
        if (status == 101 && !opt.token.empty() && a.header("Authorization") != "Bearer " + opt.token) status = 401;
      }
    }
    cv.notify_all();
    event(describe(upgrade ? "handshake" : "request", a) + (upgrade ? " -> " + std::to_string(status) : ""));
    return status;
  }

  static std::string describe(const char* what, const Asked& a) { return std::string(what) + " " + a.method + " " + a.target; }

  HttpReply httpReply(const Asked& a) {
    std::function<HttpReply(const Asked&)> h;
    {
      std::lock_guard lk(mu);
      h = http;
    }
    if (h) return h(a);
    HttpReply r;
    r.status = 404;
    r.body = R"({"detail":"Not found."})";
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }

  void becomeCurrent(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lk(mu);
      s->index = connections++;
      ends.emplace_back();
      current = s;
    }
    cv.notify_all();
  }

  // A text message of connection `index`; true when it is that connection's hello.
  // The handler sees the message where it was read; only a message kept is copied.
  void received(int index, bool first, std::string_view text) {
    if (!first) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lk(mu);
        h = handler;
      }
      if (h) return h(text);
    }
    event((first ? "hello: " : "message: ") + std::string(text));
    {
      std::lock_guard lk(mu);
      (void)index;
      (first ? hellos : messages).emplace_back(text);
    }
    cv.notify_all();
  }

  void ended(int index, PeerEnd end) {
    event(end.code < 0 ? std::string("connection ended without a close frame")
                       : "connection closed with " + std::to_string(end.code) + " " + end.reason);
    {
      std::lock_guard lk(mu);
      if (index >= 0 && index < static_cast<int>(ends.size())) ends[index] = std::move(end);
    }
    cv.notify_all();
  }

  std::shared_ptr<Session> cur() const {
    std::lock_guard lk(mu);
    return current;
  }
};


namespace fake {

inline void logFailure(std::exception_ptr ex) {
  if (!ex) return;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake app: %s\n", e.what());
  }
}

// Starts serving an accepted connection (fakeapp_session.cpp), over TLS when the stand-in has it.
void serve(FakeApp::State& st, tcp::socket sock);

}  // namespace fake
}  // namespace velnor::test

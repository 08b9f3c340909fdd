// Inside the stand-in: its shared state and one accepted connection. fakeapp.cpp (plain TCP)
// and fakeapp_tls.cpp (TLS) each compile one kind of connection, which keeps either file within
// reasonable build time and memory. Only those two files include this header.
#pragma once

#include "support/fakeapp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>

#include "net/ws_frames.h"
#include "support/testca.h"


namespace velnor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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
  virtual void wakeReader() = 0;  // reading was turned back on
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
  bool reading = true;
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
  void received(int index, bool first, std::string text) {
    if (!first) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lk(mu);
        h = handler;
      }
      if (h) return h(text);
    }
    event((first ? "hello: " : "message: ") + text);
    {
      std::lock_guard lk(mu);
      (void)index;
      (first ? hellos : messages).push_back(std::move(text));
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

template <bool Tls>
class SessionImpl final : public FakeApp::Session, public std::enable_shared_from_this<SessionImpl<Tls>> {
  using Transport = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  // Below the stream: it tells the reader when another message is already here, and gathers
  // what the stand-in writes while more follows, so a burst of messages leaves in one system call
  // as a busy web application's would.
  // Plain TCP only, where the load tool runs: the TLS session's template instances would pass
  // what the Windows object format can name.
  using Next = std::conditional_t<Tls, Transport, velnor::net::WsFrameLayer<Transport>>;

 public:
  SessionImpl(FakeApp::State& st, tcp::socket sock)
      : st_(st), ws_(makeStream(st, std::move(sock))), hang_(ws_.get_executor()) {
    if constexpr (!Tls) ws_.next_layer().watchAs(velnor::net::WsFrameWatch::Side::server, false);
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    if constexpr (Tls) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        st_.event("tls handshake failed: " + ec.message());
        co_return;
      }
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(ws_.next_layer(), buf_, parser, kTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      Asked asked;
      asked.method = std::string(req.method_string());
      asked.target = std::string(req.target());
      for (const auto& f : req) asked.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      asked.body = req.body();
      const bool upgrade = websocket::is_upgrade(req);
      const int status = st_.recordRequest(asked, upgrade);
      if (!upgrade) {
        if (!co_await answer(req, st_.httpReply(asked), false)) co_return;
        continue;
      }
      if (status != 101) {
        HttpReply refusal;
        refusal.status = status;
        if (status == 401) {
          refusal.headers.emplace_back("Content-Type", "application/json");
          refusal.body = R"({"detail":"This link isn't known."})";
        }
        if (status / 100 == 3) {
          refusal.headers.emplace_back(
              "Location", st_.scheme(true) + "://127.0.0.1:" + std::to_string(st_.port()) + "/elsewhere");
        }
        co_await answer(req, refusal, true);
        co_return;
      }
      ws_.set_option(
          websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      ws_.read_message_max(256 * 1024 * 1024);
      // Current before the 101 goes out, so a client that has its answer finds the connection.
      st_.becomeCurrent(self);
      auto [aec] = co_await ws_.async_accept(req, kTuple);
      if (aec) {
        finish({});
        co_return;
      }
      // What the tests asked for while the 101 was still going out starts now.
      accepted_ = true;
      if constexpr (!Tls) ws_.next_layer().startFrames();
      if (pendingClose_) {
        auto [code, reason, done] = std::move(*pendingClose_);
        pendingClose_.reset();
        startClose(code, std::move(reason), std::move(done));
      }
      if (!writing_) writeNext();
      break;
    }
    co_await readLoop();
  }

  void write(std::string data, bool binary, Done done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), data = std::move(data), binary,
                                    done = std::move(done)]() mutable {
      self->enqueue(std::move(data), binary, std::move(done));
    });
  }

  void close(int code, std::string reason, Done done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason),
                                    done = std::move(done)]() mutable {
      if (self->ended_ || self->closing_) return done->set_value(false);
      if (!self->accepted_) {
        self->pendingClose_.emplace(code, std::move(reason), std::move(done));
        return;
      }
      self->startClose(code, std::move(reason), std::move(done));
    });
  }

  void wakeReader() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->pause_.cancel(); });
  }

  void drop(Done done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), done = std::move(done)] {
      beast::get_lowest_layer(self->ws_).close();
      self->hang_.cancel();
      done->set_value(true);
    });
  }

 private:
  struct Out {
    std::string data;
    bool binary;
    Done done;
  };

  void startClose(int code, std::string reason, Done done) {
    closing_ = true;
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason.assign(reason.data(), reason.size());
    ws_.async_close(cr, [done](error_code ec) { done->set_value(!ec || ec == asio::error::operation_aborted); });
  }

  static websocket::stream<Next> makeStream(FakeApp::State& st, tcp::socket sock) {
    if constexpr (Tls) {
      return websocket::stream<Next>(std::move(sock), *st.tls);
    } else {
      return websocket::stream<Next>(std::move(sock));
    }
  }

  // Writes a plain HTTP answer; true when the connection stays open for another request.
  asio::awaitable<bool> answer(const http::request<http::string_body>& req, HttpReply reply, bool closeAfter) {
    if (reply.stall == HttpReply::Stall::beforeAnswer) {
      co_await hang();
      co_return false;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(!closeAfter && req.keep_alive());
    if (reply.stall == HttpReply::Stall::midBody) {
      res.content_length(reply.body.size());
      http::response_serializer<http::string_body> head{res};
      auto [hec, hn] = co_await http::async_write_header(ws_.next_layer(), head, kTuple);
      if (hec) co_return false;
      auto [bec, bn] = co_await asio::async_write(ws_.next_layer(), asio::buffer(reply.body.data(), reply.body.size() / 2),
                                                  kTuple);
      if (!bec) co_await hang();
      co_return false;
    }
    res.body() = std::move(reply.body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, kTuple);
    co_return !ec && res.keep_alive();
  }

  asio::awaitable<void> hang() {
    hang_.expires_at(asio::steady_timer::time_point::max());
    co_await hang_.async_wait(kTuple);
  }

  asio::awaitable<void> readLoop() {
    bool first = true;
    for (;;) {
      while (!reads()) {
        endBatch();  // nothing more is read for now: what waits for the batch goes out
        pause_.expires_at(asio::steady_timer::time_point::max());
        co_await pause_.async_wait(kTuple);
      }
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws_.async_read(msg, kTuple);
      if (ec) {
        PeerEnd end;
        // When this side started the close, the close operation may take the answer itself and
        // the read only learns that it was cancelled; the answer's status is there all the same.
        if (ec == websocket::error::closed || (closing_ && ws_.reason().code != websocket::close_code::none)) {
          const auto& cr = ws_.reason();
          end.code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
          end.reason.assign(cr.reason.data(), cr.reason.size());
        }
        finish(std::move(end));
        co_return;
      }
      bool more = false;
      if constexpr (!Tls) {
        (void)ws_.next_layer().take();
        more = ws_.next_layer().wholeMessageWaiting();
      }
      if (more) batching_ = true;
      if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(msg.data());
        const bool hello = first;
        first = false;
        st_.received(index, hello, std::move(text));
        if (hello && autoWelcome()) enqueue(welcomeText(st_.opt.clinic), false, nullptr);
      }
      // What the handlers queued for this batch is posted; the batch ends after it.
      if (!more && batching_) asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->endBatch(); });
      if (!answersPings()) {
        endBatch();
        // Deaf from here on: the bytes are taken off the wire unread, so no pong ever goes out,
        // and the connection's end is still noticed.
        std::array<char, 16384> scratch;
        for (;;) {
          auto [rec, k] = co_await ws_.next_layer().async_read_some(asio::buffer(scratch), kTuple);
          if (rec) break;
        }
        finish({});
        co_return;
      }
    }
  }

  bool autoWelcome() const {
    std::lock_guard lk(st_.mu);
    return st_.opt.autoWelcome;
  }
  bool reads() const {
    std::lock_guard lk(st_.mu);
    return st_.reading || ended_;
  }
  bool answersPings() const {
    std::lock_guard lk(st_.mu);
    return st_.answerPings;
  }

  void enqueue(std::string data, bool binary, Done done) {
    if (ended_ || closing_) {
      if (done) done->set_value(false);
      return;
    }
    queue_.push_back({std::move(data), binary, std::move(done)});
    if (!writing_ && !batching_) writeNext();
  }

  // The messages read in one go have been handled: what they queued goes out together.
  void endBatch() {
    if (!batching_) return;
    batching_ = false;
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (!accepted_) return;  // the stream takes no message before its handshake is done
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Gathered while more follow, unless a sender waits to know this one is on its way.
    if constexpr (!Tls) ws_.next_layer().hold(queue_.size() > 1 && !queue_.front().done);
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      Out o = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (o.done) o.done->set_value(!ec);
      if (!ec) self->writeNext();
    });
  }

  void finish(PeerEnd end) {
    if (ended_) return;
    ended_ = true;
    beast::get_lowest_layer(ws_).close();
    hang_.cancel();
    pause_.cancel();
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      if (queue_.back().done) queue_.back().done->set_value(false);
      queue_.pop_back();
    }
    st_.ended(index, std::move(end));
  }

  FakeApp::State& st_;
  websocket::stream<Next> ws_;
  asio::steady_timer hang_;
  asio::steady_timer pause_{ws_.get_executor()};  // the reader waits on it while reading is off
  beast::flat_buffer buf_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool batching_ = false;  // more messages had come whole: writing waits for the batch's end
  bool closing_ = false;
  bool ended_ = false;
  bool accepted_ = false;
  std::optional<std::tuple<int, std::string, Done>> pendingClose_;
};

inline void logFailure(std::exception_ptr ex) {
  if (!ex) return;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake app: %s\n", e.what());
  }
}

// Starts serving an accepted connection.
void servePlain(FakeApp::State& st, tcp::socket sock);
void serveTls(FakeApp::State& st, tcp::socket sock);

}  // namespace fake
}  // namespace velnor::test

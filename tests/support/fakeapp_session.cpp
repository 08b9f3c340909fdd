// The stand-in's connections, plain TCP or TLS, over the transport seam (see fakeapp_session.h).
#include "support/fakeapp_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <tuple>

#include "net/transport.h"
#include "support/ws_frames.h"

namespace velnor::test::fake {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// One accepted connection over the transport seam, so plain and TLS connections share every line
// of it. Below the stream, the frame layer tells the reader when another message is already here
// and gathers what the stand-in writes while more follows, so a burst of messages leaves in one
// system call as a busy web application's would.
class SessionImpl final : public FakeApp::Session, public std::enable_shared_from_this<SessionImpl> {
  using Stream = websocket::stream<WsFrameLayer<net::TransportStream>>;

 public:
  SessionImpl(FakeApp::State& st, std::unique_ptr<net::Transport> transport)
      : st_(st), transport_(std::move(transport)), ws_(*transport_), hang_(ws_.get_executor()) {
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto [hec] = co_await ws_.next_layer().next_layer().async_handshake(kTuple);  // none for plain TCP
    if (hec) {
      st_.event("tls handshake failed: " + hec.message());
      co_return;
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
      if (status == 0) continue;  // unanswered: the next read ends when the client goes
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
      ws_.next_layer().startFrames();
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
    // From a handler on the network thread (the load tool answering at speed): queued at once, as
    // the post would have done, without a trip through the scheduler.
    if (st_.ioc.get_executor().running_in_this_thread()) return enqueue(std::move(data), binary, std::move(done));
    asio::post(ws_.get_executor(), [self = shared_from_this(), data = std::move(data), binary,
                                    done = std::move(done)]() mutable {
      self->enqueue(std::move(data), binary, std::move(done));
    });
  }

  void close(int code, std::string reason, Done done) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason),
                                    done = std::move(done)]() mutable {
      if (self->ended_ || self->closing_) return done->set_value(false);
      if (!self->accepted_) {
        self->pendingClose_.emplace(code, std::move(reason), std::move(done));
        return;
      }
      self->startClose(code, std::move(reason), std::move(done));
    });
  }

  void drop(Done done) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
      self->transport_->close();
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
    ws_.async_close(cr, [self = shared_from_this(), done](error_code ec) {
      done->set_value(!ec || ec == asio::error::operation_aborted);
    });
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
    // One buffer for all messages: a large one is read without growing a new buffer each time.
    beast::flat_buffer msg;
    for (;;) {
      msg.consume(msg.size());
      auto [ec, n] = co_await ws_.async_read(msg, kTuple);
      if (ec) {
        PeerEnd end;
        // When this side started the close, the close operation may take the answer itself and
        // the read only learns that it was cancelled; when the client's close frame came while a
        // long write was still going out, the read fails on the answer it couldn't send. Either
        // way the frame's status is there all the same.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          const auto& cr = ws_.reason();
          end.code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
          end.reason.assign(cr.reason.data(), cr.reason.size());
        }
        finish(std::move(end));
        co_return;
      }
      ws_.next_layer().take();
      const bool more = ws_.next_layer().wholeMessageWaiting();
      if (more) batching_ = true;
      if (ws_.got_text()) {
        const auto data = msg.cdata();
        const bool hello = first;
        first = false;
        st_.received(index, hello, std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (hello && autoWelcome()) enqueue(welcomeText(st_.opt.clinic), false, nullptr);
      }
      // What the handlers queued for this batch is posted; the batch ends after it.
      if (!more && batching_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->endBatch(); });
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
    ws_.next_layer().hold(queue_.size() > 1 && !queue_.front().done);
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data), [self = shared_from_this()](error_code ec, std::size_t) {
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
    transport_->close();
    hang_.cancel();
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      if (queue_.back().done) queue_.back().done->set_value(false);
      queue_.pop_back();
    }
    st_.ended(index, std::move(end));
  }

  FakeApp::State& st_;
  std::unique_ptr<net::Transport> transport_;  // under ws_, which refers to it
  Stream ws_;
  asio::steady_timer hang_;
  beast::flat_buffer buf_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool batching_ = false;  // more messages had come whole: writing waits for the batch's end
  bool closing_ = false;
  bool ended_ = false;
  bool accepted_ = false;
  std::optional<std::tuple<int, std::string, Done>> pendingClose_;
};

}  // namespace

void serve(FakeApp::State& st, tcp::socket sock) {
  auto ex = sock.get_executor();
  auto transport = st.gate->wrap(st.tls ? net::tlsTransport(std::move(sock), *st.tls) : net::plainTransport(std::move(sock)));
  auto s = std::make_shared<SessionImpl>(st, std::move(transport));
  asio::co_spawn(ex, s->run(), logFailure);
}

}  // namespace velnor::test::fake

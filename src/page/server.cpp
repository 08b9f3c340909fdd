#include "page/server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "net/errtext.h"
#include "net/io.h"
#include "page/embedded.h"
#include "page/template.h"

namespace velnor::page {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// How long a closing connection keeps reading what the client still sends, so that its answer is
// not lost to a reset, and how much it reads at most.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// How much of an unread request body is read and thrown away after its answer.
constexpr std::size_t kDiscardBytes = 16 * 1024 * 1024;

enum class Handler { page, status, asset, login, code, replace, cancel };

struct Route {
  std::string_view path;
  http::verb method;  // GET also answers HEAD
  Handler handler;
  std::string_view asset;
};

const Route kRoutes[] = {
    {"/", http::verb::get, Handler::page, ""},
    {"/status.json", http::verb::get, Handler::status, ""},
    {"/page.css", http::verb::get, Handler::asset, "page.css"},
    {"/page.js", http::verb::get, Handler::asset, "page.js"},
    {"/icon.svg", http::verb::get, Handler::asset, "icon.svg"},
    {"/api/login", http::verb::post, Handler::login, ""},
    {"/api/code", http::verb::post, Handler::code, ""},
    {"/api/replace", http::verb::post, Handler::replace, ""},
    {"/api/cancel", http::verb::post, Handler::cancel, ""},
};

std::string_view assetType(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// One answer before it is written.
struct Reply {
  http::status status = http::status::ok;
  std::string type;
  std::string body;
  std::string allow;
  bool close = false;  // the connection can't carry another request
};

Reply text(http::status status, std::string_view message) {
  return Reply{status, std::string(kTextType), std::string(message) + "\n", "", false};
}

Reply jsonReply(std::string encoded) {
  return Reply{http::status::ok, std::string(kJSONType), std::move(encoded) + "\n", "", false};
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first JSON value of `body` as texts by key; null gives an empty map. None for anything else.
std::optional<std::map<std::string, std::string>> textMap(std::string_view body) {
  boost::json::parser p;
  error_code ec;
  p.write_some(body.data(), body.size(), ec);  // text after the first value is left unread
  if (ec) return std::nullopt;
  const boost::json::value v = p.release();
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, value] : v.get_object()) {
    if (value.is_string()) {
      out[std::string(key)] = std::string(value.get_string());
    } else if (value.is_null()) {
      out[std::string(key)] = "";
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string member(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

bool ownHost(std::string_view host, int port) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

std::string answerJSON(const link::flowAnswer& a) {
  boost::json::object o;
  if (!a.Step.empty()) o["step"] = a.Step;
  if (!a.LinkedTo.empty()) o["linked_to"] = a.LinkedTo;
  if (!a.Clinic.empty()) o["clinic"] = a.Clinic;
  if (!a.Error.empty()) o["error"] = a.Error;
  return json::write(o);
}

class Conn;

struct PageServer::State {
  State(asio::io_context& ctx, PageHooks h, PageLimits l)
      : io(ctx), acceptor(asio::make_strand(ctx)), room(acceptor.get_executor()), hooks(std::move(h)), limits(l) {}

  asio::io_context& io;
  tcp::acceptor acceptor;  // used on its own strand
  asio::steady_timer room;  // on the acceptor's strand: cancelled when a place may have come free
  PageHooks hooks;
  PageLimits limits;
  int port = 0;
  // Hooks block (files, the sign-in's HTTP calls), so they run here and not on the network threads.
  asio::thread_pool work{2};
  asio::thread_pool flow{1};

  // One open connection. It is idle while it waits for a request and no byte of it has come.
  struct Slot {
    std::weak_ptr<Conn> conn;
    bool idle = true;
    std::uint64_t idleSince = 0;  // from idleSeq: the smallest has been idle longest
    bool evicted = false;         // being closed to make room; it takes no request any more
  };

  std::mutex mu;  // guards what follows
  std::condition_variable ended;
  std::map<std::uint64_t, Slot> conns;  // until each connection has closed
  std::uint64_t nextId = 0;
  std::uint64_t idleSeq = 0;
  bool acceptWaiting = false;  // the accept loop waits on `room` for a place
  bool stopping = false;
};

namespace {

// A coroutine of the page that ended with an exception: said in the log, on the page's worker
// (the log writes to its file), so that no failure goes unseen.
void logFailure(PageServer::State& st, const std::exception_ptr& ex, const char* what) {
  if (!ex) return;
  if (!st.hooks.log) return;
  asio::post(st.work, [&st, line = fmt::format("{} failed: {}", what, exceptionText(ex))] { st.hooks.log(line); });
}

// Under `mu`: a connection ended or went idle, so the accept loop may go on.
void wakeAcceptLocked(const std::shared_ptr<PageServer::State>& st) {
  if (!st->acceptWaiting) return;
  st->acceptWaiting = false;
  asio::post(st->acceptor.get_executor(), [st] { st->room.cancel(); });
}

// Runs `f` on `pool` and resumes the caller on its own executor with the result. `f` lives in the
// caller's frame: GCC 12 mishandles capturing temporaries in co_await expressions, so none are made.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(asio::thread_pool& pool, F& f) {
  using R = std::invoke_result_t<F&>;
  auto job = [&f]() -> asio::awaitable<R> { co_return f(); };
  R r = co_await asio::co_spawn(pool.get_executor(), job, asio::use_awaitable);
  co_return r;
}

}  // namespace

// One accepted connection, kept alive by its coroutine.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<PageServer::State> st, tcp::socket sock, std::uint64_t id)
      : st_(std::move(st)), stream_(std::move(sock)), id_(id) {}

  void start() {
    asio::co_spawn(stream_.get_executor(), run(), [st = st_](std::exception_ptr ex) { logFailure(*st, ex, "a page connection"); });
  }

  // From any thread: end the connection now if it waits for a request (or `force`), else after
  // the answer in progress.
  void stop(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      self->closing_ = true;
      if (self->idle_ || force) self->closeNow();
    });
  }

 private:
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      co_await serve();
    } catch (...) {
      // A failure inside one connection ends that connection only.
    }
    closeNow();
    std::lock_guard lk(st_->mu);
    st_->conns.erase(id_);
    st_->ended.notify_all();
    wakeAcceptLocked(st_);
  }

  asio::awaitable<void> serve() {
    // The first request's header is due within the limit from the connection's start; a later
    // one's from its first byte, and a kept-alive connection waits for that byte up to `idle`.
    const auto firstDue = std::chrono::steady_clock::now() + st_->limits.headerRead;
    bool first = true;
    for (;;) {
      idle_ = true;
      if (closing_) co_return;
      if (buf_.size() == 0) {
        if (!first) markIdle();
        const auto until = first ? firstDue : std::chrono::steady_clock::now() + st_->limits.idle;
        if (!co_await waitForRequest(until)) co_return;
      }
      if (!markBusy()) co_return;
      stream_.expires_at(first ? firstDue : std::chrono::steady_clock::now() + st_->limits.headerRead);
      first = false;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(boost::none);  // the body is read, within its own limit, only by a POST
      auto [headErr, headBytes] = co_await http::async_read_header(stream_, buf_, parser, tuple);
      if (headErr) {
        co_await refuseMalformed(headErr);
        co_return;
      }
      idle_ = false;
      stream_.expires_never();

      Reply r = co_await answer(parser);
      const auto& req = parser.get();
      // The server's own flag too: its shutdown sets it before it tells the connections, so an
      // answer that ends after the listener has closed is never taken for one to keep alive.
      const bool keep = req.keep_alive() && parser.is_done() && !r.close && !closing_ && !serverStopping();
      if (auto err = co_await write(req, r, keep)) co_return;
      if (!keep) {
        if (!parser.is_done()) {
          stream_.expires_after(st_->limits.headerRead);
          co_await readBody(parser, nullptr, kDiscardBytes);
          co_await linger();
        }
        co_return;
      }
    }
  }

  bool serverStopping() const {
    std::lock_guard lk(st_->mu);
    return st_->stopping;
  }

  // Waits until the next request's first byte can be read, or `until`; false when none came or
  // the connection ended.
  asio::awaitable<bool> waitForRequest(std::chrono::steady_clock::time_point until) {
    asio::steady_timer limit(stream_.get_executor(), until);
    waiting_ = true;
    limit.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->waiting_) self->closeNow();
    });
    auto [err] = co_await stream_.socket().async_wait(tcp::socket::wait_read, tuple);
    waiting_ = false;
    limit.cancel();
    co_return !err && !closing_;
  }

  void markIdle() {
    std::lock_guard lk(st_->mu);
    auto& slot = st_->conns.at(id_);
    slot.idle = true;
    slot.idleSince = ++st_->idleSeq;
    wakeAcceptLocked(st_);
  }

  // A request has begun; false when the connection was chosen to make room first.
  bool markBusy() {
    std::lock_guard lk(st_->mu);
    auto& slot = st_->conns.at(id_);
    if (slot.evicted) return false;
    slot.idle = false;
    return true;
  }

  asio::awaitable<Reply> answer(http::request_parser<http::buffer_body>& parser) {
    const auto& req = parser.get();
    const int port = st_->port;
    // A request with several Host fields names no one page: which of them counts is not defined.
    const auto hosts = req.equal_range(http::field::host);
    const bool oneHost = hosts.first != hosts.second && std::next(hosts.first) == hosts.second;
    if (!oneHost || !ownHost(hosts.first->value(), port)) {
      co_return text(http::status::misdirected_request,
                     "This page is only for this computer: open http://127.0.0.1:" + std::to_string(port));
    }
    std::string_view path = req.target();
    if (!path.starts_with('/')) {
      // The absolute form names the page in its authority, which is held to the Host field's rule.
      if (auto u = boost::urls::parse_absolute_uri(path)) {
        if (u->scheme_id() != boost::urls::scheme::http || !ownHost(u->encoded_authority(), port)) {
          co_return text(http::status::misdirected_request,
                         "This page is only for this computer: open http://127.0.0.1:" + std::to_string(port));
        }
        path = u->encoded_path();
        if (path.empty()) path = "/";
      }
    } else if (const auto q = path.find('?'); q != std::string_view::npos) {
      path = path.substr(0, q);
    }
    const Route* route = nullptr;
    for (const auto& r : kRoutes) {
      if (r.path == path) route = &r;
    }
    if (!route) co_return text(http::status::not_found, "404 page not found");
    const http::verb m = req.method();
    const bool allowed = route->method == m || (route->method == http::verb::get && m == http::verb::head);
    if (!allowed) {
      Reply r = text(http::status::method_not_allowed, "Method Not Allowed");
      r.allow = route->method == http::verb::get ? "GET, HEAD" : "POST";
      co_return r;
    }

    switch (route->handler) {
      case Handler::page: {
        auto job = [this] {
          std::string html;
          const pageStatus s = st_->hooks.status();
          if (auto err = renderPage(s, st_->hooks.csrf, html)) {
            st_->hooks.log("the page couldn't be made: " + err.text());
          }
          return Reply{http::status::ok, "text/html; charset=utf-8", std::move(html), "", false};
        };
        Reply r = co_await offload(st_->work, job);
        co_return r;
      }
      case Handler::status: {
        auto job = [this] { return jsonReply(encodeStatus(st_->hooks.status())); };
        Reply r = co_await offload(st_->work, job);
        co_return r;
      }
      case Handler::asset: {
        const auto bytes = embeddedFile("web/" + std::string(route->asset));
        if (!bytes) co_return text(http::status::not_found, "404 page not found");
        co_return Reply{http::status::ok, std::string(assetType(route->asset)), std::string(*bytes), "", false};
      }
      default:
        co_return co_await post(parser, route->handler);
    }
  }

  // The checks of a state-changing request, in their order, then the sign-in action.
  asio::awaitable<Reply> post(http::request_parser<http::buffer_body>& parser, Handler h) {
    const auto& req = parser.get();
    const auto origin = req.find(http::field::origin);
    if (origin == req.end() || !origin->value().starts_with("http://") ||
        !ownHost(origin->value().substr(7), st_->port)) {
      co_return text(http::status::forbidden, "refused");
    }
    const auto token = req.find("X-CSRF-Token");
    if (token == req.end() || !sameSecret(token->value(), st_->hooks.csrf)) {
      co_return text(http::status::forbidden, "refused: reload the page");
    }
    if (!req[http::field::content_type].starts_with("application/json")) {
      co_return text(http::status::unsupported_media_type, "refused");
    }

    std::string body;
    if (auto ok = co_await readPostBody(parser, body); !ok) {
      Reply r = text(http::status::bad_request, "bad request");
      r.close = true;
      co_return r;
    }
    const std::size_t limit = st_->limits.body;
    auto values = textMap(std::string_view(body).substr(0, std::min(body.size(), limit)));
    if (!values) co_return text(http::status::bad_request, "bad request");

    const auto& v = *values;
    auto job = [this, h, &v] {
      const PageHooks& hooks = st_->hooks;
      link::flowAnswer a;
      switch (h) {
        case Handler::login:
          a = member(v, "relink") == "true" && hooks.relink ? hooks.relink(member(v, "email"), member(v, "password"))
                                                             : hooks.login(member(v, "email"), member(v, "password"));
          break;
        case Handler::code:
          a = hooks.code(member(v, "code"));
          break;
        case Handler::replace:
          a = hooks.replace();
          break;
        default:
          hooks.cancel();
          break;
      }
      return jsonReply(answerJSON(a));
    };
    // A cancel doesn't queue behind the step it is meant to cut short.
    Reply r = co_await offload(h == Handler::cancel ? st_->work : st_->flow, job);
    co_return r;
  }

  // Asks for the body if the client waits to be asked, and reads it within the body limit.
  asio::awaitable<bool> readPostBody(http::request_parser<http::buffer_body>& parser, std::string& body) {
    if (parser.is_done()) co_return true;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      auto [contErr, n] = co_await http::async_write(stream_, cont, tuple);
      if (contErr) co_return false;
    }
    co_return co_await readBody(parser, &body, st_->limits.body);
  }

  // Reads the body until it ends or passes `limit` by a byte, keeping it in `body` unless that is
  // null; false when the connection failed.
  asio::awaitable<bool> readBody(http::request_parser<http::buffer_body>& parser, std::string* body,
                                 std::size_t limit) {
    std::array<char, 64 * 1024> chunk;  // a large body, even one thrown away, takes few reads
    std::size_t total = 0;
    while (!parser.is_done() && total <= limit) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [err, n] = co_await http::async_read(stream_, buf_, parser, tuple);
      if (err && err != http::error::need_buffer) co_return false;
      const std::size_t got = chunk.size() - parser.get().body().size;
      total += got;
      if (body) body->append(chunk.data(), got);
    }
    co_return true;
  }

  asio::awaitable<Error> write(const http::request<http::buffer_body>& req, const Reply& r, bool keep) {
    http::response<http::string_body> res{r.status, req.version()};
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::x_frame_options, "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, r.type);
    if (!r.allow.empty()) res.set(http::field::allow, r.allow);
    res.body() = r.body;
    res.prepare_payload();
    res.keep_alive(keep);
    error_code err;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(err, std::ignore) = co_await http::async_write_header(stream_, sr, tuple);
    } else {
      std::tie(err, std::ignore) = co_await http::async_write(stream_, res, tuple);
    }
    if (err) co_return Error(net::errorText(err));
    co_return Error();
  }

  // A request that isn't HTTP gets the short plain answer and the connection ends.
  asio::awaitable<void> refuseMalformed(error_code err) {
    if (err.category() != http::make_error_code(http::error::bad_target).category() ||
        err == http::error::end_of_stream || err == http::error::partial_message) {
      co_return;
    }
    const std::string_view answer =
        err == http::error::header_limit
            ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large"
            : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request";
    stream_.expires_after(st_->limits.headerRead);
    co_await asio::async_write(stream_, asio::buffer(answer.data(), answer.size()), tuple);
    co_await linger();
  }

  // Closes the sending side and reads a little of what the client still sends before closing, so
  // that the client reads the answer instead of a reset.
  asio::awaitable<void> linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [err, n] = co_await stream_.async_read_some(asio::buffer(scratch), tuple);
      if (err) break;
      total += n;
    }
  }

  void closeNow() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::shared_ptr<PageServer::State> st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::uint64_t id_;
  bool idle_ = true;      // waiting for a request or reading its header
  bool waiting_ = false;  // in waitForRequest
  bool closing_ = false;  // the server is shutting down, or the connection makes room
};

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<PageServer::State> st) {
  for (;;) {
    tcp::socket sock(asio::make_strand(st->io));
    auto [err] = co_await st->acceptor.async_accept(sock, tuple);
    if (!st->acceptor.is_open() || err == asio::error::operation_aborted) co_return;
    if (err) {
      // Out of descriptors or the like: wait a moment instead of spinning.
      asio::steady_timer pause(st->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple);
      continue;
    }
    // A place for the new connection: the longest idle one closes to make it, and while every
    // connection is in the middle of a request the new one waits.
    std::shared_ptr<Conn> c;
    for (;;) {
      std::shared_ptr<Conn> victim;
      {
        std::lock_guard lk(st->mu);
        if (st->stopping) co_return;
        if (st->conns.size() < st->limits.connections) {
          const auto id = st->nextId++;
          c = std::make_shared<Conn>(st, std::move(sock), id);
          st->conns.emplace(id, PageServer::State::Slot{c, true, ++st->idleSeq, false});
          break;
        }
        PageServer::State::Slot* oldest = nullptr;
        for (auto& [id, slot] : st->conns) {
          if (slot.idle && !slot.evicted && (!oldest || slot.idleSince < oldest->idleSince)) oldest = &slot;
        }
        if (oldest) {
          oldest->evicted = true;
          victim = oldest->conn.lock();
        }
        st->acceptWaiting = true;
      }
      if (victim) victim->stop(true);
      st->room.expires_at(asio::steady_timer::time_point::max());
      co_await st->room.async_wait(tuple);
    }
    c->start();
  }
}

}  // namespace

Result<std::shared_ptr<PageServer>> PageServer::listen(net::IoRuntime& io, int port, PageHooks hooks,
                                                       PageLimits limits) {
  std::shared_ptr<PageServer> srv(new PageServer());
  srv->st_ = std::make_shared<State>(io.context(), std::move(hooks), limits);
  auto& acc = srv->st_->acceptor;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  error_code ec;
  auto failed = [&](const char* step) {
    return errorf("listen tcp 127.0.0.1:{}: {}: {}", port, step, net::errorText(ec));
  };
  if (acc.open(ep.protocol(), ec)) return failed("socket");
#if !defined(_WIN32)
  // Lets a restarted server take its port back at once; on Windows the same option would let
  // two servers share the port, so it stays off there.
  if (acc.set_option(tcp::acceptor::reuse_address(true), ec)) return failed("setsockopt");
#endif
  if (acc.bind(ep, ec)) return failed("bind");
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return failed("listen");
  srv->st_->port = acc.local_endpoint(ec).port();
  if (ec) return failed("address");
  return srv;
}

PageServer::~PageServer() {
  shutdown(std::chrono::nanoseconds(0));
  st_->work.join();
  st_->flow.join();
}

int PageServer::port() const { return st_->port; }

void PageServer::serve() {
  asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_),
                 [st = st_](std::exception_ptr ex) { logFailure(*st, ex, "the page's listener"); });
}

bool PageServer::shutdown(std::chrono::nanoseconds limit) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    for (auto& [id, slot] : st_->conns) {
      if (auto c = slot.conn.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    error_code ec;
    st->acceptor.close(ec);
    st->room.cancel();
  });
  for (auto& c : live) c->stop(false);
  live.clear();

  std::unique_lock lk(st_->mu);
  if (st_->ended.wait_for(lk, limit, [&] { return st_->conns.empty(); })) return true;
  for (auto& [id, slot] : st_->conns) {
    if (auto c = slot.conn.lock()) c->stop(true);
  }
  return false;
}

}  // namespace velnor::page

#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <type_traits>

#include "base/text.h"
#include "net/blocking.h"
#include "net/errtext.h"
#include "net/dial.h"
#include "net/io.h"
#include "net/tls.h"

namespace velnor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

using Answer = std::shared_ptr<Outcome<Result<HttpResponse>>>;

// One exchange on its own strand, kept alive by its coroutine until that ends.
template <bool Tls>
class Exchange final : public std::enable_shared_from_this<Exchange<Tls>> {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Exchange(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls)
      : strand_(asio::make_strand(ctx)), tls_(std::move(tls)), resolver_(strand_) {
    if constexpr (Tls) {
      stream_.emplace(strand_, *tls_);
    } else {
      stream_.emplace(strand_);
    }
  }

  void start(Endpoint ep, http::request<http::string_body> req, std::size_t maxBody, Answer out) {
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, steps(std::move(ep), std::move(req), maxBody),
                   asio::bind_executor(strand_, [self, out = std::move(out)](std::exception_ptr ex, Error err) {
                     self->running_ = false;
                     self->finish();
                     if (ex) err = Error("the request failed unexpectedly");
                     if (err) {
                       out->set(std::move(err));
                     } else {
                       out->set(std::move(self->answer_));
                     }
                   }));
  }

  void abort(std::string why) {
    asio::post(strand_, [self = this->shared_from_this(), why = std::move(why)]() mutable {
      if (!self->running_ || self->aborted_) return;
      self->aborted_ = true;
      self->abortWhy_ = std::move(why);
      self->finish();
    });
  }

 private:
  asio::awaitable<Error> steps(Endpoint ep, http::request<http::string_body> req,
                                              std::size_t maxBody) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    const std::string where = hostPort(ep);

    auto stopped = [this] { return aborted_ ? Error(abortWhy_) : Error(); };
    if (Error e = co_await dialSteps(resolver_, *stream_, ep, stopped)) co_return e;

    auto [writeErr, written] = co_await http::async_write(*stream_, req, tuple);
    if (aborted_) co_return Error(abortWhy_);
    if (writeErr) co_return errorf("sending the request to {}: {}", where, errorText(writeErr));

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the cap below keeps what we read, not what the peer sends
    if (req.method() == http::verb::head) parser.skip(true);
    auto [headErr, headBytes] = co_await http::async_read_header(*stream_, buf, parser, tuple);
    if (aborted_) co_return Error(abortWhy_);
    if (headErr) co_return errorf("reading the answer from {}: {}", where, errorText(headErr));

    HttpResponse& r = answer_;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::array<char, 64 * 1024> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [bodyErr, n] = co_await http::async_read(*stream_, buf, parser, tuple);
      if (aborted_) co_return Error(abortWhy_);
      if (bodyErr && bodyErr != http::error::need_buffer) {
        co_return errorf("reading the answer from {}: {}", where, errorText(bodyErr));
      }
      const std::size_t got = chunk.size() - parser.get().body().size;
      const std::size_t room = maxBody - r.body.size();
      r.body.append(chunk.data(), std::min(got, room));
      if (got > room) {
        r.truncated = true;
        break;
      }
    }
    co_return Error();
  }

  void finish() {
    resolver_.cancel();
    beast::get_lowest_layer(*stream_).close();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::ssl::context> tls_;
  tcp::resolver resolver_;
  std::optional<Stream> stream_;
  HttpResponse answer_;
  bool running_ = true;
  bool aborted_ = false;
  std::string abortWhy_;
};

template <bool Tls>
void launch(IoRuntime& io, std::shared_ptr<asio::ssl::context> tls, Endpoint ep,
            http::request<http::string_body> req, std::size_t maxBody, const Answer& out,
            std::function<void(std::string)>& abort) {
  auto ex = std::make_shared<Exchange<Tls>>(io.context(), std::move(tls));
  ex->start(std::move(ep), std::move(req), maxBody, out);
  abort = [ex](std::string why) { ex->abort(std::move(why)); };
}

}  // namespace

Result<HttpResponse> httpRequest(IoRuntime& io, std::string_view method, std::string_view url,
                                 const HttpHeaders& headers, std::string body, std::chrono::nanoseconds limit,
                                 std::size_t maxBody, StopSignal* stop) {
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return errorf("{} isn't an HTTP method", quote(method));
  if (Error e = checkHeaders(headers)) return e;
  auto ep = parseEndpoint(url, "http", "https");
  if (!ep) return ep.error();

  http::request<http::string_body> req{verb, ep->target, 11};
  req.set(http::field::host, ep->hostHeader);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();

  auto out = std::make_shared<Outcome<Result<HttpResponse>>>();
  std::function<void(std::string)> abort;
  if (ep->tls) {
    auto tls = clientTlsContext();
    if (!tls) return tls.error();
    launch<true>(io, std::move(*tls), std::move(*ep), std::move(req), maxBody, out, abort);
  } else {
    launch<false>(io, nullptr, std::move(*ep), std::move(req), maxBody, out, abort);
  }
  std::optional<StopSignal::Id> cut;
  if (stop) {
    cut = stop->subscribe([out, abort] {
      const std::string why = "the request was cancelled";
      if (out->set(Error(why))) abort(why);
    });
  }
  auto [r, timedOut] =
      out->waitOr(limit, errorf("{} {} timed out after {}", method, url, formatDuration(limit)));
  if (cut) stop->unsubscribe(*cut);
  // Name lookups can't be called back: return now and let the abandoned exchange wind down.
  if (timedOut) abort(r.error().text());
  return std::move(r);
}

}  // namespace velnor::net

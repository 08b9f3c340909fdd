/*
 * Runs one HTTP request for a caller that waits. The calling thread checks and builds the request,
 * makes a transport on a fresh strand and starts an Exchange; from then on the exchange's state is
 * touched only on that strand. There it dials, writes the request, reads the head and then the
 * body in chunks, and settles a shared Outcome. If the time limit or a stop signal ends the wait
 * first, the exchange is aborted by closing its transport and winds down on its own.
 */
#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>

#include "base/text.h"
#include "net/blocking.h"
#include "net/endpoint.h"
#include "net/errtext.h"
#include "net/fault.h"
#include "net/io.h"
#include "net/transport.h"

namespace velnor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

using Answer = std::shared_ptr<Outcome<Result<HttpResponse>>>;
using Request = http::request<http::string_body>;

// One exchange on its transport's strand: the transport dials (and for https verifies the peer),
// then the request and its answer go over it. Kept alive by the operation under way.
class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(std::unique_ptr<Transport> t) : transport_(std::move(t)), stream_(*transport_) {}

  // Posted, since the caller is on its own thread and the transport may be used only on its
  // strand. The completion handler holds `self` while the dial runs, so a plain reference is
  // enough for the abort check.
  void start(Endpoint ep, Request req, std::size_t maxBody, Answer out) {
    asio::post(transport_->executor(), [self = shared_from_this(), ep = std::move(ep), req = std::move(req), maxBody,
                                        out = std::move(out)]() mutable {
      Exchange& x = *self;
      x.transport_->dial(ep, [&x] { return x.aborted_ ? Error(x.abortWhy_) : Error(); },
                         [self = std::move(self), where = hostPort(ep), req = std::move(req), maxBody,
                          out = std::move(out)](Error err) mutable {
                           if (err) return self->end(std::move(err), out);
                           talk(std::move(self), std::move(where), std::move(req), maxBody, std::move(out));
                         });
    });
  }

  // Closing the transport makes the operation under way complete with an error, which brings the
  // coroutine to its next `aborted_` check. The first reason stays, and an abort that arrives
  // after end() does nothing.
  void abort(std::string why) {
    asio::post(transport_->executor(), [self = shared_from_this(), why = std::move(why)]() mutable {
      if (!self->running_ || self->aborted_) return;
      self->aborted_ = true;
      self->abortWhy_ = std::move(why);
      self->transport_->close();
    });
  }

 private:
  void end(Error err, const Answer& out) {
    running_ = false;
    transport_->close();
    if (err) {
      out->set(std::move(err));
    } else {
      out->set(std::move(answer_));
    }
  }

  // Once dialled: the request, then its answer.
  static void talk(std::shared_ptr<Exchange> self, std::string where, Request req, std::size_t maxBody, Answer out) {
    // `ex` and `x` are taken before `self` moves into the completion handler, as the evaluation
    // order of co_spawn's arguments isn't fixed. That handler keeps the exchange alive while the
    // coroutine uses its members.
    const auto ex = self->transport_->executor();
    Exchange& x = *self;
    asio::co_spawn(ex, x.exchange(std::move(where), std::move(req), maxBody),
                   asio::bind_executor(ex, [self = std::move(self), out = std::move(out)](std::exception_ptr failed,
                                                                                          Error err) {
                     if (failed) err = Error("the request failed unexpectedly");
                     self->end(std::move(err), out);
                   }));
  }

  asio::awaitable<Error> exchange(std::string where, Request req, std::size_t maxBody) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [writeErr, written] = co_await http::async_write(stream_, req, tuple);
    // Asked before the operation's own error: after an abort that error only reflects the closed
    // socket, while `abortWhy_` has the reason.
    if (aborted_) co_return Error(abortWhy_);
    if (writeErr) co_return errorf("sending the request to {}: {}", where, errorText(writeErr));

    // Shared by the head and body reads, since reading the head may already take in the start of
    // the body.
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the cap below keeps what we read, not what the peer sends
    // An answer to HEAD may give a Content-Length yet has no body; without this the parser would
    // wait for one.
    if (req.method() == http::verb::head) parser.skip(true);
    auto [headErr, headBytes] = co_await http::async_read_header(stream_, buf, parser, tuple);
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
      auto [bodyErr, n] = co_await http::async_read(stream_, buf, parser, tuple);
      if (aborted_) co_return Error(abortWhy_);
      // need_buffer only means that the chunk is full; its bytes are taken and the loop goes on.
      if (bodyErr && bodyErr != http::error::need_buffer) {
        co_return errorf("reading the answer from {}: {}", where, errorText(bodyErr));
      }
      const std::size_t got = chunk.size() - parser.get().body().size;
      // The body never holds more than `maxBody`, so this can't wrap. With a cap of 100000, a full
      // first chunk adds 65536 bytes and leaves room for 34464; a full second one adds just those
      // and marks the answer truncated. A body of exactly `maxBody` bytes isn't marked.
      const std::size_t room = maxBody - r.body.size();
      r.body.append(chunk.data(), std::min(got, room));
      if (got > room) {
        r.truncated = true;
        break;
      }
    }
    co_return Error();
  }

  std::unique_ptr<Transport> transport_;
  // Built from `*transport_`, so it must stay declared after it.
  TransportStream stream_;
  HttpResponse answer_;
  bool running_ = true;
  bool aborted_ = false;
  std::string abortWhy_;
};

}  // namespace

Result<HttpResponse> httpRequest(IoRuntime& io, std::string_view method, std::string_view url,
                                 const HttpHeaders& headers, std::string body, std::chrono::nanoseconds limit,
                                 std::size_t maxBody, StopSignal* stop) {
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return errorf("{} isn't an HTTP method", quote(method));
  if (Error e = checkHeaders(headers)) return e;
  auto ep = parseEndpoint(url, "http", "https");
  if (!ep) return ep.error();

  Request req{verb, ep->target, 11};
  req.set(http::field::host, ep->hostHeader);
  // set() replaces a field of the same name: the last of repeated caller headers wins, and a
  // caller's "Host" replaces the one from the URL.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();

  // The TLS transport reads the trusted roots here, on the caller's thread.
  const auto strand = asio::make_strand(io.context());
  auto transport = ep->tls ? tlsTransport(strand) : Result<std::unique_ptr<Transport>>(plainTransport(strand));
  if (!transport) return transport.error();
  // Shared, because the caller can return while the exchange is still running and has yet to
  // settle it.
  auto out = std::make_shared<Outcome<Result<HttpResponse>>>();
  auto ex = std::make_shared<Exchange>(std::move(*transport));
  ex->start(std::move(*ep), std::move(req), maxBody, out);
  const auto abort = [ex](std::string why) { ex->abort(std::move(why)); };
  std::optional<StopSignal::Id> cut;
  if (stop) {
    // Settling comes first, so the waiting caller needn't wait for the exchange to wind down.
    cut = stop->subscribe([out, abort] {
      const std::string why = "the request was cancelled";
      if (out->set(Error(why))) abort(why);
    });
  }
  auto [r, timedOut] =
      out->waitOr(limit, Error::of(exchangeTimedOut{}, fmt::format("{} {} timed out after {}", method, url,
                                                                    formatDuration(limit))));
  if (cut) stop->unsubscribe(*cut);
  // Name lookups can't be called back: return now and let the abandoned exchange wind down.
  if (timedOut) abort(r.error().text());
  return std::move(r);
}

}  // namespace velnor::net

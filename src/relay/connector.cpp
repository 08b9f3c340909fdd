#include "relay/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "base/limits.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/fault.h"
#include "net/io.h"
#include "net/ws/connection.h"
#include "relay/host.h"
#include "relay/session.h"

namespace velnor {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct attempt {
  std::chrono::nanoseconds connected{0};  // zero when the dial failed
  int closeCode = -1;                     // the peer's close frame status, or -1
  Error err;
  std::string cause;                      // a failed dial's relay::cause
};

}  // namespace

namespace relay {

std::string hostOf(std::string_view url) {
  std::string_view s = url;
  if (s.starts_with("wss://")) s.remove_prefix(6);
  if (s.starts_with("ws://")) s.remove_prefix(5);
  return std::string(s.substr(0, s.find_first_of("/?")));
}

std::string shortNetErr(const Error& err) {
  const std::string& t = err.text();
  const auto pos = t.rfind(": ");
  if (pos == std::string::npos || pos + 2 >= t.size()) return t;
  return t.substr(pos + 2);
}

std::string dialCause(const Error& dialErr) {
  if (const auto* st = errorAs<net::ws::HandshakeStatus>(dialErr)) {
    if (st->status == 401 || st->status == 403) return cause::linkRefused;
    if (st->status >= 500 && st->status <= 599) return cause::appTrouble;
    return cause::unreachable;
  }
  return std::string(net::faultCause(dialErr));
}

}  // namespace relay

namespace {

// Suspends the connector until `begin` hands the callback it is given a value, then resumes it on
// its strand. The callback is called once, from any thread.
template <class T, class Begin>
asio::awaitable<T> until(Begin begin) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [begin = std::move(begin)](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        begin([h](T v) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
        });
      },
      asio::use_awaitable);
}

// Runs `fn` on the host's task pool and resumes with its result: the connector's steps that take
// the program's locks, read or write files or close SQLite connections stay off the network thread.
template <class Fn>
auto onPool(relay::Host& host, Fn fn) -> asio::awaitable<decltype(fn())> {
  return until<decltype(fn())>([&host, fn = std::move(fn)](auto resume) mutable {
    // Without a thread for it (none could be started), the step runs here rather than never.
    if (Error e = host.tasks().run([fn, resume] { resume(fn()); })) resume(fn());
  });
}

// How long a stopped connection's close handshake may take: well within a service stop's wait.
constexpr std::chrono::seconds kGoAwayLimit{2};

// One connection from dial to end. Session tasks join `wg`.
asio::awaitable<attempt> connectOnce(relay::Host& app, relay::connector& c, WaitGroup& wg) {
  auto dialed = co_await until<Result<std::shared_ptr<net::ws::Connection>>>([&app, &c](auto resume) {
    Error started = app.tasks().run([&app, &c, resume] {  // the TLS set-up reads the trusted roots
      app.setState("connecting");
      const net::ws::Headers headers{
          {"Authorization", "Bearer " + c.token},
          {"X-Velnor-Server", std::string(kVersion)},
          {"User-Agent", std::string(userAgent())},
      };
      net::ws::Connection::dialAsync(*app.io(), c.url, headers, app.timing().dialTimeout,
                                     app.timing().readLimit, *c.ctx, resume);
    });
    if (started) resume(Result<std::shared_ptr<net::ws::Connection>>(started));
  });
  if (!dialed) {
    std::string cause = relay::dialCause(dialed.error());
    if (const auto* st = errorAs<net::ws::HandshakeStatus>(dialed.error())) {
      co_return attempt{std::chrono::nanoseconds(0), -1, errorf("the app answered HTTP {}", st->status),
                        std::move(cause)};
    }
    co_return attempt{std::chrono::nanoseconds(0), -1,
                      errorf("can't reach {}: {}", relay::hostOf(c.url), relay::shortNetErr(dialed.error())),
                      std::move(cause)};
  }
  std::shared_ptr<net::ws::Connection> ws = std::move(dialed).value();
  const auto start = SteadyClock::now();
  std::shared_ptr<StopSignal> conn;  // the connection's own context
  StopSignal::Id cut = 0;
  std::shared_ptr<relay::session> s;

  // The session and the hello (which reads the database's size and the backups folder) are made
  // on the pool; from its start the connection runs itself on its strand until onEnd.
  Error why = co_await until<Error>([&](auto ended) {
    Error started = app.tasks().run([&, ended] {
      // Reached: the problem of the attempts before is over, and what is missing now is the welcome.
      app.setLastError("", relay::cause::noWelcome);
      conn = std::make_shared<StopSignal>(c.ctx);
      // A stop says so to the web application (1001, going away) rather than just dropping the line.
      cut = conn->subscribe([ws] { ws->goAway(kGoAwayLimit); });
      s = relay::session::newSession(
          app, [ws](std::string bytes, Budget::Hold room) -> Error { return ws->post(std::move(bytes), std::move(room)); },
          wg,
          // A close that fails finds the connection ending already, which is what the caller asks for.
          [ws](int code, const std::string& reason) { (void)ws->close(code, reason); },
          [ws] { ws->resumeReading(); });

      // The hello goes into the write queue before anything can be answered.
      (void)ws->post(app.helloJSON());

      net::ws::Driven how;
      how.onMessage = [s = s](std::string_view message) { s->handle(message); };
      how.onReaderWaits = [s = s] { s->readerWaits(); };
      how.onEnd = ended;
      how.onPingLost = [&app] {
        app.logf("no answer to a ping in {}: dropping the connection", formatDuration(app.timing().pingTimeout));
      };
      how.onTick = [s = s] { s->tick(); };
      how.holdReading = [s = s] { return s->holdReading(); };
      how.tickEvery = app.timing().idleCheck;
      how.writeLimit = app.timing().sendTimeout;
      how.pingEvery = app.timing().pingEvery;
      how.pingWait = app.timing().pingTimeout;
      ws->start(std::move(how));
    });
    if (started) ended(started);
  });

  co_return co_await onPool(app, [&] {
    const auto* closed = errorAs<net::ws::Closed>(why);
    const int code = closed ? closed->code : -1;
    ws->closeNow();
    if (s) s->close();
    if (conn) {
      conn->fire();
      conn->unsubscribe(cut);
    }
    conn.reset();
    s.reset();
    ws.reset();
    return attempt{SteadyClock::now() - start, code, why, ""};
  });
}

// What follows an attempt: the back-off's next wait, or the end of the connector.
struct verdict {
  bool over = false;
  std::chrono::nanoseconds wait{0};
};

// The back-off's memory across attempts.
struct series {
  std::chrono::nanoseconds wait;  // the doubling rule's next value
  std::string lastReason;
  std::optional<SteadyClock::time_point> lastLogged;
  std::mt19937_64 random{std::random_device{}()};

  // The wait to make of the rule's value `rule` (see Timing::spreadRedials).
  std::chrono::nanoseconds draw(std::chrono::nanoseconds rule, bool spread) {
    if (!spread) return rule;
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(rule).count();
    if (whole < 2) return rule;
    std::uniform_int_distribution<std::int64_t> pick((whole + 1) / 2, whole);
    return std::chrono::milliseconds(pick(random));
  }
};

// Logs the attempt's end, sets the state and decides what comes next; may save config.json.
verdict settle(relay::Host& app, const relay::connector& c, const attempt& a, series& ser) {
  if (c.ctx->fired() || app.linkToken() != c.token) return {true};  // stopped or replaced
  app.setState("offline");
  if (a.closeCode == 4401) {
    app.logf("Velnor no longer knows this server's link (4401): not linked; the database is kept as it is");
    app.forgetLink(false, unlinkedBy::velnorForgot);
    return {true};
  }
  if (a.closeCode == 4409) {
    app.logf("another connection with this link took over (4409): trying again in {}",
             formatDuration(app.timing().takeoverWait));
    app.setLastError("Another computer is using this link.", relay::cause::takeover);
    ser.wait = app.timing().backoffMin;
    return {false, app.timing().takeoverWait};
  }
  if (a.connected >= app.timing().stableAfter) ser.wait = app.timing().backoffMin;
  const std::string reason = a.err ? a.err.text() : "connection lost";
  if (a.connected.count() == 0) {
    app.setLastError("Can't reach Velnor.", a.cause);
  } else {
    app.setLastError("", relay::cause::lost);
  }
  const auto now = SteadyClock::now();
  const auto thisWait = ser.draw(ser.wait, app.timing().spreadRedials);
  if (reason != ser.lastReason || !ser.lastLogged || now - *ser.lastLogged > app.timing().repeatLogAfter) {
    app.logf("not connected ({}): trying again in {}", reason, formatDuration(thisWait));
    ser.lastReason = reason;
    ser.lastLogged = now;
  }
  ser.wait = std::min(ser.wait * 2, app.timing().backoffMax);
  return {false, thisWait};
}

// The wait between attempts, and whether the connector's stop has come (both on its strand).
struct pause {
  explicit pause(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

asio::awaitable<void> run(relay::Host& app, std::shared_ptr<relay::connector> c) {
  WaitGroup wg;
  const auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<pause>(ex);
  const auto sub = c->ctx->subscribe([p, ex] {
    asio::post(ex, [p] {
      p->stopped = true;
      p->timer.cancel();
    });
  });
  series ser{app.timing().backoffMin, {}, {}};
  for (;;) {
    const attempt a = co_await connectOnce(app, *c, wg);
    const verdict v = co_await onPool(app, [&] { return settle(app, *c, a, ser); });
    if (v.over || p->stopped) break;
    p->timer.expires_after(v.wait);
    co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (p->stopped) break;
  }
  c->ctx->unsubscribe(sub);  // its firing only posts, so this waits briefly at most
  co_await until<bool>([&wg](auto resume) { wg.onZero([resume] { resume(true); }); });
  app.setState("offline");
}

}  // namespace

void relay::connectLoop(Host& app, std::shared_ptr<connector> c) {
  app.startTrying();
  auto io = app.io();
  auto strand = asio::make_strand(io->context());
  asio::co_spawn(strand, run(app, c), [&app, c](std::exception_ptr failed) {
    // By now the connection, its session and the wait are gone: only the sessions' tasks were waited for.
    if (failed) app.logf("the connector ended unexpectedly: {}", exceptionText(failed));
    c->done->fire();
  });
}

}  // namespace velnor

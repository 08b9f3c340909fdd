#include "relay/connector.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/version.h"
#include "net/blocking.h"
#include "relay/host.h"
#include "relay/session.h"
#include "relay/websocket.h"

namespace velnor {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadLimit = 67174400;  // 64 MiB + 64 KiB per message

struct attempt {
  std::chrono::nanoseconds connected{0};  // zero when the dial failed
  int closeCode = -1;                     // the peer's close frame status, or -1
  Error err;
};

// The host name of a URL without port and without the brackets of an IPv6 literal.
std::string urlHost(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.host_address());
}

}  // namespace

namespace relay {

bool isLoopback(std::string_view host) {
  if (equalFoldASCII(host, "localhost")) return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

bool safeConnect(std::string_view server, std::string_view wsURL) {
  auto s = boost::urls::parse_uri(server);
  auto w = boost::urls::parse_uri(wsURL);
  if (!s || !w) return false;
  const std::string sh = urlHost(*s), wh = urlHost(*w);
  if (sh.empty() || wh.empty() || w->has_userinfo()) return false;
  const std::string scheme = lowerASCII(w->scheme());
  if (scheme == "wss") return equalFoldASCII(sh, wh);
  if (scheme == "ws") return isLoopback(sh) && isLoopback(wh);
  return false;
}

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

}  // namespace relay

namespace {

// One connection from dial to end. Session tasks join `wg`.
attempt connectOnce(relay::Host& app, relay::connector& c, WaitGroup& wg) {
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer " + c.token},
      {"X-Velnor-Server", std::string(kVersion)},
      {"User-Agent", std::string(userAgent())},
  };
  auto dialed = relay::WsConn::dial(*app.io(), c.url, headers, app.timing().dialTimeout, kReadLimit, *c.ctx);
  if (!dialed) {
    if (const auto* st = errorAs<relay::wsHandshakeStatus>(dialed.error())) {
      return {std::chrono::nanoseconds(0), -1, errorf("the app answered HTTP {}", st->status)};
    }
    return {std::chrono::nanoseconds(0), -1,
            errorf("can't reach {}: {}", relay::hostOf(c.url), relay::shortNetErr(dialed.error()))};
  }
  std::shared_ptr<relay::WsConn> ws = std::move(dialed).value();
  const auto start = SteadyClock::now();
  auto conn = std::make_shared<StopSignal>(c.ctx);  // the connection's own context
  const auto cut = conn->subscribe([ws] { ws->closeNow(); });

  auto s = relay::session::newSession(
      app, [ws](std::string bytes) -> Error { return ws->post(std::move(bytes)); }, wg);
  // A close that fails finds the connection ending already, which is what the caller asks for.
  s->closeWS = [ws](int code, const std::string& reason) { (void)ws->close(code, reason); };
  s->resumeReading = [ws] { ws->resumeReading(); };

  // The hello goes into the write queue before anything can be answered.
  (void)ws->post(app.helloJSON());

  // From here the connection runs itself on its strand; this thread only waits for its end.
  auto ended = std::make_shared<net::Outcome<Error>>();
  relay::WsDriven how;
  how.onMessage = [s](std::string message, bool more) { s->handle(message, more); };
  how.onEnd = [ended](const Error& why) { ended->set(why); };
  how.onPingLost = [&app] {
    app.logf("no answer to a ping in {}: dropping the connection", formatDuration(app.timing().pingTimeout));
  };
  how.onTick = [s] { s->tick(); };
  how.holdReading = [s] { return s->holdReading(); };
  how.tickEvery = app.timing().idleCheck;
  how.writeLimit = app.timing().sendTimeout;
  how.pingEvery = app.timing().pingEvery;
  how.pingWait = app.timing().pingTimeout;
  ws->start(std::move(how));
  Error why = ended->wait();

  const auto* closed = errorAs<relay::wsClosed>(why);
  const int code = closed ? closed->code : -1;
  ws->closeNow();
  s->close();
  conn->fire();
  conn->unsubscribe(cut);
  return {SteadyClock::now() - start, code, why};
}

}  // namespace

void relay::connectLoop(Host& app, connector& c) {
  WaitGroup wg;
  auto wait = app.timing().backoffMin;
  std::string lastReason;
  std::optional<SteadyClock::time_point> lastLogged;
  for (;;) {
    app.setState("connecting");
    attempt a = connectOnce(app, c, wg);
    if (c.ctx->fired() || app.linkToken() != c.token) break;  // stopped or replaced
    app.setState("offline");
    std::chrono::nanoseconds thisWait;
    if (a.closeCode == 4401) {
      app.logf("Velnor no longer knows this server's link (4401): not linked; the database is kept as it is");
      app.forgetLink(false);
      break;
    }
    if (a.closeCode == 4409) {
      app.logf("another connection with this link took over (4409): trying again in {}",
               formatDuration(app.timing().takeoverWait));
      app.setLastError("Another computer is using this link.");
      thisWait = app.timing().takeoverWait;
      wait = app.timing().backoffMin;
    } else {
      if (a.connected >= app.timing().stableAfter) wait = app.timing().backoffMin;
      const std::string reason = a.err ? a.err.text() : "connection lost";
      app.setLastError(a.connected.count() == 0 ? "Can't reach Velnor." : "");
      const auto now = SteadyClock::now();
      if (reason != lastReason || !lastLogged || now - *lastLogged > app.timing().repeatLogAfter) {
        app.logf("not connected ({}): trying again in {}", reason, formatDuration(wait));
        lastReason = reason;
        lastLogged = now;
      }
      thisWait = wait;
      wait = std::min(wait * 2, app.timing().backoffMax);
    }
    if (c.ctx->waitFor(thisWait)) break;
  }
  wg.wait();
  app.setState("offline");
}

}  // namespace velnor

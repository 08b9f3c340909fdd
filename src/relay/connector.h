// The connector: the one outbound WebSocket connection to the web application while config.json
// holds a link. It dials with the link token, sends the hello, pings, hands every text message to the
// connection's session, and after every loss waits by a doubling back-off (1 s ... 60 s) and dials
// again. Close code 4401 forgets the link and ends it; 4409 waits a minute. The App's syncConnector
// is the only way to start, replace or stop it. The connector has no thread of its own: it runs on
// the network executor, with its dial, the connection's end and the back-off as operations there,
// and its short blocking steps (the hello, the log, config.json, closing a session) on the Host's
// task pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace velnor::relay {

class connector {
 public:
  std::string token;  // the link token it authenticates with
  std::string url;    // the WebSocket address it dials
  std::shared_ptr<StopSignal> ctx = std::make_shared<StopSignal>();   // fired by cancel()
  std::shared_ptr<StopSignal> done = std::make_shared<StopSignal>();  // fired when its task has ended

  void cancel() { ctx->fire(); }
};

class Host;

// Starts the connector and returns at once. It dials, serves and redials until `c` is cancelled,
// its token is no longer the host's, or the link ends (4401); then, once its sessions' tasks have
// ended, it sets the state "offline" and fires `c->done`.
void connectLoop(Host& host, std::shared_ptr<connector> c);

// The host (and port) of a ws:// or wss:// address, for messages.
std::string hostOf(std::string_view url);
// The last ": "-part of an error's text, for messages.
std::string shortNetErr(const Error& err);
// The cause (relay::cause) of a failed dial, from its typed values.
std::string dialCause(const Error& dialErr);

}  // namespace velnor::relay

// The local page's HTTP server on 127.0.0.1, with its router and request guards.
//
// Contract:
// - Every answer carries the five security headers; a request whose Host is not this page's own
//   ("127.0.0.1:<port>" or "localhost:<port>", exactly, in one Host field) gets 421.
// - Routes by method and exact path: GET (and HEAD) of "/", "/status.json" and the three assets;
//   POST of the four sign-in actions. Other paths 404; another method 405 with Allow.
// - A POST must pass, in this order: Origin naming this page over http, the CSRF token (compared
//   in constant time), a JSON content type, and a body whose first JSON value, within 64 KiB, is
//   an object of texts (or null). The first failing check answers 403, 403, 415 or 400.
// - An absolute-form target ("http://127.0.0.1:<port>/status.json") is routed by its path; its
//   authority must name this page like the Host field, over http, or the answer is 421.
// - Each connection runs on its own strand of the I/O runtime. A request's header must arrive
//   within `headerRead` (counted from the connection's start, or from the first byte of a later
//   request); a kept-alive connection without a new request for `idle` is closed. At most
//   `connections` are open at once: a new one closes the one idle longest (waiting for a request,
//   no byte of it come yet), or, while every one is in the middle of a request, waits for a place.
//   The hooks, which may block, run on threads of the server's own, never on the network threads;
//   the sign-in actions one at a time, except a cancel, which runs beside them so that it can cut a
//   waiting one short.
// - shutdown stops accepting, ends idle connections at once and the others once their answer is
//   written, and after its limit ends whatever is left.
// The hooks are the server's only view of the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "link/flow.h"
#include "page/status.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::page {

struct PageHooks {
  std::string csrf;
  std::function<pageStatus()> status;
  std::function<link::flowAnswer(const std::string& email, const std::string& password)> login;
  // /api/login with "relink": "true", from a linked page's "Link to another clinic"; none: as login.
  std::function<link::flowAnswer(const std::string& email, const std::string& password)> relink;
  std::function<link::flowAnswer(const std::string& code)> code;
  std::function<link::flowAnswer()> replace;
  std::function<void()> cancel;
  std::function<void(const std::string& line)> log;  // one log line
};

struct PageLimits {
  std::chrono::nanoseconds headerRead = std::chrono::seconds(10);
  std::size_t body = 64 * 1024;
  std::chrono::nanoseconds idle = std::chrono::minutes(1);
  std::size_t connections = 64;
};

class PageServer {
 public:
  // Listens on 127.0.0.1:<port> (0: any free port). The listening failure is returned as it is.
  static Result<std::shared_ptr<PageServer>> listen(net::IoRuntime& io, int port, PageHooks hooks,
                                                    PageLimits limits = {});
  ~PageServer();  // ends every connection and waits for running hooks
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const;
  void serve();  // starts accepting
  // True when every connection had ended within `limit`.
  bool shutdown(std::chrono::nanoseconds limit);

  struct State;

 private:
  PageServer() = default;
  std::shared_ptr<State> st_;
};

// Whether a Host text names the page on `port`.
bool ownHost(std::string_view host, int port);

// The JSON of a sign-in answer: empty members left out, {} for none.
std::string answerJSON(const link::flowAnswer& a);

}  // namespace velnor::page

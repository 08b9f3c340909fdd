// One outbound HTTP/1.1 exchange over http or https, blocking the caller, run on the IoRuntime.
//
// Contract:
// - ONE time limit covers the whole exchange: name lookup, connect, TLS, sending the request and
//   reading the answer with its body. When it runs out the call returns at once with an error
//   that carries exchangeTimedOut (net/fault.h).
// - TLS is verified against the system's trusted roots (so SSL_CERT_FILE is honoured), with the
//   host name (or IP address) checked and SNI sent.
// - No redirect is followed: a 3xx is returned as the answer like any other status.
// - The request carries the caller's headers, "Host", and "Content-Length" when there is a body;
//   nothing else (no User-Agent of its own: the caller gives it).
// - At most `maxBody` bytes of the answer's body are read; the rest is left unread and the answer
//   is marked `truncated`.
// - Any failure before a whole answer (head and body) has come is an error; network errors keep
//   their own wording. Safe to call from many threads at once; each call has its own connection.
// - A `stop` that fires (or has fired) ends the call at once with "the request was cancelled".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace velnor::net {

class IoRuntime;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool truncated = false;  // the body went on past maxBody

  // The first header of that name (any letter case), or empty.
  std::string header(std::string_view name) const;
};

inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;

Result<HttpResponse> httpRequest(IoRuntime& io, std::string_view method, std::string_view url,
                                 const HttpHeaders& headers, std::string body, std::chrono::nanoseconds limit,
                                 std::size_t maxBody = kDefaultMaxBody, StopSignal* stop = nullptr);

}  // namespace velnor::net

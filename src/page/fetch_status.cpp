/*
 * Asks a loopback port for its status and sorts the outcome: a decoded status, no connection, or
 * some other answer.
 */
#include <fmt/format.h>

#include "base/version.h"
#include "net/fault.h"
#include "net/http_client.h"
#include "page/status.h"

namespace velnor::page {

Result<pageStatus> fetchStatus(net::IoRuntime& io, int port) {
  auto got = net::httpRequest(io, "GET", fmt::format("http://127.0.0.1:{}/status.json", port),
                              {{"User-Agent", std::string(userAgent())}}, "", std::chrono::seconds(3));
  if (!got) return got.error();
  // Checked before decoding, so an error page's body is never parsed as a status.
  if (got->status != 200) return errorf("HTTP {}", got->status);
  return decodeStatus(got->body);
}

portAnswer askPort(net::IoRuntime& io, int port) {
  portAnswer a;
  auto got = fetchStatus(io, port);
  if (got) {
    a.kind = portAnswer::Kind::velnor;
    a.status = std::move(got).value();
    return a;
  }
  // Kept for both failure kinds: a refused connection gives `nothing`, while a 404 or an
  // undecodable body gives `otherProgram`.
  a.error = got.error();
  // A failed dial is no one there; anything after the connection was made is someone else's.
  a.kind = errorAs<net::dialFault>(a.error) ? portAnswer::Kind::nothing : portAnswer::Kind::otherProgram;
  return a;
}

}  // namespace velnor::page

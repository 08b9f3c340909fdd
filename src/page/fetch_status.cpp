#include <fmt/format.h>

#include "base/version.h"
#include "net/http_client.h"
#include "page/status.h"

namespace velnor::page {

Result<pageStatus> fetchStatus(net::IoRuntime& io, int port) {
  auto got = net::httpRequest(io, "GET", fmt::format("http://127.0.0.1:{}/status.json", port),
                              {{"User-Agent", std::string(userAgent())}}, "", std::chrono::seconds(3));
  if (!got) return got.error();
  if (got->status != 200) return errorf("HTTP {}", got->status);
  return decodeStatus(got->body);
}

}  // namespace velnor::page

#include "net/dial.h"

#include "base/text.h"

namespace velnor::net {

std::string hostPort(const Endpoint& ep) {
  return ep.host.find(':') != std::string::npos ? "[" + ep.host + "]:" + ep.port : ep.host + ":" + ep.port;
}

Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errorf("the header {} can't be sent as it is", quote(name));
    }
  }
  return {};
}

}  // namespace velnor::net

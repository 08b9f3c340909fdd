#include "net/dial.h"

#include "base/text.h"

namespace velnor::net {

std::string hostPort(const Endpoint& ep) {
  return ep.host.find(':') != std::string::npos ? "[" + ep.host + "]:" + ep.port : ep.host + ":" + ep.port;
}

dialFault lookupFault(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // A lookup that can't get an answer at all, as opposed to one told there is no such name, is
  // what a computer without a network sees.
  if (ec == error::host_not_found_try_again || ec == error::network_down || ec == error::network_unreachable) {
    return dialFault::noNetwork;
  }
  return dialFault::notFound;
}

dialFault connectFault(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::network_unreachable || ec == error::network_down || ec == error::host_unreachable) {
    return dialFault::noNetwork;
  }
  if (ec == error::timed_out) return dialFault::timeout;
  return dialFault::connect;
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

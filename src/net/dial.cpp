#include "net/dial.h"

#include "base/text.h"

namespace velnor::net {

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

}  // namespace velnor::net

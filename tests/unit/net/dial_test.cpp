// The kind a failed dial step gives its error: what a person can do about it follows from it.
#include "net/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace velnor::net {
namespace {

namespace error = boost::asio::error;
using boost::system::error_code;

TEST(DialFault, LookupFailures) {
  const std::pair<error_code, dialFault> cases[] = {
      {error::host_not_found, dialFault::notFound},
      {error::no_data, dialFault::notFound},
      {error::host_not_found_try_again, dialFault::noNetwork},  // no name server could be asked
      {error::network_unreachable, dialFault::noNetwork},
      {error::no_recovery, dialFault::notFound},
  };
  for (const auto& [ec, want] : cases) EXPECT_EQ(lookupFault(ec), want) << ec.message();
}

TEST(DialFault, ConnectFailures) {
  const std::pair<error_code, dialFault> cases[] = {
      {error::network_unreachable, dialFault::noNetwork},
      {error::network_down, dialFault::noNetwork},
      {error::host_unreachable, dialFault::noNetwork},
      {error::timed_out, dialFault::timeout},
      {error::connection_refused, dialFault::connect},
      {error::connection_reset, dialFault::connect},
  };
  for (const auto& [ec, want] : cases) EXPECT_EQ(connectFault(ec), want) << ec.message();
}

}  // namespace
}  // namespace velnor::net

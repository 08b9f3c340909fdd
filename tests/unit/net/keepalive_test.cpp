// TCP keepalive as the dial sets it, read back from a connected loopback socket: all of it where
// the system tells (Linux), whether it is on where it only tells that (Windows).
#include "net/keepalive.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace velnor::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(KeepAlive, AConnectedSocketHoldsTheValuesAskedFor) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc), served(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(served);

  auto before = keepAliveOf(client);
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_FALSE(before->on);
  ASSERT_FALSE(setKeepAlive(client, kKeepAlive));
  auto after = keepAliveOf(client);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_TRUE(after->on);
#ifndef _WIN32
  EXPECT_EQ(after->idle, kKeepAlive.idle);
  EXPECT_EQ(after->interval, kKeepAlive.interval);
  EXPECT_EQ(after->count, kKeepAlive.count);
#endif
}

}  // namespace
}  // namespace velnor::net

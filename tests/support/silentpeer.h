// A loopback listener that never accepts: a TCP connection to it opens (the kernel completes the
// handshake) and then nothing ever answers, like a web application that hangs in the middle of a
// dial.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace velnor::test {

struct SilentPeer {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};

  unsigned short port() const { return acceptor.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
  std::string serverUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace velnor::test

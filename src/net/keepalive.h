// TCP keepalive on a connected socket, so that a peer that vanishes without a word (a machine
// switched off, a network gone) is found by the transport even while nothing is read or written:
// after `idle` without traffic the system probes every `interval`, and the connection fails once
// `count` probes in a row go unanswered (Windows sends its own fixed number of probes).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "base/error.h"

namespace velnor::net {

struct KeepAlive {
  bool on = false;
  std::chrono::seconds idle{0};      // 0 in keepAliveOf(): the system doesn't say
  std::chrono::seconds interval{0};  // likewise
  int count = 0;                     // likewise
};

// What the relay's connection asks for: a silent peer is found within about a minute and a half.
inline constexpr KeepAlive kKeepAlive{true, std::chrono::seconds(30), std::chrono::seconds(10), 6};

Error setKeepAlive(boost::asio::ip::tcp::socket& s, const KeepAlive& k);
// What the socket holds, as far as the system tells (for tests).
Result<KeepAlive> keepAliveOf(boost::asio::ip::tcp::socket& s);

}  // namespace velnor::net

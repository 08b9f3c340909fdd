// Which addresses the server may dial for the web application.
#include "net/endpoint.h"

#include <gtest/gtest.h>

namespace velnor::net {
namespace {

TEST(Addresses, SafeConnect) {
  struct Case {
    const char* server;
    const char* ws;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example", "wss://RELAY.example/ws", true},
      {"https://relay.example", "wss://relay.example:9443/ws", true},
      {"https://relay.example", "wss://other.example/ws", false},
      {"https://relay.example", "https://relay.example/ws", false},
      {"https://relay.example", "wss://user@relay.example/ws", false},
      {"https://relay.example", "wss://user:pw@relay.example/ws", false},
      {"http://localhost:8000", "ws://127.0.0.1:8000/ws", true},
      {"https://relay.example", "ws://127.0.0.1:8000/ws", false},
      {"http://[::1]:8000", "ws://[::1]:8000/ws", true},
      {"https://relay.example", "ws://relay.example/ws", false},
      {"not a url", "wss://relay.example/ws", false},
      {"https://relay.example", "wss:///ws", false},
  };
  // EXPECT lets later rows run after a failure, so both addresses are printed to tell which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(safeConnect(c.server, c.ws), c.ok) << c.server << " " << c.ws;
}

TEST(Addresses, Loopback) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(h)) << h;
  }
  for (const char* h : {"localhost.example", "128.0.0.1", "::2", "10.0.0.1", ""}) EXPECT_FALSE(isLoopback(h)) << h;
}

}  // namespace
}  // namespace velnor::net

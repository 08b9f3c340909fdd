/*
 * Sets TCP keepalive with a single control call and reads back only whether it is on.
 */
#include "net/keepalive.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace velnor::net {

Error setKeepAlive(boost::asio::ip::tcp::socket& s, const KeepAlive& k) {
  // One call sets all three on Windows: on, the idle time and the interval, in milliseconds.
  tcp_keepalive in{};
  in.onoff = k.on ? 1 : 0;
  // kKeepAlive's 30 s and 10 s become 30000 and 10000; `count` isn't passed on.
  in.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(k.idle).count());
  in.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(k.interval).count());
  DWORD returned = 0;
  // With no overlapped structure the call finishes before it returns, and Winsock then requires
  // `returned`.
  if (WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &in, sizeof in, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return errorf("SIO_KEEPALIVE_VALS: error {}", WSAGetLastError());
  }
  return {};
}

Result<KeepAlive> keepAliveOf(boost::asio::ip::tcp::socket& s) {
  BOOL on = FALSE;
  int n = sizeof on;
  if (getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &n) != 0) {
    return errorf("SO_KEEPALIVE: error {}", WSAGetLastError());
  }
  // The idle time, interval and count stay 0, meaning that the system doesn't say.
  KeepAlive k;
  k.on = on != FALSE;
  return k;
}

}  // namespace velnor::net

/*
 * Sets and reads TCP keepalive through socket options, one call per value, with the times in whole
 * seconds.
 */
#include "net/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velnor::net {

namespace {

Error setInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return errorf("{}: {}", what, std::strerror(errno));
  return {};
}

// Gives -1 when the call fails; errno then still holds the reason.
int getInt(int fd, int level, int name) {
  int v = 0;
  socklen_t n = sizeof v;
  return ::getsockopt(fd, level, name, &v, &n) == 0 ? v : -1;
}

}  // namespace

Error setKeepAlive(boost::asio::ip::tcp::socket& s, const KeepAlive& k) {
  const int fd = s.native_handle();
  if (Error e = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, k.on ? 1 : 0, "SO_KEEPALIVE")) return e;
  // Switching keepalive off leaves the socket's probe timings as they are.
  if (!k.on) return {};
  // With kKeepAlive this means 30 s of silence, then 6 probes 10 s apart: 30 + 6 * 10 = 90 s until
  // a vanished peer is noticed. A failure from here on leaves the options already set in place.
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()), "TCP_KEEPIDLE")) return e;
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()), "TCP_KEEPINTVL")) return e;
  return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, k.count, "TCP_KEEPCNT");
}

Result<KeepAlive> keepAliveOf(boost::asio::ip::tcp::socket& s) {
  const int fd = s.native_handle();
  KeepAlive k;
  const int on = getInt(fd, SOL_SOCKET, SO_KEEPALIVE);
  if (on < 0) return errorf("SO_KEEPALIVE: {}", std::strerror(errno));
  k.on = on != 0;
  k.idle = std::chrono::seconds(getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  k.interval = std::chrono::seconds(getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  k.count = getInt(fd, IPPROTO_TCP, TCP_KEEPCNT);
  return k;
}

}  // namespace velnor::net

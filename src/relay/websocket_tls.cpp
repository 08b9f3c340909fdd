// The wss:// kind of connection, compiled on its own (see websocket_conn.h).
#include "relay/websocket_conn.h"

namespace velnor::relay::wsconn {

std::shared_ptr<WsConn::Impl> makeTls(asio::io_context& ctx, std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<Conn<true>>(ctx, std::move(tls));
}

}  // namespace velnor::relay::wsconn

// The stand-in's TLS connections, compiled on their own (see fakeapp_session.h).
#include "support/fakeapp_session.h"

namespace velnor::test::fake {

void serveTls(FakeApp::State& st, tcp::socket sock) {
  auto ex = sock.get_executor();
  auto s = std::make_shared<SessionImpl<true>>(st, std::move(sock));
  asio::co_spawn(ex, s->run(), logFailure);
}

}  // namespace velnor::test::fake

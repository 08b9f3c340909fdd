// Trusted roots beyond OpenSSL's default paths. On Windows a context copies the system's ROOT
// store when it is made, and a root that reaches the store only later is still trusted through the
// system's own chain check; a certificate for another name stays refused.
#include "net/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/fakeapp.h"
#include "support/testca.h"
#ifdef _WIN32
#include "support/rootstore.h"
#endif

namespace velnor::net {
namespace {

namespace asio = boost::asio;
using velnor::test::FakeApp;
using velnor::test::TestCa;

// One TLS handshake with the stand-in through `ctx`, checking the certificate for "localhost".
bool handshake(asio::ssl::context& ctx, const FakeApp& app) {
  asio::io_context ioc;
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  boost::system::error_code ec;
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())}, ec);
  if (ec) return false;
  auto ep = parseEndpoint(app.serverUrl("localhost"), "http", "https");
  if (!ep || expectPeer(s.native_handle(), *ep)) return false;
  s.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

#ifdef _WIN32
TEST(SystemRoots, ARootAddedAfterTheContextWasMadeIsTrustedAndNamesStillChecked) {
  TestCa ca;
  FakeApp::Options o;
  o.tls = true;
  o.ca = &ca;
  FakeApp app(o);
  FakeApp::Options wrongOpt = o;
  wrongOpt.wrongName = true;
  FakeApp wrong(wrongOpt);

  auto ctx = clientTlsContext();  // copies the ROOT store now, without the test CA
  ASSERT_TRUE(ctx) << ctx.error().text();
  test::TempDir dir;
  test::RootStoreEntry root(ca, dir);
  ASSERT_TRUE(root.imported());
  EXPECT_TRUE(handshake(**ctx, app));
  EXPECT_FALSE(handshake(**ctx, wrong));
}
#else
TEST(SystemRoots, TheDefaultPathsAreTheSystemsRoots) {
  TestCa ca;
  FakeApp::Options o;
  o.tls = true;
  o.ca = &ca;
  FakeApp app(o);
  auto ctx = clientTlsContext();  // Debian's bundle: the test CA isn't in it
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_FALSE(handshake(**ctx, app));
}
#endif

}  // namespace
}  // namespace velnor::net

// velnor-fakeapp: the stand-in web application as a program, for trying a server by hand. It
// listens on a loopback port, prints the config.json members that link a server to it, welcomes
// every hello, sends each line typed on standard input as one request message and prints every
// message that comes back.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "support/fakeapp.h"
#include "support/testca.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velnor-fakeapp [--port N] [--tls] [--token TEXT] [--clinic NAME]\n"
               "  --port N       listen on 127.0.0.1:N (default: any free port)\n"
               "  --tls          serve wss:// with a test CA made now (its file is printed)\n"
               "  --token TEXT   the link token a server must present (default: fake-link-token)\n"
               "  --clinic NAME  the clinic's name in the welcome (default: Test Clinic)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velnor::test::FakeApp::Options opt;
  opt.token = "fake-link-token";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opt.tls = true;
    } else if (a == "--port" || a == "--token" || a == "--clinic") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--port") {
        char* end = nullptr;
        const long p = std::strtol(v, &end, 10);
        if (*end != '\0' || p < 0 || p > 65535) return usage();
        opt.port = static_cast<unsigned short>(p);
      } else if (a == "--token") {
        opt.token = v;
      } else {
        opt.clinic = v;
      }
    } else {
      return usage();
    }
  }

  std::unique_ptr<velnor::test::TestCa> ca;
  if (opt.tls) {
    ca = std::make_unique<velnor::test::TestCa>();
    opt.ca = ca.get();
  }
  velnor::test::FakeApp app(opt);
  app.setObserver([](std::string_view event) {
    std::cout << "<- " << event << std::endl;
  });

  // The server dials ws:// only when both addresses are loopback, and wss:// only on the server's host.
  const std::string host = opt.tls ? "localhost" : "127.0.0.1";
  std::cout << "velnor-fakeapp listening on 127.0.0.1:" << app.port() << "\n"
            << "Put these members into the server's config.json:\n"
            << "  \"server\": \"" << app.serverUrl(host) << "\",\n"
            << "  \"link_token\": \"" << opt.token << "\",\n"
            << "  \"connect\": \"" << app.wsUrl(host) << "\"\n";
  if (ca) std::cout << "Run the server with SSL_CERT_FILE=" << ca->caFile().string() << "\n";
  std::cout << "Type one request per line, e.g. {\"id\":1,\"op\":\"status\"}; end with Ctrl-D." << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (app.send(line)) {
      std::cout << "-> " << line << std::endl;
    } else {
      std::cout << "(not sent: no server is connected)" << std::endl;
    }
  }
  return 0;
}

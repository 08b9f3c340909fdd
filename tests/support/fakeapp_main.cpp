// velnor-fakeapp: the stand-in web application as a program, for trying a server by hand. It
// listens on a loopback port, serves one account for `velnor-server link` (or the page's sign-in),
// prints the config.json members that link a server to it by hand, welcomes every hello, sends
// each line typed on standard input as one request message and prints every message that comes back.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fakeapp.h"
#include "support/fakecloud.h"
#include "support/testca.h"

namespace {

// One whole line on standard output: the stand-in's thread reports while this one echoes.
void say(const std::string& line) {
  // Static, so the main thread and the observer's network thread lock the same mutex, and its
  // initialization is itself thread-safe.
  static std::mutex mu;
  std::lock_guard lk(mu);
  // The flush happens inside the lock, so a line shows at once even when output goes to a pipe.
  std::cout << line << std::endl;
}

// Returns the exit status so that a failed check in main can print the help and leave in one
// statement.
int usage() {
  std::fprintf(stderr,
               "usage: velnor-fakeapp [--port N] [--tls] [--token TEXT] [--clinic NAME]\n"
               "                      [--email E] [--password P] [--code C] [--clinic-id ID] [--linked-to PC]\n"
               "                      [--slow-sign-in] [--handshake STATUS] [--sign-in-answer STATUS:DETAIL]\n"
               "  --port N         listen on 127.0.0.1:N (default: any free port)\n"
               "  --tls            serve https:// and wss:// with a test CA made now (its file is printed)\n"
               "  --token TEXT     the link token a server must present (default: fake-link-token);\n"
               "                   a link made by signing in replaces it\n"
               "  --clinic NAME    the clinic's name (default: Test Clinic)\n"
               "  --email E        the account's e-mail address (default: admin@clinic.example)\n"
               "  --password P     the account's password (default: correct horse)\n"
               "  --code C         the authenticator code it asks for (default: none asked)\n"
               "  --clinic-id ID   the clinic's identifier (default: c-1)\n"
               "  --linked-to PC   the clinic is linked to that computer already (default: none)\n"
               "  --slow-sign-in   never answer the next 100 sign-ins (the server's own time limit ends them)\n"
               "  --handshake STATUS  answer every WebSocket handshake with this HTTP status (default: 101)\n"
               "  --sign-in-answer STATUS:DETAIL  answer the next 100 sign-ins with this status and\n"
               "                   {\"detail\": DETAIL}\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velnor::test::FakeApp::Options opt;
  // Set before parsing, so --token overrides it. An empty --token turns the bearer check off,
  // because recordRequest compares only when the token isn't empty.
  opt.token = "fake-link-token";
  velnor::test::FakeAccount account;
  std::string clinicID = "c-1";
  bool slowSignIn = false;
  int handshake = 101;
  int signInStatus = 0;
  std::string signInDetail;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Steps i onto the value, so the loop's own ++i moves past it. It gives null when the option
    // is the last argument, and a value that starts with dashes is taken as it stands.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opt.tls = true;
    } else if (a == "--slow-sign-in") {
      slowSignIn = true;
    } else if (a == "--sign-in-answer") {
      const char* v = value();
      char* end = nullptr;
      const long st = v ? std::strtol(v, &end, 10) : 0;
      // The null test must come first, since end stays null without a value. "401:Wrong code"
      // stops strtol at the colon, giving status 401 and the detail "Wrong code"; ":x" parses as 0
      // and is refused.
      if (!v || *end != ':' || st < 100 || st > 599) return usage();
      signInStatus = static_cast<int>(st);
      signInDetail = end + 1;
    } else if (a == "--handshake") {
      const char* v = value();
      char* end = nullptr;
      const long st = v ? std::strtol(v, &end, 10) : 0;
      // Trailing text such as "302x" is refused, and so is 0, the status that leaves a handshake
      // unanswered.
      if (!v || *end != '\0' || st < 100 || st > 599) return usage();
      handshake = static_cast<int>(st);
    } else if (a == "--port" || a == "--token" || a == "--clinic" || a == "--email" || a == "--password" ||
               a == "--code" || a == "--clinic-id" || a == "--linked-to") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--port") {
        char* end = nullptr;
        const long p = std::strtol(v, &end, 10);
        // The upper bound keeps the cast below from wrapping: 65536 would become 0, which means
        // any free port.
        if (*end != '\0' || p < 0 || p > 65535) return usage();
        opt.port = static_cast<unsigned short>(p);
      } else if (a == "--token") {
        opt.token = v;
      } else if (a == "--clinic") {
        opt.clinic = v;
      } else if (a == "--email") {
        account.email = v;
      } else if (a == "--password") {
        account.password = v;
      } else if (a == "--code") {
        account.code = v;
      } else if (a == "--clinic-id") {
        clinicID = v;
      } else {
        // Only --linked-to is left here, because the outer condition admits just the names tested
        // above. A new option with a value must be added both there and in this chain, or it lands
        // here.
        account.linkedTo = v;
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
  // The app gets its own copy of the options, so later changes to opt wouldn't reach it.
  velnor::test::FakeApp app(opt);
  velnor::test::FakeCloud cloud(app);
  // Copied after parsing, so --clinic counts wherever it stood on the command line.
  account.clinicName = opt.clinic;
  account.clinicID = velnor::test::jsonText(clinicID);
  cloud.addAccount(account);
  if (slowSignIn) cloud.force("/api/auth/login", velnor::test::slowReply(), 100);
  // 0 means the option wasn't given, as parsing accepts only 100 to 599.
  if (signInStatus != 0) {
    boost::json::object body;
    // Building the body as JSON escapes quotes and backslashes in the typed detail.
    body["detail"] = signInDetail;
    cloud.force("/api/auth/login", velnor::test::jsonReply(signInStatus, boost::json::serialize(body)), 100);
  }
  if (handshake != 101) app.answerHandshake(handshake);
  // Runs on the network thread and captures nothing, so it depends on no local of main. The view
  // is copied into a string before printing.
  app.setObserver([](std::string_view event) { say("<- " + std::string(event)); });

  // The server dials ws:// only when both addresses are loopback, and wss:// only on the server's host.
  const std::string host = opt.tls ? "localhost" : "127.0.0.1";
  // The port is asked of the app because opt.port may still be 0.
  std::cout << "velnor-fakeapp listening on 127.0.0.1:" << app.port() << "\n"
            << "Link a server by signing in as " << account.email << " (password: " << account.password
            << (account.code.empty() ? "" : ", code: " + account.code) << ") with:\n"
            << "  velnor-server link --server " << app.serverUrl(host) << " --data DIR\n"
            << "Or put these members into the server's config.json:\n"
            << "  \"server\": \"" << app.serverUrl(host) << "\",\n"
            << "  \"link_token\": \"" << opt.token << "\",\n"
            << "  \"connect\": \"" << app.wsUrl(host) << "\"\n";
  if (ca) std::cout << "Run the server with SSL_CERT_FILE=" << ca->caFile().string() << "\n";
  std::cout << "Type one request per line, e.g. {\"id\":1,\"op\":\"status\"}; end with Ctrl-D." << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // The send finishes before its echo is printed, so a quick answer's "<-" line can appear above
    // the "->" line it belongs to. With a connection that stalls, this can block up to kFakeWait,
    // 20 seconds.
    say(app.send(line) ? "-> " + line : "(not sent: no server is connected)");
  }
  return 0;
}
